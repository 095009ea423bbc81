# SPDX-License-Identifier: MIT
# Fully static ser for 64-bit ARM Linux against Debian's musl-dev for arm64
# (tools/musl-root arm64 DIR fetches it), compiled by Debian's
# gcc-aarch64-linux-gnu. Runs on a board as it is, or here under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SER_TRIPLET aarch64-linux-gnu)
set(SER_MUSL_TRIPLET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
