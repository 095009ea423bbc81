// SPDX-License-Identifier: MIT
// What the kernel's own headers say of port speeds: its speed codes and
// the layout of the speed fields in c_cflag, and a port's input and output
// speeds set and read through the kernel's own settings record. In a file
// of its own: those headers clash with <termios.h>, and so with kit.h,
// whose speed_t may hold the rate itself where the kernel's c_cflag holds
// a code.

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kit {

// From kit.h, which cannot be included here.
bool setspeeds(int fd, unsigned in, unsigned out, bool custom);
bool getspeeds(int fd, unsigned &in, unsigned &out);
long kernelbps(tcflag_t code);
long kernelcode(long bps);
extern const tcflag_t outputspeedbits, inputspeedbits, otherspeed;

const tcflag_t outputspeedbits = CBAUD;
const tcflag_t inputspeedbits = CIBAUD;
const tcflag_t otherspeed = BOTHER;

namespace {

static_assert(CIBAUD >> IBSHIFT == CBAUD, "CIBAUD holds a speed code as CBAUD does");

struct CodeRow {
    tcflag_t code;
    long bps;
};

// Every speed the kernel has a code for, by its rate; the code's name is
// B and the rate (B134 is 134.5 baud).
#define KIT_SPEEDS(X)                                                                              \
    X(0)                                                                                           \
    X(50) X(75) X(110) X(134) X(150) X(200) X(300) X(600) X(1200) X(1800) X(2400) X(4800) X(9600)  \
        X(19200) X(38400) X(57600) X(115200) X(230400) X(460800) X(500000) X(576000) X(921600)     \
            X(1000000) X(1152000) X(1500000) X(2000000) X(2500000) X(3000000) X(3500000)           \
                X(4000000)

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

long kernelbps(tcflag_t c)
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
