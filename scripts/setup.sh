#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages the tuner needs: "run" for building and running it, "test" for
# building and running its tests as well. Idempotent and non-interactive; installs only what is
# missing.
set -euo pipefail

RUN_PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libpulse-dev libsndfile1-dev libfontconfig-dev libaubio-dev libfftw3-dev libspeexdsp-dev
  fonts-dejavu-core fonts-liberation2
  pavucontrol
)
TEST_PACKAGES=(
  pulseaudio pulseaudio-utils aubio-tools
  fluidsynth musescore-general-soundfont-small
  clang libclang-rt-14-dev
  xvfb xauth openbox xdotool x11-utils imagemagick libxcb1-dev
  python3-pyatspi at-spi2-core dbus-x11
  weston qt6-wayland
  desktop-file-utils appstream lintian file mmdebstrap
)

want=("${RUN_PACKAGES[@]}")
if [ "${1:-run}" = test ]; then
  want+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
