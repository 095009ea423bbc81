// SPDX-License-Identifier: MIT
#include "trace.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <sstream>

namespace vmtrace {

bool operator==(const Format &a, const Format &b)
{
    return a.baud == b.baud && a.parity == b.parity && a.data == b.data && a.stop == b.stop;
}

std::ostream &operator<<(std::ostream &os, const Format &f)
{
    return os << f.baud << " baud " << f.data << f.parity << f.stop;
}

namespace {

// The step a marker format stands for.
int markstep(const Format &f)
{
    if (f.data != 5 || f.parity != 'O')
        return -2;
    for (int i = 0; i < marks; i++)
        if (markspeeds[i] == f.baud)
            return i;
    return -2; // an intermediate state while the divisor is written
}

// The step a speed of a marker of another kind stands for.
int fastmarkstep(long baud)
{
    for (int i = 0; i < marks; i++)
        if (fastmarkspeeds[i] == baud)
            return i;
    return -2;
}

// The speeds a termios speed code can ask for.
constexpr long standardspeeds[] = {50,     75,     110,    134,    150,    200,    300,    600,
                                   1200,   1800,   2400,   4800,   9600,   19200,  38400,  57600,
                                   115200, 230400, 460800, 500000, 576000, 921600, 1000000};

// A speed a divisor gives, as the standard speed it is within 2% of (a
// real UART's tolerance), else rounded as it is.
long standard(double hz)
{
    for (const long s : standardspeeds)
        if (hz > 0.98 * static_cast<double>(s) && hz < 1.02 * static_cast<double>(s))
            return s;
    return std::lround(hz);
}

// The number after KEY in a trace line, or -1 when there is none.
long after(const std::string &line, const char *key)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return -1;
    const char *start = line.c_str() + at + strlen(key);
    char *end = nullptr;
    errno = 0;
    const long value = strtol(start, &end, 10);
    return end == start || errno != 0 ? -1 : value;
}

// An address or register value in hex after KEY, or -1. As long long: a
// 32-bit long cannot hold every address a 64-bit board traces.
long long hexafter(const std::string &line, const char *key)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return -1;
    const char *start = line.c_str() + at + strlen(key);
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(start, &end, 16);
    return end == start || errno != 0 ? -1 : value;
}

// The character after KEY in a trace line, or '?'.
char charafter(const std::string &line, const char *key)
{
    const size_t at = line.find(key);
    return at == std::string::npos || at + strlen(key) >= line.size() ? '?'
                                                                      : line[at + strlen(key)];
}

// QEMU's 16550 reports baudrate = its base / divisor. The RISC-V virt
// board's base is 399193 where the guest's device tree promises a 3.6864 MHz
// clock (230400 at divisor 1): 9600 (divisor 24) traces as 16633.
//
// The Allwinner H3's UARTs: QEMU's base is 115200 where the guest programs
// a 24 MHz clock (1500000 at divisor 1), and QEMU's quotient is whole: the
// speed is the standard one whose divisor traces so (9600, divisor 156, as
// 738; the marker's 50, divisor 30000, as 3).
long uartbaud(long traced, Chip kind)
{
    if (kind == Chip::dw8250) {
        for (const long s : standardspeeds) {
            const long divisor = (1500000 + s / 2) / s;
            if (divisor > 0 && 115200 / divisor == traced)
                return s;
        }
        return -1;
    }
    if (kind != Chip::virt16550 || traced <= 0)
        return traced;
    const long divisor = (399193 + traced / 2) / traced;
    return divisor > 0 ? 230400 / divisor : -1;
}

// A PL011's format from its registers (IBRD, FBRD, LCR_H): the divisor is
// IBRD + FBRD / 64 of 16 clocks.
Format pl011format(const unsigned long *pl011, unsigned long clock)
{
    const unsigned long ibrd = pl011[0x24 / 4], fbrd = pl011[0x28 / 4], lcrh = pl011[0x2c / 4];
    const unsigned long div = 64UL * ibrd + fbrd;
    Format f;
    f.baud = div ? standard(4.0 * static_cast<double>(clock) / static_cast<double>(div)) : 0;
    f.parity = !(lcrh & 2) ? 'N' : (lcrh & 0x80) ? 'S' : (lcrh & 4) ? 'E' : 'O';
    f.data = 5 + static_cast<int>((lcrh >> 5) & 3);
    f.stop = (lcrh & 8) ? 2 : 1;
    return f;
}

