// SPDX-License-Identifier: MIT
// A port's input and output speeds as the kernel holds them, set and read
// through the kernel's own settings record. In a file of its own: that
// record's header clashes with <termios.h>, and so with kit.h.

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kit {

// From kit.h, which cannot be included here.
long speedcode(long bps);
bool setspeeds(int fd, unsigned in, unsigned out, bool custom);
bool getspeeds(int fd, unsigned &in, unsigned &out);

namespace {

// A standard speed by its code, any other as a rate in bits per second.
tcflag_t code(unsigned bps, bool custom)
{
    const long c = custom ? -1 : speedcode(static_cast<long>(bps));
    return c < 0 ? BOTHER : static_cast<tcflag_t>(c);
}

} // namespace

bool setspeeds(int fd, unsigned in, unsigned out, bool custom)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    t.c_cflag |= code(out, custom) | code(in, custom) << IBSHIFT;
    t.c_ispeed = in;
    t.c_ospeed = out;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool getspeeds(int fd, unsigned &in, unsigned &out)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    in = t.c_ispeed;
    out = t.c_ospeed;
    return true;
}

} // namespace kit
