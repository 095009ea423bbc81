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

// Every speed code of the kernel and its rate.
constexpr CodeRow codes[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B500000, 500000},
    {B576000, 576000},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1152000, 1152000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B2500000, 2500000},
    {B3000000, 3000000},
    {B3500000, 3500000},
    {B4000000, 4000000},
};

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
