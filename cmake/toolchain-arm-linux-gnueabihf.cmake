# SPDX-License-Identifier: MIT
# Cross-build for 32-bit ARM Linux (hard float) with Debian's
# g++-arm-linux-gnueabihf. Tests run under user-mode emulation (qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SER_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${SER_TRIPLET})
