// SPDX-License-Identifier: MIT
// Serial port routines: the fixed line format, command write, reply read
// and input speed query. Contracts are in port.h.

// The kernel's own settings records and speed codes, for what the C
// library's record cannot say: a rate set in bits per second (speed code
// BOTHER) where speed_t holds codes, with the kernel's own record layout on
// every architecture (mips has 23 control characters there, powerpc carries
// the rates in its only record). Included first and in a namespace of its
// own: its struct termios is not the C library's, and <termios.h>, included
// after it, gives every macro the two share the C library's meaning. Where
// the compiler has no kernel headers (the static musl builds), there is no
// such record: a BOTHER speed is then one that getbaud does not know.
#if defined(__linux__) && defined(__has_include)
#if __has_include(<asm/termbits.h>)
namespace kernel {
#include <asm/termbits.h>
}
#define SER_KERNEL_RECORD 1
#endif
#endif

#include "port.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// What speed_t holds: the rate itself in bits per second (glibc from 2.42:
// B9600 is 9600), or the kernel's speed code (earlier glibc, musl: B9600 is
// 015), which c_cflag carries in CBAUD and, for a separate input speed, in
// CIBAUD.
#if B9600 == 9600
#define SER_SPEED_IS_RATE 1
static_assert(B0 == 0 && B134 == 134 && B38400 == 38400, "speed_t holds the rate");
#else
static_assert(B9600 == 015 && B38400 == 017, "speed_t holds the kernel's speed code");
#endif

// Where the C library's record itself carries the kernel's rates: the
// kernel has no second record (powerpc), so its one record has them.
#if !defined(SER_SPEED_IS_RATE) && defined(_HAVE_STRUCT_TERMIOS_C_ISPEED) &&                       \
    _HAVE_STRUCT_TERMIOS_C_ISPEED && !defined(TCGETS2)
#define SER_RECORD_RATES 1
#endif

#if defined(SER_KERNEL_RECORD) && defined(TCGETS2) && !defined(SER_SPEED_IS_RATE)
#define SER_SECOND_RECORD 1
namespace kernel {
namespace {
// The input rate held in the kernel's second record, in that record's own
// layout on this architecture (TCGETS2 names its size); 0 when it cannot
// be read.
speed_t inputrate(int fd)
{
    termios2 t;
    return ioctl(fd, TCGETS2, &t) == 0 ? t.c_ispeed : 0;
}
} // namespace
} // namespace kernel
#endif

