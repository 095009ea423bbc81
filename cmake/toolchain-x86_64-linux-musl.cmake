# SPDX-License-Identifier: MIT
# Fully static ser for x86-64 Linux against Debian's musl (musl-dev, on an
# amd64 machine the installed one), compiled by the system's gcc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SER_TRIPLET x86_64-linux-gnu)
set(SER_MUSL_TRIPLET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
