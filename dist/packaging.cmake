# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package: `cpack -G DEB` in the build directory (or `cmake --build build --target
# package`) makes tavrel-guitar-tuner_<version>_<arch>.deb from the install rules, for /usr. It is
# a native package: the version is the program's own, its changelog is changelog.gz.
set(CPACK_PACKAGE_NAME tavrel-guitar-tuner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reference tones to tune a guitar by ear")
set(CPACK_PACKAGE_CONTACT "${TAVREL_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION
  "Tavrel Guitar Tuner plays a reference tone for any of the six strings of a
guitar in standard tuning (E A D G B E), in an acoustic guitar, electric guitar
or piano timbre, and loops it until it is stopped, for tuning by ear.")
# The libraries the program links (Qt, libpulse, libsndfile) as dpkg-shlibdeps finds them, and the
# Arial-metric font the windows are laid out for; a sound server to play on, and the volume
# control program "Options > Volume" starts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, pavucontrol")
include(CPack)
