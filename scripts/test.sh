#!/bin/sh
# Installs what is missing, then:
#   1. builds with AddressSanitizer and UndefinedBehaviorSanitizer (every
#      warning an error, build/asan) and runs every test;
#   2. builds the programs as they ship: Release, every warning an error
#      (build/release; vlmirror, vlserver, vlreceiver), so that a warning
#      the optimiser alone finds fails here too;
#   3. fuzzes the viewer's message path for a minute (scripts/fuzz.sh;
#      VLM_FUZZ_SECONDS changes the time, 0 skips it).
# Arguments go to ctest (for example -R 'vnc\.'); with arguments only the
# tests run, and the script says so.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

echo "== tests: sanitizer build (build/asan)"
cmake -S . -B build/asan -DVLM_SANITIZE=ON -DVLM_STRICT=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/asan -j"$jobs"
ctest --test-dir build/asan --output-on-failure -j2 "$@"

if [ $# -gt 0 ]; then
    echo "== release build and fuzzing skipped: ctest arguments were given ($*)"
    exit 0
fi

echo "== release build with every warning an error (build/release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVLM_STRICT=ON \
    -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$jobs" --target vlmirror vlserver vlreceiver

seconds=${VLM_FUZZ_SECONDS:-60}
if [ "$seconds" = 0 ]; then
    echo "== fuzzing skipped: VLM_FUZZ_SECONDS is 0"
    echo "== tests and release build passed"
    exit 0
fi
if ! command -v clang++ >/dev/null 2>&1; then
    # install-deps.sh installs clang, so this machine is not as it expects.
    echo "== fuzzing not run: clang++ is not installed although install-deps.sh" \
        "installs it (clang, libclang-rt-14-dev)" >&2
    exit 1
fi
echo "== fuzzing the viewer's messages for $seconds s (build/fuzz, clang with libFuzzer)"
./scripts/fuzz.sh "$seconds"
echo "== tests, release build and fuzzing passed"