// What the decoders keep of the chips' registers between trace lines.
struct ChipState {
    unsigned long cadence[2][0x38 / 4] = {}; // the marker's and the port's
    unsigned long sifive[2][0x1c / 4] = {};
    Format ftdi;
    unsigned long pl011[0x30 / 4] = {};
    unsigned long aux[0x30 / 4] = {}; // the mini UART's, from its IO register
    unsigned long auxdivisor = 0;
};

// The Raspberry Pi's mini UART at 0x3f215040, written as an 8250 with
// 4-byte registers: IO, IER, IIR, LCR from offset 0. While LCR's DLAB is
// set, IO and IER are the divisor's low and high byte. The chip's clock,
// as the guest was told it, is 400 MHz: baud = 50 MHz / (divisor + 1).
// It has 7 or 8 data bits (LCR bit 0), no parity and 1 stop bit whatever
// LCR asks. QEMU's model ignores DLAB and sends the divisor's low byte
// out as data: a stray byte.
void auxwrite(unsigned long offset, unsigned long value, ChipState &st, bool port,
              std::vector<Event> &out)
{
    if (offset >= 0x30)
        return;
    const bool dlab = (st.aux[0x0c / 4] & 0x80) != 0;
    if (dlab && offset == 0x00) {
        st.auxdivisor = (st.auxdivisor & 0xff00) | (value & 0xff);
        if (port)
            out.push_back({-1, false, {}, "", std::string(1, static_cast<char>(value & 0xff))});
        return;
    }
    if (dlab && offset == 0x04) {
        st.auxdivisor = (st.auxdivisor & 0xff) | (value & 0xff) << 8;
        return;
    }
    if (offset == 0x00) {
        if (port)
            out.push_back({-1, false, {}, std::string(1, static_cast<char>(value & 0xff)), ""});
        return;
    }
    // The driver clears the break bit at the last close by writing back
    // the LCR it reads; the model reads LCR as 0, the chip as it is. A
    // write of 0 (5 data bits, which the chip cannot do) changes nothing.
    if (offset == 0x0c && value == 0)
        return;
    st.aux[offset / 4] = value;
    if (offset != 0x0c || (value & 0x80))
        return;
    Format f;
    f.baud = standard(50e6 / static_cast<double>(st.auxdivisor + 1));
    f.parity = 'N';
    f.data = (value & 1) ? 8 : 7;
    f.stop = 1;
    if (port)
        out.push_back({-1, true, f, "", ""});
    else if (fastmarkstep(f.baud) >= 0)
        out.push_back({fastmarkstep(f.baud), false, {}, "", ""});
}

// One write of memory_region_ops_write on the Raspberry Pi: the mini UART
// (the port, or the marker when the PL011 is the port) or the PL011 (the
// marker for the mini UART).
void rpi3line(const std::string &line, Chip kind, ChipState &st, std::vector<Event> &out)
{
    const long long addr = hexafter(line, " addr 0x"), value = hexafter(line, " value 0x");
    if (addr < 0 || value < 0)
        return;
    const auto a = static_cast<unsigned long>(addr), v = static_cast<unsigned long>(value);
    if (line.find("name 'bcm2835-aux'") != std::string::npos && a >= 0x3f215040) {
        auxwrite(a - 0x3f215040, v, st, kind == Chip::rpi3mini, out);
    } else if (kind == Chip::rpi3mini && line.find("name 'pl011'") != std::string::npos &&
               a >= 0x3f201000 && a < 0x3f201030) {
        // The PL011 takes its divisor when LCR_H is written.
        st.pl011[(a - 0x3f201000) / 4] = v;
        if (a - 0x3f201000 == 0x2c) {
            const int step = fastmarkstep(pl011format(st.pl011, 48000000).baud);
            if (step >= 0)
                out.push_back({step, false, {}, "", ""});
        }
    }
}

