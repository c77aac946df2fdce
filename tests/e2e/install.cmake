# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build tree BUILD into a fresh PREFIX, as a user's `cmake --install` does.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()
