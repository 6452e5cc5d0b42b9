#!/bin/sh
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (every warning an error), and runs every test;
# where clang is installed, then fuzzes the viewer's message path for a
# minute (scripts/fuzz.sh).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/asan -DVLM_SANITIZE=ON -DVLM_STRICT=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/asan -j"$(nproc)"
ctest --test-dir build/asan --output-on-failure -j2 "$@"
if command -v clang++ >/dev/null 2>&1 && [ $# -eq 0 ]; then
    ./scripts/fuzz.sh "${VLM_FUZZ_SECONDS:-60}"
fi
