# SPDX-License-Identifier: MIT
# Cross-build for IBM Z Linux (Debian's s390x) with Debian's g++-s390x-linux-gnu.
# Tests run under user-mode emulation (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SER_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${SER_TRIPLET})
