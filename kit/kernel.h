/* SPDX-License-Identifier: MIT */
// What termios2.cpp, the kit's one file with the kernel's own headers,
// gives the rest of the kit besides setspeeds and getspeeds (kit.h): the
// kernel's speed codes and the layout of
// its speed fields in c_cflag (a C library's headers may not name them:
// powerpc's older glibc has no CIBAUD, glibc no BOTHER; where speed_t is
// the rate they still hold codes). This header includes neither the
// kernel's headers nor <termios.h>, which clash: mode words are unsigned
// in both.
#pragma once

namespace kit {

// The rate of one of the kernel's speed codes, or the code of a rate; -1
// for none.
long kernelbps(unsigned code);
long kernelcode(long bps);

// CBAUD, CIBAUD and BOTHER as the kernel defines them.
extern const unsigned outputspeedbits, inputspeedbits, otherspeed;

} // namespace kit
