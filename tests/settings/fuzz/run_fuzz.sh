#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the first-line fuzz target with clang's libFuzzer (address and undefined-behaviour
# sanitizers) and runs it for a bounded time over the committed seed corpus. Any crash, leak,
# failed comparison or slow input fails the run.
#
#   run_fuzz.sh <program source folder (src)> <work folder> [seconds]
#
# Exits 77 (skipped) when clang++ is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$1
work=$2
seconds=${3:-30}
cxx=${FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "SKIPPED: $cxx not found; the fuzz test needs clang with libFuzzer (Debian: clang, libclang-rt-14-dev)"
    exit 77
fi

mkdir -p "$work/corpus"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$src" "$here/firstline_fuzz.cpp" -o "$work/firstline_fuzz"

# New inputs go to the work corpus; the committed seeds are only read. libFuzzer's own exit
# codes are set apart from 77, which means "skipped" here.
cd "$work"
exec ./firstline_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -error_exitcode=1 -timeout_exitcode=2 -artifact_prefix="$work/" -print_final_stats=1 \
    "$work/corpus" "$here/corpus"
