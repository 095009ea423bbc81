// SPDX-License-Identifier: MIT
// The chips' decoders: the trace events QEMU writes for each kind of UART
// (or usbmon's text), the register models of the UARTs whose writes are
// traced, and the events they give.
#include "chips.h"

#include "../kit/speeds.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace vmtrace::chips {

namespace {

// The speeds a termios speed code can ask for: the kit's one list (0, the
// hang-up, stands for no rate).
#define SER_VM_RATE(rate) rate,
constexpr long standardspeeds[] = {KIT_SPEEDS(SER_VM_RATE)};
#undef SER_VM_RATE

// A speed a divisor gives, as the standard speed it is within 2% of (a
// real UART's tolerance), else rounded as it is.
long standard(double hz)
{
    for (const long s : standardspeeds)
        if (hz > 0.98 * static_cast<double>(s) && hz < 1.02 * static_cast<double>(s))
            return s;
    return std::lround(hz);
}

// The number in BASE after KEY in a trace line, as a Number, or -1 when
// there is none or it does not fit one. Addresses and register values are
// read in hex as long long: a 32-bit long cannot hold every address a
// 64-bit board traces.
template <typename Number> Number numberafter(const std::string &line, const char *key, int base)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return -1;
    const char *start = line.c_str() + at + strlen(key);
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(start, &end, base);
    if (end == start || errno != 0 || value < std::numeric_limits<Number>::min() ||
        value > std::numeric_limits<Number>::max())
        return -1;
    return static_cast<Number>(value);
}

// The character after KEY in a trace line, or '?'.
char charafter(const std::string &line, const char *key)
{
    const size_t at = line.find(key);
    return at == std::string::npos || at + strlen(key) >= line.size() ? '?'
                                                                      : line[at + strlen(key)];
}

// The step a marker at baud stands for, or -2.
int markat(const ChipRow &row, long baud)
{
    for (int i = 0; i < marks; i++)
        if (row.marks[i] == baud)
            return i;
    return -2;
}

// A speed QEMU traced for a 16550 whose clock it takes otherwise than the
// guest does (its baud rate at divisor 1 traced, where the guest was told
// told), as the guest asked for it. The divisor the guest wrote is the one
// that traces so (the RISC-V virt board: 9600 at divisor 24 traces as
// 399193 / 24 = 16633). Where QEMU's whole quotient is too coarse for that
// (the Allwinner H3: 9600 at divisor 156 as 115200 / 156 = 738, 50 at
// 30000 as 3), it is the standard speed whose divisor traces so, or -1.
long told(long traced, const Uart &u)
{
    if (u.traced == u.told)
        return traced;
    if (u.coarse) {
        for (const long s : standardspeeds) {
            if (s == 0) // the hang-up: no divisor
                continue;
            const long divisor = (u.told + s / 2) / s;
            if (divisor > 0 && u.traced / divisor == traced)
                return s;
        }
        return -1;
    }
    if (traced <= 0)
        return traced;
    const long divisor = (u.traced + traced / 2) / traced;
    return divisor > 0 ? u.told / divisor : -1;
}

// What a register write did, from the port or the marker: the port's
// programming and bytes, or the marker's mark.
void effect(const Effect &e, const ChipRow &row, bool port, std::vector<Event> &out)
{
    if (!port) {
        if (e.latched && markat(row, e.format.baud) >= 0)
            out.push_back(mark(markat(row, e.format.baud)));
        return;
    }
    if (!e.sent.empty())
        out.push_back(sending(e.sent));
    if (!e.stray.empty())
        out.push_back(straying(e.stray));
    if (e.programmed)
        out.push_back(programming(e.format));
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

} // namespace

Event mark(int step)
{
    Event e;
    e.step = step;
    return e;
}

Event programming(const Format &f)
{
    Event e;
    e.programmed = true;
    e.chip = f;
    return e;
}

Event sending(const std::string &bytes)
{
    Event e;
    e.sent = bytes;
    return e;
}

Event straying(const std::string &bytes)
{
    Event e;
    e.stray = bytes;
    return e;
}

// A PL011's registers (IBRD 0x24, FBRD 0x28, LCR_H 0x2c): the divisor is
// IBRD + FBRD / 64 of 16 clocks. It takes the divisor when LCR_H is
// written.
Effect pl011regs(UartState &st, unsigned long offset, unsigned long value, const Uart &u)
{
    unsigned long *r = st.regs;
    if (offset < 0x30)
        r[offset / 4] = value;
    const unsigned long div = 64UL * r[0x24 / 4] + r[0x28 / 4], lcrh = r[0x2c / 4];
    Effect e;
    e.programmed = true;
    e.latched = offset == 0x2c;
    e.format.baud = div ? standard(4.0 * u.clock / static_cast<double>(div)) : 0;
    e.format.parity = !(lcrh & 2) ? 'N' : (lcrh & 0x80) ? 'S' : (lcrh & 4) ? 'E' : 'O';
    e.format.data = 5 + static_cast<int>((lcrh >> 5) & 3);
    e.format.stop = (lcrh & 8) ? 2 : 1;
    return e;
}