// The Exynos4210's UARTs, each named: UART 0 the port, UART 2 the marker.
// QEMU's model takes the clock for twice what the guest was told: every
// speed traces doubled (9600 as 19200).
void exynosline(const std::string &line, std::vector<Event> &out)
{
    const long uart = after(line, " UART"), speed = after(line, "speed: ");
    const Format f = {standard(static_cast<double>(speed) / 2), charafter(line, "parity: "),
                      static_cast<int>(after(line, "data bits: ")),
                      static_cast<int>(after(line, "stop bits: "))};
    if (speed <= 0 || f.data < 0 || f.stop < 0)
        return;
    if (uart == 0)
        out.push_back({-1, true, f, "", ""});
    else if (uart == 2)
        for (int step = 1; step < marks; step++)
            if (std::abs(static_cast<double>(speed) / 2 /
                             static_cast<double>(exynosmarkspeeds[step]) -
                         1) < 0.05)
                out.push_back({step, false, {}, "", ""});
}

// A Cadence UART's format from its registers: the mode register (0x04)
// has the data bits (bits 2-1: 0 is 8, 2 is 7, else 6), the parity (bits
// 5-3: 0 even, 1 odd, 2 space, 3 mark, 4 and up none), the stop bits
// (bits 7-6: 0 one, 2 two) and the clock's divide by 8 (bit 0); the speed
// is the clock over the baud generator (0x18) times the divider (0x34)
// plus 1.
Format cadenceformat(const unsigned long *r)
{
    // Registers 0x04, 0x18 and 0x34, 4 bytes each.
    const unsigned long mode = r[1], cd = r[6], bdiv = r[13];
    Format f;
    const double clock = (mode & 1) ? 50e6 / 8 : 50e6;
    f.baud = cd ? standard(clock / static_cast<double>(cd * (bdiv + 1))) : 0;
    const unsigned long chrl = (mode >> 1) & 3, par = (mode >> 3) & 7, nbstop = (mode >> 6) & 3;
    f.data = chrl == 0 ? 8 : chrl == 2 ? 7 : 6;
    f.parity = par >= 4 ? 'N' : "EOSM"[par];
    f.stop = nbstop == 0 ? 1 : nbstop == 2 ? 2 : 0;
    return f;
}

void cadenceline(const std::string &line, std::vector<Event> &out, ChipState &st)
{
    if (line.find("name 'uart'") == std::string::npos)
        return;
    const long long addr = hexafter(line, " addr 0x"), value = hexafter(line, " value 0x");
    const long long base = addr & ~0xffffLL, offset = addr & 0xfff;
    if (value < 0 || (base != 0xff000000 && base != 0xff010000) ||
        (offset != 0x04 && offset != 0x18 && offset != 0x34))
        return;
    const bool port = base == 0xff010000;
    unsigned long *r = st.cadence[port];
    r[offset / 4] = static_cast<unsigned long>(value);
    const Format f = cadenceformat(r);
    if (port)
        out.push_back({-1, true, f, "", ""});
    else if (fastmarkstep(f.baud) >= 0)
        out.push_back({fastmarkstep(f.baud), false, {}, "", ""});
}

// A SiFive UART: txctrl (0x08) bit 1 is two stop bits, the speed the
// clock over div (0x18) plus 1. The guest's clock is 66.67 MHz (the
// divisor 6944 for 9600 shows it); the chip has 8 data bits and no parity.
void sifiveline(const std::string &line, std::vector<Event> &out, ChipState &st)
{
    if (line.find("name 'riscv.sifive.uart'") == std::string::npos)
        return;
    const long long addr = hexafter(line, " addr 0x"), value = hexafter(line, " value 0x");
    const long long base = addr & ~0xfffLL, offset = addr & 0xfff;
    if (value < 0 || (base != 0x10010000 && base != 0x10011000) ||
        (offset != 0x08 && offset != 0x18))
        return;
    const bool port = base == 0x10011000;
    unsigned long *r = st.sifive[port];
    r[offset / 4] = static_cast<unsigned long>(value);
    Format f;
    const unsigned long divisor = r[0x18 / 4] + 1;
    f.baud = standard(200e6 / 3 / static_cast<double>(divisor));
    f.parity = 'N';
    f.data = 8;
    f.stop = (r[0x08 / 4] & 2) ? 2 : 1;
    if (port)
        out.push_back({-1, true, f, "", ""});
    else if (fastmarkstep(f.baud) >= 0)
        out.push_back({fastmarkstep(f.baud), false, {}, "", ""});
}

