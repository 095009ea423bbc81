// SPDX-License-Identifier: MIT
#include "termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

// Sets and reads a port's two speeds through the kernel's termios2 record. setspeeds() reads the
// record first so that the other settings survive, and takes codes from a table: 19200 gives
// B19200, an unlisted rate gives BOTHER.
struct coderow {
    unsigned bps;
    tcflag_t code;
};

constexpr coderow codes[] = {
    {1200, B1200},   {2400, B2400},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {115200, B115200},
};

tcflag_t code(unsigned bps)
{
    for (const coderow &row : codes)
        if (row.bps == bps)
            return row.code;
    return BOTHER;
}

} // namespace

bool setspeeds(int fd, unsigned in, unsigned out, bool custom)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    // Both code fields are emptied before the new codes go in; the input code sits IBSHIFT bits
    // above the output one.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    t.c_cflag |= (custom ? BOTHER : code(out)) | (custom ? BOTHER : code(in)) << IBSHIFT;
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