// The Raspberry Pi's mini UART, written as an 8250 with 4-byte registers:
// IO, IER, IIR, LCR from offset 0. While LCR's DLAB is set, IO and IER are
// the divisor's low and high byte; baud = clock / (divisor + 1). It has 7
// or 8 data bits (LCR bit 0), no parity and 1 stop bit whatever LCR asks.
// QEMU's model ignores DLAB and sends the divisor's low byte out as data:
// a stray byte.
Effect auxregs(UartState &st, unsigned long offset, unsigned long value, const Uart &u)
{
    Effect e;
    const bool dlab = (st.regs[0x0c / 4] & 0x80) != 0;
    const std::string byte(1, static_cast<char>(value & 0xff));
    if (dlab && offset == 0x00) {
        st.divisor = (st.divisor & 0xff00) | (value & 0xff);
        e.stray = byte;
        return e;
    }
    if (dlab && offset == 0x04) {
        st.divisor = (st.divisor & 0xff) | (value & 0xff) << 8;
        return e;
    }
    if (offset == 0x00) {
        e.sent = byte;
        return e;
    }
    // The driver clears the break bit at the last close by writing back
    // the LCR it reads; the model reads LCR as 0, the chip as it is. A
    // write of 0 (5 data bits, which the chip cannot do) changes nothing.
    if (offset == 0x0c && value == 0)
        return e;
    st.regs[offset / 4] = value;
    if (offset != 0x0c || (value & 0x80))
        return e;
    e.programmed = e.latched = true;
    e.format = {standard(u.clock / static_cast<double>(st.divisor + 1)), 'N', (value & 1) ? 8 : 7,
                1};
    return e;
}

// A Cadence UART's registers: the mode register (0x04) has the data bits
// (bits 2-1: 0 is 8, 2 is 7, else 6), the parity (bits 5-3: 0 even, 1 odd,
// 2 space, 3 mark, 4 and up none), the stop bits (bits 7-6: 0 one, 2 two)
// and the clock's divide by 8 (bit 0); the speed is the clock over the
// baud generator (0x18) times the divider (0x34) plus 1.
Effect cadenceregs(UartState &st, unsigned long offset, unsigned long value, const Uart &u)
{
    Effect e;
    if (offset != 0x04 && offset != 0x18 && offset != 0x34)
        return e;
    unsigned long *r = st.regs;
    r[offset / 4] = value;
    // Registers 0x04, 0x18 and 0x34, 4 bytes each.
    const unsigned long mode = r[1], cd = r[6], bdiv = r[13];
    const double clock = (mode & 1) ? u.clock / 8 : u.clock;
    const unsigned long chrl = (mode >> 1) & 3, par = (mode >> 3) & 7, nbstop = (mode >> 6) & 3;
    e.programmed = e.latched = true;
    e.format.baud = cd ? standard(clock / static_cast<double>(cd * (bdiv + 1))) : 0;
    e.format.data = chrl == 0 ? 8 : chrl == 2 ? 7 : 6;
    e.format.parity = par >= 4 ? 'N' : "EOSM"[par];
    e.format.stop = nbstop == 0 ? 1 : nbstop == 2 ? 2 : 0;
    return e;
}

// A SiFive UART's registers: txctrl (0x08) bit 1 is two stop bits, the
// speed the clock over div (0x18) plus 1; 8 data bits and no parity.
Effect sifiveregs(UartState &st, unsigned long offset, unsigned long value, const Uart &u)
{
    Effect e;
    if (offset != 0x08 && offset != 0x18)
        return e;
    unsigned long *r = st.regs;
    r[offset / 4] = value;
    const unsigned long divisor = r[0x18 / 4] + 1;
    e.programmed = e.latched = true;
    e.format = {standard(u.clock / static_cast<double>(divisor)), 'N', 8,
                (r[0x08 / 4] & 2) ? 2 : 1};
    return e;
}

// ---------------------------------------------------------------- decoders

// memory_region_ops_write: a write to the registers of the port's UART or
// the marker's, told apart by the region's name and the address.
void memorywrite(const std::string &line, const ChipRow &row, ChipState &st,
                 std::vector<Event> &out)
{
    const long long addr = numberafter<long long>(line, " addr 0x", 16),
                    value = numberafter<long long>(line, " value 0x", 16);
    if (addr < 0 || value < 0)
        return;
    const auto a = static_cast<unsigned long long>(addr);
    for (const bool port : {true, false}) {
        const Uart &u = port ? row.port : row.marker;
        if (u.region && u.model &&
            line.find(std::string("name '") + u.region + "'") != std::string::npos && a >= u.base &&
            a < u.base + u.size)
            effect(u.model(port ? st.port : st.marker, static_cast<unsigned long>(a - u.base),
                           static_cast<unsigned long>(value), u),
                   row, port, out);
    }
}

