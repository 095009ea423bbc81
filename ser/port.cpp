// SPDX-License-Identifier: MIT
// Serial port routines: the fixed line format, command write and input
// speed query (the reply read is in reply.cpp). Contracts are in port.h.

#include "port.h"

#include "speed.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The speeds getbaud reports, in bits per second. 75 baud and everything
// above 38400 are not here on purpose and report -1.
constexpr long reported[] = {0,    50,   110,  134,  150,  200,   300,  600,
                             1200, 1800, 2400, 4800, 9600, 19200, 38400};

// The format in c_cflag, stated once for setting it and for reading it
// back: the bits of formatmask are set to formatbits, 8 data bits, no
// parity, one stop bit, receiver on, modem-control lines ignored.
constexpr tcflag_t formatmask = CSIZE | PARENB | CSTOPB | CLOCAL | CREAD;
constexpr tcflag_t formatbits = CS8 | CLOCAL | CREAD;

// The bits the kernel itself keeps for a driver that has no line settings
// of its own: everything in c_cflag but these three comes back as it was.
constexpr tcflag_t softbits = HUPCL | CREAD | CLOCAL;

// Whether the settings t, read back after the change, are the format.
bool formatkept(const termios &t)
{
    return speed::holds9600(t) && (t.c_cflag & formatmask) == formatbits;
}

// Whether the driver kept none of the line settings it was asked to
// change: the speeds and every hardware bit read back as they were before.
bool nothingkept(const termios &before, const termios &after)
{
    return speed::samespeeds(before, after) &&
           (before.c_cflag & ~softbits) == (after.c_cflag & ~softbits);
}

// Whether fd is a serial line with a UART behind it: the drivers of real
// lines (8250, PL011, USB serial, CDC-ACM) describe their port; virtual
// consoles and pseudo-terminals have no such description. The buffer is
// well beyond the kernel's struct serial_struct (72 bytes with 64-bit
// pointers), which <linux/serial.h> would give where there are kernel
// headers.
bool serialline(int fd)
{
    long description[32];
    return ioctl(fd, TIOCGSERIAL, description) == 0;
}

} // namespace

void lineformat(struct termios *options)
{
    speed::set9600(*options);
    options->c_cflag = (options->c_cflag & ~formatmask) | formatbits;
}

int initport(int fd)
{
    struct termios options;
    if (tcgetattr(fd, &options) != 0)
        return 0;
    const struct termios before = options;
    lineformat(&options);
    // EINVAL from the change is the kernel refusing it, or the C library
    // reading the settings back itself and finding another data size,
    // parity or receiver than asked: the read-back below tells which.
    const bool applied = tcsetattr(fd, TCSANOW, &options) == 0;
    if (!applied && errno != EINVAL)
        return 0;
    // The change succeeds when any part of it was made, and a driver may
    // keep a format of its own: read back what it kept. After an EINVAL,
    // a port that reads back at the format is at it all the same.
    struct termios kept;
    if (tcgetattr(fd, &kept) != 0)
        return 0;
    if (formatkept(kept))
        return 1;
    // Nothing of a refused change is kept; a driver that keeps nothing of
    // one it took is a console unless it drives a serial line.
    int why = EDOM;
    if (nothingkept(before, kept))
        why = !applied ? EINVAL : serialline(fd) ? EDOM : EOPNOTSUPP;
    errno = why;
    return 0;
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
            // Straight to standard error, which the C library does not
            // buffer either: a caller that uses no other stdio need not
            // carry it.
            static const char failed[] = "write failed!\n";
            const int err = errno;
            if (write(2, failed, sizeof failed - 1) < 0) {
                // nowhere left to say it
            }
            errno = err;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return 1;
}

int getbaud(int fd)
{
    int inputSpeed = -1;
    struct termios termAttr;
    if (tcgetattr(fd, &termAttr) == 0) {
        const long baudRate = speed::inputbps(fd, termAttr);
        for (const long bps : reported)
            if (bps == baudRate)
                inputSpeed = static_cast<int>(bps);
    }
    return inputSpeed;
}
