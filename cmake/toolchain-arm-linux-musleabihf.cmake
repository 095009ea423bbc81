# SPDX-License-Identifier: MIT
# Fully static ser for 32-bit ARM Linux (hard float) against Debian's
# musl-dev for armhf (tools/musl-root armhf DIR fetches it), compiled by
# Debian's gcc-arm-linux-gnueabihf. Runs on a board as it is, or here under
# qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SER_TRIPLET arm-linux-gnueabihf)
set(SER_MUSL_TRIPLET arm-linux-musleabihf)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
