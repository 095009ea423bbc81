// SPDX-License-Identifier: MIT
// The kernel's own speed bits and its second settings record (termbits.h).
// Only the kernel's headers are included here: their struct termios is not
// the C library's, and their macros share names with <termios.h>.

#include "termbits.h"

#ifdef SER_KERNEL_TERMBITS

#include <asm/termbits.h>
#include <sys/ioctl.h>

static_assert(sizeof(tcflag_t) == sizeof(unsigned), "the kernel's mode fields are unsigned");
static_assert(CIBAUD >> IBSHIFT == CBAUD, "CIBAUD holds a speed code as CBAUD does");
static_assert((BOTHER & CBAUD) == BOTHER, "BOTHER is a code of the CBAUD field");

const KernelSpeedBits kernelspeedbits = {CIBAUD, IBSHIFT, BOTHER};

long kernelinputrate(int fd)
{
#ifdef TCGETS2
    termios2 t;
    return ioctl(fd, TCGETS2, &t) == 0 ? static_cast<long>(t.c_ispeed) : -1;
#else
    (void)fd;
    return -1;
#endif
}

#endif
