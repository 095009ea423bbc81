// SPDX-License-Identifier: MIT
// Serial port routines: the fixed line format, command write, reply read
// and input speed query. Contracts are in port.h.

#include "port.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Linux also holds rates given in bits per second, under the speed code
// BOTHER. Its header cannot be included beside <termios.h>; where the
// speed codes have the common layout (CBAUDEX at 0010000: all but powerpc
// and alpha), BOTHER is CBAUDEX alone.
#if defined(__linux__) && defined(TCGETS2) && defined(CBAUDEX) && CBAUDEX == 0010000
#define SER_RATES_IN_BPS 1
#endif

namespace {

// One read takes at most this many bytes; the last of them is dropped.
constexpr size_t replymax = 254;

struct speedrow {
    speed_t code;
    int bps;
};

// The speeds getbaud knows. 75 baud and everything above 38400 are not
// here on purpose and report -1.
constexpr speedrow speeds[] = {
    {B0, 0},       {B50, 50},     {B110, 110},   {B134, 134},     {B150, 150},
    {B200, 200},   {B300, 300},   {B600, 600},   {B1200, 1200},   {B1800, 1800},
    {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400},
};

#ifdef CIBAUD
// Linux may keep a separate input speed code in the CIBAUD bits of
// c_cflag, the CBAUD field moved up; all zero there means the input speed
// follows the output speed. The C library's speed calls leave them alone.
constexpr tcflag_t inputunit = CIBAUD & ~(CIBAUD - 1);
static_assert(CIBAUD / inputunit == CBAUD, "CIBAUD holds a speed code as CBAUD does");
#endif

#ifdef SER_RATES_IN_BPS
constexpr speed_t bother = CBAUDEX;

// The kernel's own settings record, which carries a rate given in bits
// per second in c_ispeed and c_ospeed. The C library has no call for it.
// Should this layout not be the kernel's on some architecture, the
// request's number differs and the kernel refuses it.
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

// The input rate the kernel holds for a port whose speed code is BOTHER;
// 0 when it cannot be read.
speed_t otherrate(int fd)
{
    struct termios2 t;
    return ioctl(fd, TCGETS2, &t) == 0 ? t.c_ispeed : 0;
}
#endif

} // namespace

void lineformat(struct termios *options)
{
    cfsetispeed(options, B9600);
    cfsetospeed(options, B9600);
#ifdef CIBAUD
    // A separate input speed would survive: let it follow the output's.
    options->c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
    options->c_cflag |= CLOCAL | CREAD;
    options->c_cflag &= ~static_cast<tcflag_t>(PARENB);
    options->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    options->c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    options->c_cflag |= CS8;
}

int initport(int fd)
{
    struct termios options;
    if (tcgetattr(fd, &options) != 0)
        return 0;
    lineformat(&options);
    return tcsetattr(fd, TCSANOW, &options) == 0 ? 1 : 0;
}

int writeport(int fd, char *chars)
{
    const size_t len = strlen(chars);
    chars[len] = '\r';
    chars[len + 1] = '\0';

    const size_t total = len + 1;
    size_t done = 0;
    while (done < total) {
        const ssize_t n = write(fd, chars + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fputs("write failed!\n", stderr);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return 1;
}

int readport(int fd, char *result)
{
    const ssize_t iIn = read(fd, result, replymax);
    if (iIn < 0) {
        const int err = errno;
        if (err == EAGAIN)
            fputs("SERIAL EAGAIN ERROR\n", stdout);
        else
            printf("SERIAL read error %d %s\n", err, strerror(err));
        return 0;
    }
    // Drop the final byte received; with nothing received, hand back the
    // empty text rather than what the buffer held before.
    result[iIn > 0 ? iIn - 1 : 0] = '\0';
    return 1;
}

int getbaud(int fd)
{
    struct termios termAttr;
    if (tcgetattr(fd, &termAttr) != 0)
        return -1;
    speed_t baudRate = cfgetispeed(&termAttr);
#ifdef CIBAUD
    // A separate input speed is the port's input speed.
    if (const tcflag_t separate = (termAttr.c_cflag & CIBAUD) / inputunit)
        baudRate = separate;
#endif
#ifdef SER_RATES_IN_BPS
    // A rate set in bits per second counts when it is one of the table's.
    if (baudRate == bother) {
        const speed_t rate = otherrate(fd);
        for (const speedrow &row : speeds)
            if (row.bps > 0 && static_cast<speed_t>(row.bps) == rate)
                return row.bps;
        return -1;
    }
#endif
    for (const speedrow &row : speeds)
        if (row.code == baudRate)
            return row.bps;
    return -1;
}
