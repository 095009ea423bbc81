# SPDX-License-Identifier: MIT
# Cross-build for 64-bit RISC-V Linux with Debian's g++-riscv64-linux-gnu.
# Tests run under user-mode emulation (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(SER_TRIPLET riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L /usr/${SER_TRIPLET})
