// SPDX-License-Identifier: MIT
// The chips' decoders, for trace.cpp's table of chips: how a chip's trace
// lines and register writes give the events of a run (trace.h).
#pragma once

#include "trace.h"

#include <string>
#include <vector>

namespace vmtrace::chips {

// What a decoder keeps of a UART's registers between trace lines.
struct UartState {
    unsigned long regs[16] = {};
    unsigned long divisor = 0; // the mini UART's, written through IO and IER
};

// What the decoders keep between trace lines: the port's UART and the
// marker's, and the FTDI model's format, which comes in two requests.
struct ChipState {
    UartState port, marker;
    Format ftdi;
};

// What one register write did: the format the registers now give, when
// it changed (programmed) and when the chip takes it at once (latched: a
// marker's speed is read only then); a byte put on the wire (sent), or one
// the emulated chip put there that the real one would not (stray).
struct Effect {
    bool programmed = false, latched = false;
    Format format;
    std::string sent, stray;
};

struct Uart;
using Model = Effect (*)(UartState &st, unsigned long offset, unsigned long value, const Uart &u);

// One UART of a board as its trace shows it.
struct Uart {
    // Where its registers are: the memory region's name QEMU traces and
    // their addresses in it (the Exynos: the UART's number, in base).
    const char *region = nullptr;
    unsigned long long base = 0, size = 0;
    double clock = 0; // its clock in Hz, as the guest was told it
    Model model = nullptr;
    // A speed as QEMU traces it and as the guest asked for it, at divisor
    // 1 of a 16550 whose clock QEMU takes otherwise than the guest does (or
    // their ratio at every speed: the Exynos'); the same where both agree.
    long traced = 115200, told = 115200;
    bool coarse = false;    // QEMU's traced speeds too coarse to give the divisor back
    bool uart16550 = false; // a 16550, which serial_update_parameters shows
};

struct ChipRow;
using Decode = void (*)(const std::string &line, const ChipRow &row, ChipState &st,
                        std::vector<Event> &out);

// A chip's trace: the marker's speed at each step, the port's UART and
// the marker's, and the trace events that show them with their decoders.
struct ChipRow {
    Chip chip;
    const long *marks;
    Uart port, marker;
    struct {
        const char *event;
        Decode decode;
    } readers[3];
};

// The events of a run, by what they are.
Event mark(int step);
Event programming(const Format &f);
Event sending(const std::string &bytes);
Event straying(const std::string &bytes);

// The register models: what a write of value at offset does to a UART.
Effect pl011regs(UartState &st, unsigned long offset, unsigned long value, const Uart &u);
Effect auxregs(UartState &st, unsigned long offset, unsigned long value, const Uart &u);
Effect cadenceregs(UartState &st, unsigned long offset, unsigned long value, const Uart &u);
Effect sifiveregs(UartState &st, unsigned long offset, unsigned long value, const Uart &u);

// The decoders of the trace events, each of one line.
void memorywrite(const std::string &line, const ChipRow &row, ChipState &st,
                 std::vector<Event> &out);
void pl011write(const std::string &line, const ChipRow &row, ChipState &st,
                std::vector<Event> &out);
void serialupdate(const std::string &line, const ChipRow &row, ChipState &st,
                  std::vector<Event> &out);
void ftdibaud(const std::string &line, const ChipRow &row, ChipState &st, std::vector<Event> &out);
void ftdidata(const std::string &line, const ChipRow &row, ChipState &st, std::vector<Event> &out);
void exynosupdate(const std::string &line, const ChipRow &row, ChipState &st,
                  std::vector<Event> &out);
void usbmonline(const std::string &line, const ChipRow &row, ChipState &st,
                std::vector<Event> &out);

} // namespace vmtrace::chips
