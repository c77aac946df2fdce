#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test program under a private headless Weston compositor on Qt's Wayland platform.
# Exit status 77 (skipped) when weston or Qt's Wayland platform plugin is missing.
command -v weston >/dev/null 2>&1 || { echo "SKIP: no weston"; exit 77; }
dir=$(mktemp -d /tmp/tavrel-weston.XXXXXX) || exit 1
export XDG_RUNTIME_DIR="$dir"
weston --backend=headless-backend.so --socket=wayland-tavrel --idle-time=0 --width=1024 --height=768 \
  >"$dir/weston.log" 2>&1 &
weston_pid=$!
i=0
while [ ! -S "$dir/wayland-tavrel" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
if [ ! -S "$dir/wayland-tavrel" ]; then
  cat "$dir/weston.log"; kill "$weston_pid" 2>/dev/null; rm -rf "$dir"; exit 1
fi
WAYLAND_DISPLAY=wayland-tavrel QT_QPA_PLATFORM=wayland "$@"
rc=$?
kill "$weston_pid" 2>/dev/null
wait "$weston_pid" 2>/dev/null
rm -rf "$dir"
exit $rc
