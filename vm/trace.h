// SPDX-License-Identifier: MIT
// What the emulated chip was programmed to, read from what QEMU traced of
// it (16550, FTDI, PL011) or from the USB bus as usbmon showed it (CDC-ACM),
// split into the steps of a guest run by the marks between them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vmtrace {

struct format {
    long baud = 0;
    char parity = '?';
    int data = 0, stop = 0;
};

bool operator==(const format &a, const format &b);
std::ostream &operator<<(std::ostream &os, const format &f);

// One event of a run: a mark between steps (step >= 0), the port under test
// programmed to a format (programmed), or bytes it sent (sent not empty).
struct event {
    int step = -1;
    bool programmed = false;
    format chip;
    std::string sent;
};

// The marker UART's speed in bits per second at the mark of each step,
// from step 0; with 5 data bits and odd parity, a format the port under
// test never takes. The guest is told each as its speed code.
constexpr long markspeeds[] = {50, 75, 110, 150, 200, 300, 600, 1200, 1800, 2400, 4800};
constexpr int marks = sizeof markspeeds / sizeof markspeeds[0];

// How a chip's trace reads.
enum class chip {
    uart16550, // serial_update_parameters, the PC's 1.8432 MHz clock
    virt16550, // the same event from RISC-V virt's 16550, whose clock QEMU
               // takes as 399193 baud at divisor 1 while the guest programs
               // it for 230400
    ftdi,      // usb_serial_set_baud and usb_serial_set_data
    pl011,     // pl011_write to IBRD, FBRD and LCR_H, 24 MHz clock
    usbmon,    // usbmon text lines: SET_LINE_CODING and bulk-out data
    none,      // nothing to see
};

// The events of one run's trace. Marks are the marker UART's formats (5
// data bits, odd parity, one speed a step) in the QEMU trace, or the lines
// "mark N" in the usbmon text.
std::vector<event> parse(const std::string &trace, chip kind);

// The chip's format at the mark of step: the last programming before it.
bool formatat(const std::vector<event> &events, int step, format &out);

// How often the port was programmed between the marks of two steps; -1
// when a mark is missing.
int programmed(const std::vector<event> &events, int from, int to);

// The bytes seen leaving between the marks of two steps (usbmon only).
std::string sent(const std::vector<event> &events, int from, int to);

} // namespace vmtrace
