# SPDX-License-Identifier: MIT
# Cross-build for 64-bit little-endian POWER Linux (Debian's ppc64el) with Debian's g++-powerpc64le-linux-gnu.
# Tests run under user-mode emulation (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(SER_TRIPLET powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le -L /usr/${SER_TRIPLET})