void qemuline(const std::string &line, Chip kind, ChipState &st, std::vector<Event> &out)
{
    if (kind == Chip::sifive && line.find("memory_region_ops_write ") != std::string::npos) {
        sifiveline(line, out, st);
        return;
    }
    if (kind == Chip::cadence && line.find("memory_region_ops_write ") != std::string::npos) {
        cadenceline(line, out, st);
        return;
    }
    Format &ftdi = st.ftdi;
    unsigned long *pl011 = st.pl011;
    if ((kind == Chip::rpi3pl011 || kind == Chip::rpi3mini) &&
        line.find("memory_region_ops_write ") != std::string::npos) {
        rpi3line(line, kind, st, out);
        return;
    }
    if (kind == Chip::exynos && line.find("exynos_uart_update_params UART") != std::string::npos) {
        exynosline(line, out);
        return;
    }
    if (line.find("serial_update_parameters ") != std::string::npos) {
        const Format f = {after(line, "baudrate="), charafter(line, "parity='"),
                          static_cast<int>(after(line, "data=")),
                          static_cast<int>(after(line, "stop="))};
        if (f.baud < 0 || f.data < 0 || f.stop < 0)
            return;
        // The marker UART is a PC-clocked 16550 on the boards that have
        // one, or one of the H3's own.
        Format f16550 = f;
        if (kind == Chip::dw8250)
            f16550.baud = uartbaud(f.baud, kind);
        const int step = markstep(f16550);
        if (step >= 0) {
            out.push_back({step, false, {}, "", ""});
        } else if ((kind == Chip::uart16550 || kind == Chip::virt16550 || kind == Chip::dw8250) &&
                   !(f.data == 5 && f.parity == 'O')) {
            Format port = f;
            port.baud = uartbaud(f.baud, kind);
            out.push_back({-1, true, port, "", ""});
        }
    } else if (kind == Chip::ftdi && line.find("usb_serial_set_baud ") != std::string::npos) {
        ftdi.baud = after(line, "baud rate ");
        out.push_back({-1, true, ftdi, "", ""});
    } else if (kind == Chip::ftdi && line.find("usb_serial_set_data ") != std::string::npos) {
        ftdi.parity = charafter(line, "parity ");
        ftdi.data = static_cast<int>(after(line, "data bits "));
        ftdi.stop = static_cast<int>(after(line, "stop bits "));
        out.push_back({-1, true, ftdi, "", ""});
    } else if ((kind == Chip::pl011 || kind == Chip::rpi3pl011) &&
               line.find("pl011_write ") != std::string::npos) {
        const long long addr = hexafter(line, "addr 0x"), value = hexafter(line, "value 0x");
        if (addr < 0 || value < 0)
            return;
        if (addr < 0x30)
            pl011[addr / 4] = static_cast<unsigned long>(value);
        // The virt board's UART clock is 24 MHz, the Raspberry Pi's 48.
        out.push_back(
            {-1, true, pl011format(pl011, kind == Chip::pl011 ? 24000000 : 48000000), "", ""});
    }
}

