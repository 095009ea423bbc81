# SPDX-License-Identifier: MIT
# Shared part of the musl toolchain files: a fully static build against
# Debian's musl-dev for SER_MUSL_TRIPLET, compiled by Debian's gcc for
# SER_TRIPLET. Nothing of the glibc the compiler was built for is used:
# headers, start files and libc.a are musl's, libgcc and crtbegin/crtend
# the compiler's own. There is no C++ library for musl here, so C++ is
# compiled without its headers, and only what is linked as C (see
# ser_link_as_c in CMakeLists.txt) is built (SER_NO_CXX_LIBRARY).
#
# SER_MUSL_ROOT is the directory that holds usr/include/SER_MUSL_TRIPLET and
# usr/lib/SER_MUSL_TRIPLET: / where musl-dev for that architecture is
# installed, or a directory tools/musl-root extracted it into.
set(SER_MUSL_ROOT "/" CACHE PATH "Directory holding musl's usr/include/<triplet> and usr/lib/<triplet>")
# The compiler checks run in projects of their own; they need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SER_MUSL_ROOT)

set(CMAKE_C_COMPILER ${SER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SER_TRIPLET}-g++)

set(musl_include ${SER_MUSL_ROOT}/usr/include/${SER_MUSL_TRIPLET})
set(musl_lib ${SER_MUSL_ROOT}/usr/lib/${SER_MUSL_TRIPLET})
if(NOT EXISTS ${musl_lib}/libc.a OR NOT EXISTS ${musl_include}/stdio.h)
  message(FATAL_ERROR "musl for ${SER_MUSL_TRIPLET} not found under ${SER_MUSL_ROOT}: "
    "install musl-dev for it, or run tools/musl-root and pass -DSER_MUSL_ROOT=<its directory>")
endif()

# The compiler's own parts: its headers (after musl's), start and end
# objects for static programs, and its support library.
foreach(part include crtbeginT.o crtend.o libgcc.a libgcc_eh.a)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${part}
    OUTPUT_VARIABLE gcc_${part} OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()

# Position-dependent code, each function and datum in its own section so
# the linker drops what ser does not reach, no unwind tables (nothing
# unwinds), and segments not padded apart to page boundaries: a program of
# a few kilobytes stays a few kilobytes. With the common page size equal to
# the largest, the linker never pads the file to start the data on a page
# of its own (which it does to save a page of memory once the data and its
# zeroed part would straddle a page boundary).
set(musl_c_flags "-nostdinc -isystem ${musl_include} -isystem ${gcc_include} -fno-pie -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables")
set(CMAKE_C_FLAGS_INIT "${musl_c_flags}")
set(CMAKE_CXX_FLAGS_INIT "${musl_c_flags} -nostdinc++")
# A release build is optimised for size: the run is one short exchange and
# a half-second sleep, and nearly all its instructions are the C library's.
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags of a release build: for size")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags of a release build: for size")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie -nostdlib ${musl_lib}/crt1.o ${musl_lib}/crti.o ${gcc_crtbeginT.o} -Wl,--gc-sections -Wl,-z,noseparate-code -Wl,-z,norelro -Wl,-z,max-page-size=65536 -Wl,-z,common-page-size=65536")
set(musl_libraries "-Wl,--start-group ${musl_lib}/libc.a ${gcc_libgcc.a}")
if(EXISTS "${gcc_libgcc_eh.a}")
  string(APPEND musl_libraries " ${gcc_libgcc_eh.a}")
endif()
string(APPEND musl_libraries " -Wl,--end-group ${gcc_crtend.o} ${musl_lib}/crtn.o")
set(CMAKE_C_STANDARD_LIBRARIES "${musl_libraries}")
set(CMAKE_CXX_STANDARD_LIBRARIES "${musl_libraries}")

set(CMAKE_FIND_ROOT_PATH ${SER_MUSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(SER_NO_CXX_LIBRARY ON)
