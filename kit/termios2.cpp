// SPDX-License-Identifier: MIT
// What the kernel's own headers say of port speeds: its speed codes and
// the layout of the speed fields in c_cflag, and a port's input and output
// speeds set and read through the kernel's own settings record. In a file
// of its own: those headers clash with <termios.h>, and so with kit.h,
// whose speed_t may hold the rate itself where the kernel's c_cflag holds
// a code.

#include "kernel.h"
#include "speeds.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <type_traits>

namespace kit {

static_assert(std::is_same<tcflag_t, unsigned>::value, "the kernel's mode words are unsigned");

const tcflag_t outputspeedbits = CBAUD;
const tcflag_t inputspeedbits = CIBAUD;
const tcflag_t otherspeed = BOTHER;

namespace {

static_assert(CIBAUD >> IBSHIFT == CBAUD, "CIBAUD holds a speed code as CBAUD does");

struct CodeRow {
    tcflag_t code;
    long bps;
};

// Every speed code of the kernel and its rate (speeds.h).
#define KIT_SPEED_ROW(n) {B##n, n},
constexpr CodeRow codes[] = {KIT_SPEEDS(KIT_SPEED_ROW)};
#undef KIT_SPEED_ROW

// The record that carries the rates: the second one where the kernel has
// it, else its only one (powerpc's has the rates).
#ifdef TCGETS2
using Record = termios2;
constexpr unsigned long getrecord = TCGETS2, setrecord = TCSETS2;
#else
using Record = termios;
constexpr unsigned long getrecord = TCGETS, setrecord = TCSETS;
#endif

// A standard speed by its code, any other as a rate in bits per second.
tcflag_t code(unsigned bps, bool custom)
{
    if (!custom)
        for (const CodeRow &row : codes)
            if (row.bps == static_cast<long>(bps))
                return row.code;
    return BOTHER;
}

} // namespace

long kernelcode(long bps)
{
    for (const CodeRow &row : codes)
        if (row.bps == bps)
            return static_cast<long>(row.code);
    return -1;
}

long kernelbps(unsigned c)
{
    for (const CodeRow &row : codes)
        if (row.code == c)
            return row.bps;
    return -1;
}

bool setspeeds(int fd, unsigned in, unsigned out, bool custom)
{
    Record t{};
    if (ioctl(fd, getrecord, &t) != 0)
        return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    t.c_cflag |= code(out, custom) | code(in, custom) << IBSHIFT;
    t.c_ispeed = in;
    t.c_ospeed = out;
    return ioctl(fd, setrecord, &t) == 0;
}

bool getspeeds(int fd, unsigned &in, unsigned &out)
{
    Record t{};
    if (ioctl(fd, getrecord, &t) != 0)
        return false;
    in = t.c_ispeed;
    out = t.c_ospeed;
    return true;
}

} // namespace kit
