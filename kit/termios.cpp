// SPDX-License-Identifier: MIT
// Port settings in stty's words: the speed table, the line format, and
// how one settings record differs from another.

#include "kit.h"

#include "away.h"
#include "kernel.h"

#include <stdio.h>
#include <sys/ioctl.h> // TCGETS2, where the kernel has a second record
#include <unistd.h>

// How the C library's record holds speeds, the one place of the kit that
// depends on it: speed_t the rate itself (glibc from 2.42) or the
// kernel's code (earlier glibc), and whether the record carries the rates
// the kernel takes for a speed set in bits per second (BOTHER): where
// speed_t is the rate, and where the kernel has no second record
// (powerpc), its one record holds them; recordrate gives them, -1 where
// the record has none (mips's has no such fields at all).
namespace {
#if B9600 == 9600
constexpr bool speedisrate = true;
#else
constexpr bool speedisrate = false;
#endif
#if defined(_HAVE_STRUCT_TERMIOS_C_ISPEED) && _HAVE_STRUCT_TERMIOS_C_ISPEED &&                     \
    (B9600 == 9600 || !defined(TCGETS2))
long recordrate(const termios &t, bool input)
{
    return static_cast<long>(input ? t.c_ispeed : t.c_ospeed);
}
#else
long recordrate(const termios &, bool)
{
    return -1;
}
#endif
} // namespace

