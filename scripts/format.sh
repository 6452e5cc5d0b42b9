#!/bin/sh
# Formats the tracked C and C++ sources and headers with the repository's
# .clang-format (written for clang-format 14; other versions may lay some
# lines out differently).
#
#   scripts/format.sh          reformat every file in place
#   scripts/format.sh --check  list the files that are not formatted; exit 1
#                              when there is any, 0 when all are
#
# CLANG_FORMAT names another binary (default: clang-format).
set -eu
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
check=0
case "${1:-}" in
"") ;;
--check) check=1 ;;
*)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
    echo "format.sh: $CLANG_FORMAT not found (Debian: apt-get install clang-format)" >&2
    exit 2
fi
case "$("$CLANG_FORMAT" --version)" in
*"version 14."*) ;;
*) echo "format.sh: note: .clang-format was tuned with clang-format 14, this is: $("$CLANG_FORMAT" --version)" >&2 ;;
esac

# Tracked C/C++ files.  Generated code (configure_file results, wayland-scanner
# output) lives only in the build tree; a third-party or generated file added
# to the repository one day goes in the exclusion list here.
list_files() {
    git ls-files -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.hxx' |
        grep -v -E '^(build|out|third_party|external)/|/generated/' || true
}

if [ "$check" -eq 1 ]; then
    report=$(mktemp)
    trap 'rm -f "$report"' EXIT
    rc=0
    list_files | tr '\n' '\0' |
        xargs -0 -r "$CLANG_FORMAT" --style=file --dry-run --Werror --ferror-limit=1 \
            >"$report" 2>&1 || rc=$?
    # One line per file that clang-format would change.
    unformatted=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
        "$report" | sort -u)
    if [ -n "$unformatted" ]; then
        echo "$unformatted"
        echo "format.sh: $(echo "$unformatted" | wc -l) file(s) not formatted; run scripts/format.sh" >&2
        exit 1
    fi
    if [ "$rc" -ne 0 ]; then
        head -n 20 "$report" >&2
        exit 2
    fi
    exit 0
fi
list_files | tr '\n' '\0' | xargs -0 -r "$CLANG_FORMAT" --style=file -i
