#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the tuner with its tests and runs them all: unit tests on Qt's offscreen platform, sound
# and volume tests against private headless PulseAudio servers, then the end-to-end tests.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVREL_BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh" test
cmake -S "$here" -B "$build" -DTAVREL_BUILD_TESTS=ON -DTAVREL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"${TAVREL_TEST_JOBS:-2}" "$@"
