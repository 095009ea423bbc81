/* SPDX-License-Identifier: MIT */
// What only the kernel's own headers tell of a port's speeds, for the
// speed layer (speed.h, which port.cpp includes), which cannot include
// them: they define a struct termios of the kernel's beside the C
// library's. termbits.cpp includes them in a translation unit of its own,
// and exists where the compiler has them (SER_KERNEL_TERMBITS); a static
// musl build has none.
// Internal to the library: nothing here is exported.
#pragma once

#if defined(__linux__) && defined(__has_include)
#if __has_include(<asm/termbits.h>)
#define SER_KERNEL_TERMBITS 1
#endif
#endif

#ifdef SER_KERNEL_TERMBITS

// The speed fields of c_cflag as the kernel lays them out (a C library's
// headers may not name them all: powerpc's glibc has no CIBAUD, glibc no
// BOTHER).
struct KernelSpeedBits {
    unsigned inputfield; // CIBAUD: a separate input speed code, 0 for none
    unsigned inputshift; // where that field starts (IBSHIFT)
    unsigned other;      // BOTHER: the code of a speed given in bits per second
};

__attribute__((visibility("hidden"))) extern const KernelSpeedBits kernelspeedbits;

// The input rate in bits per second that the kernel's second settings
// record (TCGETS2) of fd holds; -1 when it cannot be read, or where the
// kernel has no second record.
__attribute__((visibility("hidden"))) long kernelinputrate(int fd);

#endif