namespace kit {

namespace {

// One setting of a mode field in stty's words: a single bit by its name
// ("cstopb", "-cstopb" when clear), or a field of several bits by the
// word for each value in turn ("cs5 cs6 cs7 cs8").
struct Setting {
    tcflag_t termios::*field;
    tcflag_t mask;
    const char *words;
};

constexpr Setting settings[] = {
    {&termios::c_cflag, CSIZE, "cs5 cs6 cs7 cs8"},
    {&termios::c_cflag, PARENB, "parenb"},
    {&termios::c_cflag, PARODD, "parodd"},
    {&termios::c_cflag, CMSPAR, "cmspar"},
    {&termios::c_cflag, CSTOPB, "cstopb"},
    {&termios::c_cflag, CREAD, "cread"},
    {&termios::c_cflag, CLOCAL, "clocal"},
    {&termios::c_cflag, HUPCL, "hupcl"},
    {&termios::c_cflag, CRTSCTS, "crtscts"},
    {&termios::c_iflag, IGNBRK, "ignbrk"},
    {&termios::c_iflag, BRKINT, "brkint"},
    {&termios::c_iflag, IGNPAR, "ignpar"},
    {&termios::c_iflag, PARMRK, "parmrk"},
    {&termios::c_iflag, INPCK, "inpck"},
    {&termios::c_iflag, ISTRIP, "istrip"},
    {&termios::c_iflag, INLCR, "inlcr"},
    {&termios::c_iflag, IGNCR, "igncr"},
    {&termios::c_iflag, ICRNL, "icrnl"},
    {&termios::c_iflag, IXON, "ixon"},
    {&termios::c_iflag, IXOFF, "ixoff"},
    {&termios::c_iflag, IUCLC, "iuclc"},
    {&termios::c_iflag, IXANY, "ixany"},
    {&termios::c_iflag, IMAXBEL, "imaxbel"},
    {&termios::c_iflag, IUTF8, "iutf8"},
    {&termios::c_oflag, OPOST, "opost"},
    {&termios::c_oflag, OLCUC, "olcuc"},
    {&termios::c_oflag, OCRNL, "ocrnl"},
    {&termios::c_oflag, ONLCR, "onlcr"},
    {&termios::c_oflag, ONOCR, "onocr"},
    {&termios::c_oflag, ONLRET, "onlret"},
    {&termios::c_oflag, OFILL, "ofill"},
    {&termios::c_oflag, OFDEL, "ofdel"},
    {&termios::c_oflag, NLDLY, "nl0 nl1"},
    {&termios::c_oflag, CRDLY, "cr0 cr1 cr2 cr3"},
    {&termios::c_oflag, TABDLY, "tab0 tab1 tab2 tab3"},
    {&termios::c_oflag, BSDLY, "bs0 bs1"},
    {&termios::c_oflag, VTDLY, "vt0 vt1"},
    {&termios::c_oflag, FFDLY, "ff0 ff1"},
    {&termios::c_lflag, ISIG, "isig"},
    {&termios::c_lflag, ICANON, "icanon"},
    {&termios::c_lflag, IEXTEN, "iexten"},
    {&termios::c_lflag, ECHO, "echo"},
    {&termios::c_lflag, ECHOE, "echoe"},
    {&termios::c_lflag, ECHOK, "echok"},
    {&termios::c_lflag, ECHONL, "echonl"},
    {&termios::c_lflag, NOFLSH, "noflsh"},
    {&termios::c_lflag, XCASE, "xcase"},
    {&termios::c_lflag, TOSTOP, "tostop"},
    {&termios::c_lflag, ECHOPRT, "echoprt"},
    {&termios::c_lflag, ECHOCTL, "echoctl"},
    {&termios::c_lflag, ECHOKE, "echoke"},
    {&termios::c_lflag, FLUSHO, "flusho"},
    {&termios::c_lflag, PENDIN, "pendin"},
    {&termios::c_lflag, EXTPROC, "extproc"},
};

// The mode fields.
struct Field {
    const char *name;
    tcflag_t termios::*member;
};

constexpr Field fields[] = {
    {"c_cflag", &termios::c_cflag},
    {"c_iflag", &termios::c_iflag},
    {"c_oflag", &termios::c_oflag},
    {"c_lflag", &termios::c_lflag},
};

// The control characters stty names, by their index.
struct Control {
    size_t index;
    const char *name;
    bool number; // a count or a time, not a character
};

constexpr Control controls[] = {
    {VINTR, "intr", false},     {VQUIT, "quit", false},   {VERASE, "erase", false},
    {VKILL, "kill", false},     {VEOF, "eof", false},     {VEOL, "eol", false},
    {VEOL2, "eol2", false},     {VSWTC, "swtch", false},  {VSTART, "start", false},
    {VSTOP, "stop", false},     {VSUSP, "susp", false},   {VREPRINT, "rprnt", false},
    {VWERASE, "werase", false}, {VLNEXT, "lnext", false}, {VDISCARD, "discard", false},
    {VMIN, "min", true},        {VTIME, "time", true},
};

tcflag_t lowest(tcflag_t mask)
{
    return mask & ~(mask - 1);
}

// The i-th word of a space-separated list.
std::string nth(const char *words, tcflag_t i)
{
    const char *at = words;
    for (; i > 0 && *at; --i)
        while (*at && *at++ != ' ') {
        }
    const char *end = at;
    while (*end && *end != ' ')
        ++end;
    return at == end ? "?" : std::string(at, end);
}

std::string word(const Setting &s, tcflag_t flags)
{
    const tcflag_t value = (flags & s.mask) / lowest(s.mask);
    if (std::string(s.words).find(' ') == std::string::npos)
        return (value ? "" : "-") + std::string(s.words);
    return nth(s.words, value);
}

std::string octal(unsigned long v)
{
    char b[32];
    snprintf(b, sizeof b, "0%lo", v);
    return b;
}

// A control character as stty shows it: ^C, ^?, M-a, <undef>.
std::string character(cc_t c)
{
    if (c == _POSIX_VDISABLE)
        return "<undef>";
    std::string s;
    if (c >= 0x80) {
        s = "M-";
        c = static_cast<cc_t>(c - 0x80);
    }
    if (c < 0x20)
        return s + "^" + static_cast<char>(c + 0x40);
    if (c == 0x7F)
        return s + "^?";
    return s + static_cast<char>(c);
}

// A rate in stty's words, or what the record says instead.
std::string rateword(long bps)
{
    return bps >= 0 ? std::to_string(bps) : "other";
}

void differ(std::string &out, const char *field, const std::string &expected,
            const std::string &seen)
{
    if (expected != seen)
        out += std::string(out.empty() ? "" : "\n") + field + ": " + expected + " expected, " +
               seen + " seen";
}

} // namespace

// Where speed_t is the rate, a value is known when the kernel has a code
// for it; elsewhere speed_t is the kernel's code itself.
long speedbps(speed_t code)
{
    if (speedisrate)
        return kernelcode(static_cast<long>(code)) >= 0 ? static_cast<long>(code) : -1;
    return kernelbps(code);
}

long speedcode(long bps)
{
    if (speedisrate)
        return kernelcode(bps) >= 0 ? bps : -1;
    return kernelcode(bps);
}

// The rate the kernel takes from a speed code of the record: the code's
// own, or for BOTHER the rate the record carries (-1 for none).
long coderate(tcflag_t code, long rate)
{
    return code != otherspeed ? kernelbps(code) : rate;
}

long outputbps(const termios &t)
{
    return coderate(t.c_cflag & outputspeedbits, recordrate(t, false));
}

long inputbps(const termios &t)
{
    const tcflag_t code = (t.c_cflag & inputspeedbits) / lowest(inputspeedbits);
    if (code == 0)
        return outputbps(t);
    return coderate(code, recordrate(t, true));
}

void setinputspeed(termios &t, speed_t speed)
{
    if (speedisrate) {
        cfsetispeed(&t, speed);
        return;
    }
    t.c_cflag &= ~inputspeedbits;
    t.c_cflag |= static_cast<tcflag_t>(speed) * lowest(inputspeedbits);
}

std::string formatwords(const termios &t)
{
    const tcflag_t c = t.c_cflag;
    const char parity = !(c & PARENB) ? 'N' : (c & PARODD) ? 'O' : 'E';
    return rateword(inputbps(t)) + " " + std::to_string(5 + (c & CSIZE) / CS6) + parity +
           ((c & CSTOPB) ? "2" : "1") + ((c & CLOCAL) ? " " : " -") + "clocal" +
           ((c & CREAD) ? " " : " -") + "cread";
}

std::string differences(const termios &expected, const termios &seen)
{
    std::string out;
    differ(out, "ospeed", rateword(outputbps(expected)), rateword(outputbps(seen)));
    differ(out, "ispeed", rateword(inputbps(expected)), rateword(inputbps(seen)));
    for (const Field &f : fields) {
        const tcflag_t a = expected.*f.member, b = seen.*f.member;
        // The speed fields are described above.
        tcflag_t named = f.member == &termios::c_cflag ? outputspeedbits | inputspeedbits : 0;
        for (const Setting &s : settings)
            if (s.field == f.member) {
                differ(out, f.name, word(s, a), word(s, b));
                named |= s.mask;
            }
        differ(out, f.name, "other bits " + octal(a & ~named), "other bits " + octal(b & ~named));
    }
    differ(out, "c_line", std::to_string(expected.c_line), std::to_string(seen.c_line));
    for (size_t i = 0; i < NCCS; ++i) {
        std::string name = "[" + std::to_string(i) + "]";
        bool number = true;
        for (const Control &c : controls)
            if (c.index == i) {
                name = c.name;
                number = c.number;
            }
        const auto show = [&](cc_t v) {
            return name + " = " + (number ? std::to_string(v) : character(v));
        };
        differ(out, "c_cc", show(expected.c_cc[i]), show(seen.c_cc[i]));
    }
    return out;
}

termios withformat(termios t)
{
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    // No separate input speed code: as the output. (The C library's calls
    // set that field themselves where speed_t is the rate.)
    if (!speedisrate)
        t.c_cflag &= ~inputspeedbits;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    return t;
}

std::string formatchanges(const termios &before, const termios &after)
{
    return differences(withformat(before), after);
}

termios awayfromformat(termios t)
{
    awayformat(&t, B19200);
    awaylines(&t, 1);
    t.c_lflag |= ICANON | ECHO;
    t.c_cc[VINTR] = 0x01;
    return t;
}

} // namespace kit
