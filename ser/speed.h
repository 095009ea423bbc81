/* SPDX-License-Identifier: MIT */
// The speed layer of the port routines: everything that depends on how
// this platform's settings record holds the line's speeds, as four
// operations: samespeeds (whether two records hold the same speeds) and,
// at the end, set9600, holds9600 and inputbps. Internal to the library
// (hidden, never installed); port.cpp is its user.
//
// One ladder of cases, chosen once, gives five pieces for the platform at
// hand, with static_asserts for what each case relies on: inputcode (the
// record's input speed as a speed_t value), otherrate (the rate of a value
// that is no standard speed, -1 where this build cannot see it), dropinput
// and recordrates (what setting a speed takes beyond the C library's speed
// calls) and samespeeds itself; the operations at the end are built on
// them. The rates case defines the five. The codes cases define inputfield
// (the c_cflag bits of a separate input speed code) and inputcode (the two
// with the kernel's headers share theirs), otherrate, recordrates and
// samerates (whether two records hold the same rates beside their codes);
// a tail they share builds dropinput and samespeeds from inputfield and
// samerates. Another C library's encoding is one more case here; nothing
// else changes.
#pragma once

#include "termbits.h"

#include <sys/ioctl.h> // TCGETS2, where the kernel has a second record
#include <termios.h>

// Internal to the library, whichever of these a build leaves out of line.
#pragma GCC visibility push(hidden)

namespace speed {

// The C library's speed names and their rates, as one list. B134 is 134.5
// baud.
// clang-format off
#define SER_SPEED_LIST(X) \
    X(0) X(50) X(75) X(110) X(134) X(150) X(200) X(300) X(600) X(1200) X(1800) X(2400) \
    X(4800) X(9600) X(19200) X(38400) X(57600) X(115200) X(230400) X(460800) X(500000) \
    X(576000) X(921600) X(1000000) X(1152000) X(1500000) X(2000000) X(2500000) X(3000000) \
    X(3500000) X(4000000)
// clang-format on

struct Rate {
    speed_t code;
    long bps;
};

#define SER_SPEED_ROW(n) {B##n, n},
constexpr Rate rates[] = {SER_SPEED_LIST(SER_SPEED_ROW)};
#undef SER_SPEED_ROW

#if B9600 == 9600
// Rates: speed_t holds the rate itself (glibc from 2.42). The C library
// reads and writes the kernel's second record, and hands over each rate,
// a separate input speed and a rate given in bits per second alike.
static_assert(B0 == 0 && B134 == 134 && B38400 == 38400 && B4000000 == 4000000,
              "speed_t holds the rate");

inline speed_t inputcode(const termios &t)
{
    return cfgetispeed(&t);
}

inline long otherrate(int, const termios &, speed_t rate)
{
    return static_cast<long>(rate);
}

inline void dropinput(termios &) {}
inline void recordrates(termios &) {}

inline bool samespeeds(const termios &a, const termios &b)
{
    return cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

#else
// Codes: speed_t holds the kernel's speed code (earlier glibc, musl),
// which c_cflag carries in its CBAUD field and, for an input speed of its
// own, in a second field the C library's speed calls leave alone (CIBAUD;
// all zero there means the input runs at the output's speed). A rate given
// in bits per second has the code BOTHER; where its rate lies is what the
// cases below differ in.
static_assert(B9600 == 015 && B38400 == 017, "speed_t holds the kernel's speed code");

#ifdef SER_KERNEL_TERMBITS
// The kernel's headers give the fields and BOTHER (termbits.cpp).
inline tcflag_t inputfield()
{
    return kernelspeedbits.inputfield;
}

inline speed_t inputcode(const termios &t)
{
    const speed_t separate = (t.c_cflag & kernelspeedbits.inputfield) >> kernelspeedbits.inputshift;
    return separate ? separate : cfgetispeed(&t);
}

// Whether a rate given in bits per second is kept out of this C library's
// record: where the kernel has a second record (TCGETS2), or where the
// record has no c_ispeed and c_ospeed to carry it. Otherwise the kernel
// takes the rates from the record itself.
#if !defined(_HAVE_STRUCT_TERMIOS_C_ISPEED) || !_HAVE_STRUCT_TERMIOS_C_ISPEED || defined(TCGETS2)
#define SER_RATES_IN_SECOND_RECORD 1
#else
#define SER_RATES_IN_SECOND_RECORD 0
#endif

#if SER_RATES_IN_SECOND_RECORD
// Codes, second record: the kernel keeps a rate given in bits per second
// in its second record (TCGETS2), which termbits.cpp reads (and finds none
// where the kernel has no such record, for a C library whose own record
// carries no rates: such a rate is then not seen).
inline long otherrate(int fd, const termios &, speed_t code)
{
    return code == kernelspeedbits.other ? kernelinputrate(fd) : -1;
}

inline void recordrates(termios &) {}

inline bool samerates(const termios &, const termios &)
{
    return true;
}
#else
// Codes, rates in the record: the kernel has no second record (powerpc)
// and takes the rates from c_ispeed and c_ospeed of its one, which this C
// library's record carries (glibc) but its speed calls fill with codes.
inline long otherrate(int, const termios &t, speed_t code)
{
    return code == kernelspeedbits.other ? static_cast<long>(t.c_ispeed) : -1;
}

inline void recordrates(termios &t)
{
    t.c_ispeed = 9600;
    t.c_ospeed = 9600;
}

inline bool samerates(const termios &a, const termios &b)
{
    return a.c_ispeed == b.c_ispeed && a.c_ospeed == b.c_ospeed;
}
#endif

#else
// Codes alone: no kernel headers (a static musl build) and no rates in the
// record: a rate given in bits per second cannot be seen.
static_assert(CIBAUD / (CIBAUD & ~(CIBAUD - 1)) == CBAUD,
              "CIBAUD holds a speed code as CBAUD does");

constexpr tcflag_t inputfield()
{
    return CIBAUD;
}

inline speed_t inputcode(const termios &t)
{
    const speed_t separate = (t.c_cflag & CIBAUD) / (CIBAUD & ~(CIBAUD - 1));
    return separate ? separate : cfgetispeed(&t);
}

inline long otherrate(int, const termios &, speed_t)
{
    return -1;
}

inline void recordrates(termios &) {}

inline bool samerates(const termios &, const termios &)
{
    return true;
}
#endif

// An input speed code of its own would survive the C library's calls.
inline void dropinput(termios &t)
{
    t.c_cflag &= ~inputfield();
}

// The codes of both speeds are all in c_cflag, with the rates beside them
// where the record has those.
inline bool samespeeds(const termios &a, const termios &b)
{
    return ((a.c_cflag ^ b.c_cflag) & (CBAUD | inputfield())) == 0 && samerates(a, b);
}
#endif

// ---------------------------------------------------------------- the operations

// Sets both speeds of t to 9600 baud: the input runs at the output's.
inline void set9600(termios &t)
{
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    dropinput(t);
    recordrates(t);
}

// Whether t holds 9600 baud both ways, by its speed code: a driver that
// runs at nearly 9600 reports the code, not a rate in bits per second.
inline bool holds9600(const termios &t)
{
    return inputcode(t) == B9600 && cfgetospeed(&t) == B9600;
}

// The input speed of t, read from fd just now, in bits per second (the
// output's where t has no input speed of its own); -1 where this build
// cannot see the rate.
inline long inputbps(int fd, const termios &t)
{
    const speed_t code = inputcode(t);
    for (const Rate &r : rates)
        if (r.code == code)
            return r.bps;
    return otherrate(fd, t, code);
}

} // namespace speed

#pragma GCC visibility pop
