// SPDX-License-Identifier: MIT
// The decoders of the chips' traces: a table of chips, each with its
// UARTs' registers, addresses and clocks and the trace events that show
// them, read by a decoder for each kind of event.
#include "trace.h"

#include "chips.h"

namespace vmtrace {

bool operator==(const Format &a, const Format &b)
{
    return a.baud == b.baud && a.parity == b.parity && a.data == b.data && a.stop == b.stop;
}

std::ostream &operator<<(std::ostream &os, const Format &f)
{
    return os << f.baud << " baud " << f.data << f.parity << f.stop;
}

using namespace chips;

namespace {

// ---------------------------------------------------------------- the table

// The UARTs the rows share: a 16550 on the PC's clock (the marker on most
// boards), a PL011 and the Raspberry Pi's mini UART.
constexpr Uart pc16550 = {.uart16550 = true};
constexpr Uart pl011at(double clock)
{
    return {.clock = clock, .model = pl011regs};
}
constexpr Uart rpi3aux = {
    .region = "bcm2835-aux", .base = 0x3f215040, .size = 0x30, .clock = 50e6, .model = auxregs};

constexpr auto events16550 = "serial_update_parameters ";
constexpr auto eventwrite = "memory_region_ops_write ";

// Each chip: the marker's speeds, the port's UART and the marker's, and
// the trace events that show them.
constexpr ChipRow chips[] = {
    {Chip::uart16550, markspeeds, pc16550, pc16550, {{events16550, serialupdate}}},
    // QEMU takes the clock as 399193 baud at divisor 1 while the guest
    // programs it for 230400; the marker is a PCI 16550.
    {Chip::virt16550,
     markspeeds,
     {.traced = 399193, .told = 230400, .uart16550 = true},
     pc16550,
     {{events16550, serialupdate}}},
    {Chip::ftdi,
     markspeeds,
     {},
     pc16550,
     {{events16550, serialupdate},
      {"usb_serial_set_baud ", ftdibaud},
      {"usb_serial_set_data ", ftdidata}}},
    // The virt board's UART clock is 24 MHz; the marker a PCI 16550.
    {Chip::pl011,
     markspeeds,
     pl011at(24e6),
     pc16550,
     {{events16550, serialupdate}, {"pl011_write ", pl011write}}},
    {Chip::usbmon, markspeeds, {}, {}, {{"", usbmonline}}},
    // The Raspberry Pi's PL011 at 48 MHz, the mini UART the marker.
    {Chip::rpi3pl011,
     fastmarkspeeds,
     pl011at(48e6),
     rpi3aux,
     {{"pl011_write ", pl011write}, {eventwrite, memorywrite}}},
    // The H3's UARTs, the marker one of them: QEMU's base is 115200 where
    // the guest programs a 24 MHz clock (1500000 at divisor 1).
    {Chip::dw8250,
     markspeeds,
     {.traced = 115200, .told = 1500000, .coarse = true, .uart16550 = true},
     {.traced = 115200, .told = 1500000, .coarse = true, .uart16550 = true},
     {{events16550, serialupdate}}},
    // The mini UART (the clock as the guest was told it is 400 MHz, of
    // which it counts 50 MHz), the PL011 the marker.
    {Chip::rpi3mini,
     fastmarkspeeds,
     rpi3aux,
     {.region = "pl011", .base = 0x3f201000, .size = 0x30, .clock = 48e6, .model = pl011regs},
     {{eventwrite, memorywrite}}},
    // UART 0 the port, UART 2 the marker; QEMU reports twice the speed.
    {Chip::exynos,
     exynosmarkspeeds,
     {.base = 0, .traced = 2, .told = 1},
     {.base = 2, .traced = 2, .told = 1},
     {{"exynos_uart_update_params UART", exynosupdate}}},
    // The ZCU102's Cadence UARTs on a 50 MHz clock.
    {Chip::cadence,
     fastmarkspeeds,
     {.region = "uart", .base = 0xff010000, .size = 0x1000, .clock = 50e6, .model = cadenceregs},
     {.region = "uart", .base = 0xff000000, .size = 0x1000, .clock = 50e6, .model = cadenceregs},
     {{eventwrite, memorywrite}}},
    // The HiFive Unleashed's SiFive UARTs; the guest's clock is 66.67 MHz
    // (the divisor 6944 for 9600 shows it).
    {Chip::sifive,
     fastmarkspeeds,
     {.region = "riscv.sifive.uart",
      .base = 0x10011000,
      .size = 0x1000,
      .clock = 200e6 / 3,
      .model = sifiveregs},
     {.region = "riscv.sifive.uart",
      .base = 0x10010000,
      .size = 0x1000,
      .clock = 200e6 / 3,
      .model = sifiveregs},
     {{eventwrite, memorywrite}}},
    {Chip::none, markspeeds, {}, {}, {}},
};

const ChipRow &chiprow(Chip kind)
{
    for (const ChipRow &row : chips)
        if (row.chip == kind)
            return row;
    return chips[sizeof chips / sizeof chips[0] - 1];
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
    const ChipRow &row = chiprow(kind);
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        std::string line = trace.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        for (const auto &reader : row.readers)
            if (reader.decode && line.find(reader.event) != std::string::npos) {
                reader.decode(line, row, st, out);
                break;
            }
    }
    return out;
}

long markspeed(Chip kind, int step)
{
    if (step < 0 || step >= marks)
        return -1;
    return chiprow(kind).marks[step];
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
