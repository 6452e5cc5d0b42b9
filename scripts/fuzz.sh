#!/bin/sh
# Builds the viewer-message fuzz target with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (build/fuzz) and runs it
# for the given seconds (default 60) from the seed corpus in
# tests/fuzz/corpus.  New inputs it finds go to build/fuzz/corpus; a crash
# leaves its input in build/fuzz and ends the script with an error.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is not installed (apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
fi
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DVLM_SANITIZE=ON -DVLM_FUZZ=ON >/dev/null
cmake --build build/fuzz --target vnc_viewer_fuzz -j"$(nproc)"
mkdir -p build/fuzz/corpus
cd build/fuzz
./tests/fuzz/vnc_viewer_fuzz -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    corpus ../../tests/fuzz/corpus
