// SPDX-License-Identifier: MIT
// What the emulated chip was programmed to, read from what QEMU traced of
// it (16550, FTDI, PL011) or from the USB bus as usbmon showed it (CDC-ACM),
// split into the steps of a guest run by the marks between them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vmtrace {

struct Format {
    long baud = 0;
    char parity = '?';
    int data = 0, stop = 0;
};

bool operator==(const Format &a, const Format &b);
std::ostream &operator<<(std::ostream &os, const Format &f);

// One event of a run: a mark between steps (step >= 0), the port under test
// programmed to a format (programmed), or bytes it sent (sent not empty),
// or bytes an emulated chip put on the wire that the real one would not
// (stray: the mini UART model's divisor writes).
struct Event {
    int step = -1;
    bool programmed = false;
    Format chip;
    std::string sent;
    std::string stray;
};

// The marker UART's speed in bits per second at the mark of each step,
// from step 0; with 5 data bits and odd parity, a format the port under
// test never takes. The guest is told each as its speed code.
constexpr long markspeeds[] = {50, 75, 110, 150, 200, 300, 600, 1200, 1800, 2400, 4800};
constexpr int marks = sizeof markspeeds / sizeof markspeeds[0];

// The same for a marker that cannot go as slow (the Raspberry Pi's mini
// UART, SiFive's, Cadence's: their divisors end near 1000 baud) or is
// another kind of chip than a 16550: 9600 and 19200 left out.
constexpr long fastmarkspeeds[marks] = {1800,   4800,   38400,   230400, 460800, 500000,
                                        576000, 921600, 1000000, 2400,   115200};

// For the Exynos4210's UARTs, whose QEMU model reaches neither the slowest
// nor the fastest of those (150 baud traces as 829, 115200 as 125000, 38400
// as 39473; the marker need only be told apart). Step 0's is never sought.
constexpr long exynosmarkspeeds[marks] = {150,  200,  300,   600,   1200,  1800,
                                          2400, 4800, 38400, 57600, 230400};

// How a chip's trace reads. Each has its row in trace.cpp's table: its
// UARTs' addresses, clocks and register models, and the trace events that
// show them.
enum class Chip {
    uart16550, // serial_update_parameters of a 16550 on the PC's clock
    virt16550, // the same event from RISC-V virt's 16550, whose clock QEMU
               // takes otherwise than the guest was told
    ftdi,      // usb_serial_set_baud and usb_serial_set_data
    pl011,     // pl011_write to IBRD, FBRD and LCR_H
    usbmon,    // usbmon text lines: SET_LINE_CODING and bulk-out data
    rpi3pl011, // pl011_write as for pl011, at the Raspberry Pi's clock; the
               // marks from the mini UART's registers
    dw8250,    // serial_update_parameters from the Allwinner H3's UARTs,
               // whose clock QEMU takes otherwise than the guest was told
    rpi3mini,  // the Raspberry Pi's mini UART (8250_bcm2835aux): writes to
               // its registers (memory_region_ops_write), the divisor
               // through IO and IER while LCR's DLAB is set; 7 or 8 data
               // bits, no parity, 1 stop bit; the marks from the PL011
    exynos,    // exynos_uart_update_params, which names the UART; QEMU
               // reports twice the speed
    cadence,   // the ZCU102's Cadence UARTs (xuartps): writes to their mode,
               // baud generator and divider registers (memory_region_ops_write)
    sifive,    // the HiFive Unleashed's SiFive UARTs: writes to their txctrl
               // and div registers (memory_region_ops_write); 8 data bits,
               // no parity, 1 or 2 stop bits
    none,      // nothing to see
};

// The events of one run's trace. Marks are the marker UART's formats (5
// data bits, odd parity, one speed a step) in the QEMU trace, or the lines
// "mark N" in the usbmon text.
std::vector<Event> parse(const std::string &trace, Chip kind);

// The speed a target's marker takes at the mark of step.
long markspeed(Chip kind, int step);

// The far end's bytes as the real chip would have sent them: wire, with
// the stray bytes the emulated chip sent left out, when wire is what the
// trace shows went out (else wire as it is).
std::string chipbytes(const std::vector<Event> &events, const std::string &wire);

// The chip's format at the mark of step: the last programming before it.
bool formatat(const std::vector<Event> &events, int step, Format &out);

// How often the port was programmed between the marks of two steps; -1
// when a mark is missing.
int programmed(const std::vector<Event> &events, int from, int to);

// The bytes seen leaving between the marks of two steps (usbmon only).
std::string sent(const std::vector<Event> &events, int from, int to);

} // namespace vmtrace