// The data words after "=" of a usbmon text line, as bytes.
std::string usbdata(const std::string &line)
{
    std::string out;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos)
        return out;
    std::string digits;
    for (size_t i = eq + 3; i < line.size(); i++)
        if (isxdigit(static_cast<unsigned char>(line[i])))
            digits += line[i];
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// One usbmon text line: "URB TIME S|C|E TYPE:BUS:DEV:EP ...". The host's
// requests to the device are submissions: SET_LINE_CODING is class request
// 0x20 to the interface (setup "s 21 20 ..."), its 7 data bytes the rate
// (32 bits, little-endian), the stop bits (0: 1, 2: 2), the parity (0 to 4:
// none, odd, even, mark, space) and the data bits; bulk-out submissions
// carry the bytes sent.
void usbmonline(const std::string &line, std::vector<Event> &out)
{
    if (line.compare(0, 5, "mark ") == 0) {
        out.push_back({static_cast<int>(strtol(line.c_str() + 5, nullptr, 10)), false, {}, "", ""});
        return;
    }
    std::istringstream words(line);
    std::string urb, time, kind, addr;
    if (!(words >> urb >> time >> kind >> addr) || kind != "S")
        return;
    if (addr.compare(0, 3, "Co:") == 0) {
        std::string s, type, request;
        if (!(words >> s >> type >> request) || s != "s" || type != "21" || request != "20")
            return;
        const std::string coding = usbdata(line);
        if (coding.size() < 7)
            return;
        const auto byte = [&coding](size_t i) { return static_cast<unsigned char>(coding[i]); };
        const auto wide = [&byte](size_t i) { return static_cast<unsigned long>(byte(i)); };
        Format f;
        f.baud = static_cast<long>(wide(0) | wide(1) << 8 | wide(2) << 16 | wide(3) << 24);
        f.stop = byte(4) == 0 ? 1 : byte(4) == 2 ? 2 : 0;
        f.parity = byte(5) < 5 ? "NOEMS"[byte(5)] : '?';
        f.data = byte(6);
        out.push_back({-1, true, f, "", ""});
    } else if (addr.compare(0, 3, "Bo:") == 0) {
        const std::string bytes = usbdata(line);
        if (!bytes.empty())
            out.push_back({-1, false, {}, bytes, ""});
    }
}

// Index of the first mark of step after the mark of step - 1; npos if none.
size_t boundary(const std::vector<Event> &events, int step)
{
    size_t from = 0;
    for (int s = 1; s <= step; s++) {
        while (from < events.size() && events[from].step != s)
            from++;
        if (from == events.size())
            return std::string::npos;
    }
    return from;
}

} // namespace

std::vector<Event> parse(const std::string &trace, Chip kind)
{
    std::vector<Event> out;
    ChipState st;
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        std::string line = trace.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (kind == Chip::usbmon)
            usbmonline(line, out);
        else if (kind != Chip::none)
            qemuline(line, kind, st, out);
    }
    return out;
}

long markspeed(Chip kind, int step)
{
    if (step < 0 || step >= marks)
        return -1;
    if (kind == Chip::exynos)
        return exynosmarkspeeds[step];
    return kind == Chip::rpi3pl011 || kind == Chip::rpi3mini || kind == Chip::cadence ||
                   kind == Chip::sifive
               ? fastmarkspeeds[step]
               : markspeeds[step];
}

std::string chipbytes(const std::vector<Event> &events, const std::string &wire)
{
    std::string traced, real;
    for (const Event &e : events) {
        traced += e.sent + e.stray;
        real += e.sent;
    }
    return traced == wire ? real : wire;
}

bool formatat(const std::vector<Event> &events, int step, Format &out)
{
    const size_t end = boundary(events, step);
    if (end == std::string::npos)
        return false;
    for (size_t i = end; i-- > 0;)
        if (events[i].programmed) {
            out = events[i].chip;
            return true;
        }
    return false;
}

int programmed(const std::vector<Event> &events, int from, int to)
{
    const size_t a = boundary(events, from), b = boundary(events, to);
    if (a == std::string::npos || b == std::string::npos)
        return -1;
    int n = 0;
    for (size_t i = a; i < b; i++)
        n += events[i].programmed;
    return n;
}

std::string sent(const std::vector<Event> &events, int from, int to)
{
    const size_t a = boundary(events, from), b = boundary(events, to);
    std::string out;
    for (size_t i = a; a != std::string::npos && i < b && i < events.size(); i++)
        out += events[i].sent;
    return out;
}

} // namespace vmtrace
