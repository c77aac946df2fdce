#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the tuner and starts it in the current working directory, where it keeps its settings
# file KORV.df. A KORV.df holding the Acoustic family ("A" CR LF) is put there first if there is
# none; an existing file is never touched.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
workdir="$(pwd)"
build="${TAVREL_BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh" run
cmake -S "$here" -B "$build" -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tavrel-guitar-tuner tones

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display: the tuner is a desktop program and needs an X11 or Wayland session (DISPLAY is not set)." >&2
  exit 1
fi

if [ ! -e "$workdir/KORV.df" ] && [ ! -L "$workdir/KORV.df" ]; then
  printf 'A\r\n' > "$workdir/KORV.df"
fi
cd "$workdir"
exec "$build/bin/tavrel-guitar-tuner"
