#!/bin/sh
# Builds the Debian package build/pkg/package/vlmirror_<version>_<arch>.deb
# from this tree: vlmirror, vlserver and vlreceiver in /usr/bin, the desktop
# entry and its icon, a manual page per program, the README, the changelog
# and the copyright file.  Dependencies are computed from the programs by
# dpkg-shlibdeps.
#
# CPack's DEB generator builds it rather than dpkg-buildpackage: the package
# is described once, in packaging/CMakeLists.txt, next to the install rules
# it packs, and takes its version from project() in the top CMakeLists.txt.
# A debian/ folder would repeat the version in debian/changelog and the
# build steps in debian/rules.
#
# Run as root on Debian 12 (it installs what is missing).  PACKAGE_BUILD_DIR
# changes the build folder (default build/pkg).
set -eu
cd "$(dirname "$0")/.."
BUILD=${PACKAGE_BUILD_DIR:-build/pkg}

./scripts/install-deps.sh

# Debian's hardening flags (all of them, bind-now included), as a package
# built by Debian's own tools gets them.
DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_BUILD_MAINT_OPTIONS
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

echo "== configuring $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF >/dev/null
echo "== building (a few minutes on two cores the first time; output in $BUILD/build.log)"
if ! cmake --build "$BUILD" -j"$(nproc)" >"$BUILD/build.log" 2>&1; then
    tail -n 30 "$BUILD/build.log" >&2
    exit 1
fi
echo "== packing"
rm -f "$BUILD"/package/vlmirror_*.deb
if ! (cd "$BUILD" && cpack -G DEB) >"$BUILD/cpack.log" 2>&1; then
    cat "$BUILD/cpack.log" >&2
    exit 1
fi
deb=$(ls "$BUILD"/package/vlmirror_*.deb)
echo "Built $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
