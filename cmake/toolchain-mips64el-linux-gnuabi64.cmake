# SPDX-License-Identifier: MIT
# Cross-build for 64-bit little-endian MIPS Linux (Debian's mips64el) with Debian's g++-mips64el-linux-gnuabi64.
# Tests run under user-mode emulation (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(SER_TRIPLET mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips64el -L /usr/${SER_TRIPLET})
