# SPDX-License-Identifier: MIT
# Cross-build for 32-bit x86 Linux (Debian's i386) with Debian's g++-i686-linux-gnu.
# Tests run under user-mode emulation (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SER_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/${SER_TRIPLET})