// pl011_write: a write to the port's PL011, by its register's offset.
void pl011write(const std::string &line, const ChipRow &row, ChipState &st, std::vector<Event> &out)
{
    const long long addr = numberafter<long long>(line, "addr 0x", 16),
                    value = numberafter<long long>(line, "value 0x", 16);
    if (addr < 0 || value < 0)
        return;
    effect(row.port.model(st.port, static_cast<unsigned long>(addr),
                          static_cast<unsigned long>(value), row.port),
           row, true, out);
}

// serial_update_parameters: QEMU's 16550 reports baudrate = its base /
// divisor. A format of 5 data bits and odd parity at a step's speed is
// the marker's; any other is the port's, where the port is a 16550.
void serialupdate(const std::string &line, const ChipRow &row, ChipState &, std::vector<Event> &out)
{
    const Format f = {numberafter<long>(line, "baudrate=", 10), charafter(line, "parity='"),
                      static_cast<int>(numberafter<long>(line, "data=", 10)),
                      static_cast<int>(numberafter<long>(line, "stop=", 10))};
    if (f.baud < 0 || f.data < 0 || f.stop < 0)
        return;
    const bool marker = f.data == 5 && f.parity == 'O';
    const int step = marker ? markat(row, told(f.baud, row.marker)) : -2;
    if (step >= 0) {
        out.push_back(mark(step));
    } else if (row.port.uart16550 && !marker) {
        Format port = f;
        port.baud = told(f.baud, row.port);
        out.push_back(programming(port));
    }
}

// The FTDI model's requests: the speed, and the data format.
void ftdibaud(const std::string &line, const ChipRow &, ChipState &st, std::vector<Event> &out)
{
    Format &f = st.ftdi;
    f.baud = numberafter<long>(line, "baud rate ", 10);
    out.push_back(programming(f));
}

void ftdidata(const std::string &line, const ChipRow &, ChipState &st, std::vector<Event> &out)
{
    Format &f = st.ftdi;
    f.parity = charafter(line, "parity ");
    f.data = static_cast<int>(numberafter<long>(line, "data bits ", 10));
    f.stop = static_cast<int>(numberafter<long>(line, "stop bits ", 10));
    out.push_back(programming(f));
}

// exynos_uart_update_params, which names the UART (the port's and the
// marker's number in their rows) and traces its speed at traced / told of
// the speed asked for; a marker's speed need only be near a step's.
void exynosupdate(const std::string &line, const ChipRow &row, ChipState &, std::vector<Event> &out)
{
    const long uart = numberafter<long>(line, " UART", 10),
               speed = numberafter<long>(line, "speed: ", 10);
    const double asked = static_cast<double>(speed) * static_cast<double>(row.port.told) /
                         static_cast<double>(row.port.traced);
    const Format f = {standard(asked), charafter(line, "parity: "),
                      static_cast<int>(numberafter<long>(line, "data bits: ", 10)),
                      static_cast<int>(numberafter<long>(line, "stop bits: ", 10))};
    if (speed <= 0 || f.data < 0 || f.stop < 0)
        return;
    if (uart == static_cast<long>(row.port.base))
        out.push_back(programming(f));
    else if (uart == static_cast<long>(row.marker.base))
        for (int step = 1; step < marks; step++)
            if (std::abs(asked / static_cast<double>(row.marks[step]) - 1) < 0.05)
                out.push_back(mark(step));
}

// One usbmon text line: "URB TIME S|C|E TYPE:BUS:DEV:EP ...", or a mark
// "mark N" the guest put among them. The host's requests to the device
// are submissions: SET_LINE_CODING is class request 0x20 to the interface
// (setup "s 21 20 ..."), its 7 data bytes the rate (32 bits,
// little-endian), the stop bits (0: 1, 2: 2), the parity (0 to 4: none,
// odd, even, mark, space) and the data bits; bulk-out submissions carry
// the bytes sent.
void usbmonline(const std::string &line, const ChipRow &, ChipState &, std::vector<Event> &out)
{
    if (line.compare(0, 5, "mark ") == 0) {
        out.push_back(mark(static_cast<int>(strtol(line.c_str() + 5, nullptr, 10))));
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
        out.push_back(programming(f));
    } else if (addr.compare(0, 3, "Bo:") == 0) {
        const std::string bytes = usbdata(line);
        if (!bytes.empty())
            out.push_back(sending(bytes));
    }
}

} // namespace vmtrace::chips
