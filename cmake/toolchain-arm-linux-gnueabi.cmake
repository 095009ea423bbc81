# SPDX-License-Identifier: MIT
# Cross-build for 32-bit ARM Linux, soft float (Debian's armel) with Debian's g++-arm-linux-gnueabi.
# Tests run under user-mode emulation (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SER_TRIPLET arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${SER_TRIPLET})