namespace {

// One read takes at most this many bytes; the last of them is dropped.
constexpr size_t replymax = SER_REPLY_SIZE;

struct SpeedRow {
    speed_t code;
    long bps;
};

// The speeds getbaud knows. 75 baud and everything above 38400 are not
// here on purpose and report -1.
constexpr SpeedRow speeds[] = {
    {B0, 0},       {B50, 50},     {B110, 110},   {B134, 134},     {B150, 150},
    {B200, 200},   {B300, 300},   {B600, 600},   {B1200, 1200},   {B1800, 1800},
    {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400},
};

// The rate of a speed the table knows, -1 for any other.
long known(speed_t code)
{
    for (const SpeedRow &row : speeds)
        if (row.code == code)
            return row.bps;
    return -1;
}

#ifndef SER_SPEED_IS_RATE

#ifdef CIBAUD
// A separate input speed code sits in the CIBAUD bits of c_cflag, the CBAUD
// field moved up; all zero there means the input speed follows the output
// speed. The C library's speed calls leave them alone.
constexpr tcflag_t inputunit = CIBAUD & ~(CIBAUD - 1);
static_assert(CIBAUD / inputunit == CBAUD, "CIBAUD holds a speed code as CBAUD does");
#endif

// The input rate of a speed given in bits per second (BOTHER), as the
// kernel holds it; 0 when it cannot be read.
#if defined(BOTHER) && (defined(SER_RECORD_RATES) || defined(SER_SECOND_RECORD))
#define SER_RATES_IN_BPS 1
speed_t otherrate(int fd, const termios &t)
{
#ifdef SER_RECORD_RATES
    (void)fd;
    return t.c_ispeed;
#else
    (void)t;
    return kernel::inputrate(fd);
#endif
}
#endif

#ifdef SER_RATES_IN_BPS
static_assert((BOTHER & CBAUD) == BOTHER, "BOTHER is a code of the CBAUD field");
#endif

// The input speed's code in the record: a separate one, or the output's.
speed_t inputcode(const termios &t)
{
    speed_t baudRate = cfgetispeed(&t);
#ifdef CIBAUD
    if (const tcflag_t separate = (t.c_cflag & CIBAUD) / inputunit)
        baudRate = separate;
#endif
    return baudRate;
}

#endif // !SER_SPEED_IS_RATE

// The input speed of the record t read from fd, as the table's rate, or -1.
long inputrate(int fd, const termios &t)
{
#ifdef SER_SPEED_IS_RATE
    // The C library reads the kernel's second record and hands over the
    // input rate itself, separate or not.
    (void)fd;
    return known(cfgetispeed(&t));
#else
    const speed_t baudRate = inputcode(t);
#ifdef SER_RATES_IN_BPS
    // A rate set in bits per second counts when it is one of the table's.
    if (baudRate == BOTHER) {
        const speed_t rate = otherrate(fd, t);
        for (const SpeedRow &row : speeds)
            if (row.bps > 0 && static_cast<speed_t>(row.bps) == rate)
                return row.bps;
        return -1;
    }
#else
    (void)fd;
#endif
    return known(baudRate);
#endif
}

// Whether the record holds 9600 baud both ways. A driver that runs at
// nearly 9600 reports the code, not a rate in bits per second.
bool at9600(const termios &t)
{
#ifdef SER_SPEED_IS_RATE
    return cfgetispeed(&t) == B9600 && cfgetospeed(&t) == B9600;
#else
    return inputcode(t) == B9600 && cfgetospeed(&t) == B9600;
#endif
}

// The c_cflag bits of the format, and the bits the kernel itself keeps
// for a driver that has no line settings of its own: everything there but
// these three comes back as it was.
constexpr tcflag_t formatbits = CSIZE | PARENB | CSTOPB | CLOCAL | CREAD;
constexpr tcflag_t softbits = HUPCL | CREAD | CLOCAL;

// Whether the settings t, read back after the change, are the format.
bool formatkept(const termios &t)
{
    return at9600(t) && (t.c_cflag & formatbits) == (CS8 | CLOCAL | CREAD);
}

// Whether the driver kept none of the line settings it was asked to
// change: the speeds and every hardware bit read back as they were before.
bool nothingkept(const termios &before, const termios &after)
{
    return cfgetispeed(&before) == cfgetispeed(&after) &&
           cfgetospeed(&before) == cfgetospeed(&after) &&
           (before.c_cflag & ~softbits) == (after.c_cflag & ~softbits);
}

} // namespace

void lineformat(struct termios *options)
{
    cfsetispeed(options, B9600);
    cfsetospeed(options, B9600);
#if defined(CIBAUD) && !defined(SER_SPEED_IS_RATE)
    // A separate input speed code would survive the C library's calls:
    // let it follow the output's. (Where speed_t is the rate, those calls
    // set the field themselves.)
    options->c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
#ifdef SER_RECORD_RATES
    // The kernel reads the rates from the record itself, where the C
    // library's speed calls left codes.
    options->c_ispeed = 9600;
    options->c_ospeed = 9600;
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
    const struct termios before = options;
    lineformat(&options);
    if (tcsetattr(fd, TCSANOW, &options) != 0)
        return 0;
    // The change succeeds when any part of it was made, and a driver may
    // keep a format of its own: read back what it kept.
    struct termios kept;
    if (tcgetattr(fd, &kept) != 0)
        return 0;
    if (formatkept(kept))
        return 1;
    errno = nothingkept(before, kept) ? EOPNOTSUPP : EINVAL;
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
    int inputSpeed = -1;
    struct termios termAttr;
    if (tcgetattr(fd, &termAttr) == 0)
        inputSpeed = static_cast<int>(inputrate(fd, termAttr));
    return inputSpeed;
}
