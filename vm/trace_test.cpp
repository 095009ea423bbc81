// SPDX-License-Identifier: MIT
// The chip-trace decoders on excerpts of traces recorded from the guests:
// the marks between the steps, the away format (19200 7E2) the guest set
// before ser, and the format ser left (9600 8N1), through the states the
// drivers pass on the way.
#include "trace.h"

#include <kit/check.h>

#include <gtest/gtest.h>

namespace {

using kit::operator<<; // NOLINT(misc-unused-using-decls): a case prints as its name
using vmtrace::Chip;
using vmtrace::Format;

// The marker UART at the speeds of steps 1, 2 and 3, and a state it
// passes through while its divisor is written (73 baud), which is no mark.
#define MARK1 "serial_update_parameters baudrate=75 parity='O' data=5 stop=1\n"
#define MARK1B "serial_update_parameters baudrate=73 parity='O' data=5 stop=1\n"
#define MARK2 "serial_update_parameters baudrate=110 parity='O' data=5 stop=1\n"
#define MARK3 "serial_update_parameters baudrate=150 parity='O' data=5 stop=1\n"

// The Raspberry Pi's mini UART, written as an 8250 (registers 4 bytes
// apart from 0x3f215040): the divisor through IO and IER while LCR has
// DLAB set, 50 MHz over divisor + 1. As the marker: 4800 (divisor 10417)
// for step 1, 38400 (1302) for step 2, 230400 (217) for step 3.
#define AUX(reg, value)                                                                            \
    "memory_region_ops_write cpu 0 mr 0x7fd0e4d75b40 addr 0x3f2150" reg " value 0x" value          \
    " size 4 name 'bcm2835-aux'\n"
#define AUXMARK(low, high) AUX("4c", "92") AUX("40", low) AUX("44", high) AUX("4c", "12")

#define EXYNOS(uart, speed, parity, data, stop)                                                    \
    "exynos_uart_update_params UART" uart ": speed: " speed ", parity: " parity                    \
    ", data bits: " data ", stop bits: " stop " wordtime: 520833ns\n"

// A ZCU102 Cadence UART's register, the marker at 0xff000000, the port
// at 0xff010000.
#define CADENCE(addr, value)                                                                       \
    "memory_region_ops_write cpu 0 mr 0x55d0e4d75b40 addr 0xff0" addr " value 0x" value            \
    " size 4 name 'uart'\n"

// A HiFive Unleashed SiFive UART's register, the marker at 0x10010000,
// the port at 0x10011000.
#define SIFIVE(addr, value)                                                                        \
    "memory_region_ops_write cpu 1 mr 0x5625ca718360 addr 0x1001" addr " value 0x" value           \
    " size 4 name 'riscv.sifive.uart'\n"

// The Raspberry Pi's PL011 at 0x3f201000, the marker for the mini UART:
// 4800 (IBRD 625), 38400 (78, FBRD 8) and 230400 (13, 1) for steps 1, 2
// and 3, LCR_H 0x12 5O1.
#define RPIPL011(reg, value)                                                                       \
    "memory_region_ops_write cpu 0 mr 0x7fd0e4d75a00 addr 0x3f2010" reg " value 0x" value          \
    " size 2 name 'pl011'\n"
#define PLMARK(ibrd, fbrd) RPIPL011("28", fbrd) RPIPL011("24", ibrd) RPIPL011("2c", "12")

// The mini UART as the port: at 38400 7N1 (divisor 1302) before ser, the
// line's settings written again at the last close (LCR 0, as the model
// reads it), 8 bits, then 9600 (5208) and the carriage return; the
// divisor's low bytes go out as stray bytes.
const char *const minitrace =
    PLMARK("271", "0") AUX("4c", "92") AUX("40", "16") AUX("44", "05") AUX("4c", "12")
        PLMARK("4e", "8") AUX("4c", "00") AUX("4c", "03") AUX("4c", "93") AUX("40", "58")
            AUX("44", "14") AUX("4c", "13") AUX("40", "0d") AUX("4c", "00") PLMARK("d", "1");

const struct RecordedCase {
    const char *name;
    const char *trace;
    const char *sent; // bytes seen leaving between marks 2 and 3
    Chip kind;
    int programmedbyser;              // events between marks 2 and 3
    Format away = {19200, 'E', 7, 2}; // as the chip takes it
} recordings[] = {
    {"uart16550",
     MARK1 "serial_update_parameters baudrate=9600 parity='E' data=7 stop=2\n"
           "serial_update_parameters baudrate=19200 parity='E' data=7 stop=2\n" MARK1B MARK2
           "serial_update_parameters baudrate=19200 parity='N' data=8 stop=1\n"
           "serial_update_parameters baudrate=9600 parity='N' data=8 stop=1\n" MARK3,
     "", Chip::uart16550, 2},
    // RISC-V virt: QEMU's base is 399193, so 19200 traces as 33266 and
    // 9600 as 16633.
    {"virt16550",
     MARK1 "serial_update_parameters baudrate=16633 parity='E' data=7 stop=2\n"
           "serial_update_parameters baudrate=33266 parity='E' data=7 stop=2\n" MARK1B MARK2
           "serial_update_parameters baudrate=33266 parity='N' data=8 stop=1\n"
           "serial_update_parameters baudrate=16633 parity='N' data=8 stop=1\n" MARK3,
     "", Chip::virt16550, 2},
    {"ftdi",
     MARK1 "usb_serial_set_data dev 0:1 parity E, data bits 7, stop bits 2\n"
           "usb_serial_set_baud dev 0:1 baud rate 19200\n"
           "usb_serial_set_flow_control dev 0:1 flow control 1\n" MARK2
           "usb_serial_set_data dev 0:1 parity N, data bits 8, stop bits 1\n"
           "usb_serial_set_baud dev 0:1 baud rate 9600\n"
           "usb_serial_set_flow_control dev 0:1 flow control 1\n" MARK3,
     "", Chip::ftdi, 2},
    // PL011 on a 24 MHz clock: IBRD 78, FBRD 8 is 19200; IBRD 156, FBRD 16
    // is 9600; LCR_H 0x5e is 7E2 with the FIFO on, 0x70 8N1.
    {"pl011",
     MARK1 "pl011_write addr 0x00000028 value 0x00000008\n"
           "pl011_write addr 0x00000024 value 0x0000004e\n"
           "pl011_write addr 0x0000002c value 0x0000005e\n"
           "pl011_write addr 0x00000030 value 0x0000cf01\n" MARK2
           "pl011_write addr 0x00000028 value 0x00000010\n"
           "pl011_write addr 0x00000024 value 0x0000009c\n"
           "pl011_write addr 0x0000002c value 0x00000070\n" MARK3,
     "", Chip::pl011, 3},
    // The Allwinner H3: QEMU's 115200 over the divisor for a 24 MHz clock,
    // whole: 19200 (divisor 78) traces as 1476, 9600 (156) as 738, the
    // marks of steps 1, 2 and 3 (75, 110 and 150 baud) as 5, 8 and 11.
    {"dw8250",
     "serial_update_parameters baudrate=5 parity='O' data=5 stop=1\n"
     "serial_update_parameters baudrate=738 parity='E' data=7 stop=2\n"
     "serial_update_parameters baudrate=1476 parity='E' data=7 stop=2\n"
     "serial_update_parameters baudrate=8 parity='O' data=5 stop=1\n"
     "serial_update_parameters baudrate=1476 parity='N' data=8 stop=1\n"
     "serial_update_parameters baudrate=738 parity='N' data=8 stop=1\n"
     "serial_update_parameters baudrate=11 parity='O' data=5 stop=1\n",
     "", Chip::dw8250, 2},
    // The Exynos4210: each UART named, every speed traced doubled, the
    // divisor's fraction written last; UART 2 the marker at 200, 300 and
    // 600 baud for steps 1, 2 and 3, UART 1 the console.
    {"exynos",
     EXYNOS("2", "400", "E", "5", "1") EXYNOS("1", "250000", "N", "8", "1")
         EXYNOS("0", "19200", "E", "7", "2") EXYNOS("0", "38338", "E", "7", "2")
             EXYNOS("0", "38400", "E", "7", "2") EXYNOS("2", "600", "E", "5", "1")
                 EXYNOS("0", "38400", "N", "8", "1") EXYNOS("0", "19215", "N", "8", "1")
                     EXYNOS("0", "19200", "N", "8", "1") EXYNOS("2", "1200", "E", "5", "1"),
     "", Chip::exynos, 3},
    // Cadence, 50 MHz: the speed is the clock over the baud generator times
    // the divider plus 1 (434 and 5 is 19200, 868 and 5 is 9600); mode
    // 0x84 is 7E2, 0x20 8N1. The marker at 4800 (2083 and 4), 38400 (217
    // and 5) and 230400 (31 and 6) for steps 1, 2 and 3.
    {"cadence",
     CADENCE("00004", "8") CADENCE("00018", "823") CADENCE("00034", "4") CADENCE("10004", "20")
         CADENCE("10018", "1b2") CADENCE("10034", "5") CADENCE("10004", "84") CADENCE("00018", "d9")
             CADENCE("00034", "5") CADENCE("10004", "20") CADENCE("10018", "364") CADENCE(
                 "10034", "5") CADENCE("10004", "20") CADENCE("00018", "1f") CADENCE("00034", "6"),
     "", Chip::cadence, 4},
    // SiFive at 66.67 MHz over div + 1: 3472 is 19200, 6944 9600; txctrl
    // bit 1 two stop bits. The chip has no parity and 8 data bits only:
    // the away format is 8N2 on it. The marker at 4800, 38400 and 230400.
    {"sifive",
     SIFIVE("0018", "3640") SIFIVE("1008", "10003") SIFIVE("1018", "d90") SIFIVE("0018", "6c8")
         SIFIVE("1008", "10001") SIFIVE("1018", "1b20") SIFIVE("0018", "121"),
     "",
     Chip::sifive,
     2,
     {19200, 'N', 8, 2}},
    // The Raspberry Pi's PL011 on a 48 MHz clock: IBRD 156, FBRD 16 is
    // 19200; IBRD 312, FBRD 32 is 9600. The mini UART's own output (the
    // console) and its divisor writes at 9600 are no marks.
    {"rpi3pl011",
     AUXMARK("b1", "28") AUX("40", "40") AUX("4c", "92") AUX("40", "58") AUX("44", "14")
         AUX("4c", "12") "pl011_write addr 0x00000028 value 0x00000010\n"
                         "pl011_write addr 0x00000024 value 0x0000009c\n"
                         "pl011_write addr 0x0000002c value 0x0000005e\n" AUXMARK(
                             "16", "05") "pl011_write addr 0x00000028 value 0x00000020\n"
                                         "pl011_write addr 0x00000024 value 0x00000138\n"
                                         "pl011_write addr 0x0000002c value 0x00000070\n" AUXMARK(
                                             "d9", "00"),
     "", Chip::rpi3pl011, 3},
    {"rpi3mini", minitrace, "\r", Chip::rpi3mini, 2, {38400, 'N', 7, 1}},
    // usbmon: SET_LINE_CODING (class request 0x20) with the rate, stop
    // bits, parity and data bits; the modem-line requests (0x22), the
    // interrupt and bulk-in traffic and completions are no programming.
    {"usbmon",
     "mark 1\n"
     "ffff8880061c8a80 3596648 S Co:1:002:0 s 21 22 0003 0000 0000 0\n"
     "ffff8880061c8a80 3598497 S Co:1:002:0 s 21 20 0000 0000 0007 7 = 004b0000 020207\n"
     "ffff8880061c8a80 3598968 C Co:1:002:0 0 7 >\n"
     "mark 2\n"
     "ffff888006828a80 3769539 S Ii:1:002:5 -115:256 10 <\n"
     "ffff8880061c8a80 3773029 S Co:1:002:0 s 21 22 0003 0000 0000 0\n"
     "ffff8880061c8a80 3774534 S Co:1:002:0 s 21 20 0000 0000 0007 7 = 80250000 000008\n"
     "ffff8880061c8a80 3779111 C Co:1:002:0 0 7 >\n"
     "ffff8880063786c0 3779992 S Bo:1:002:2 -115 1 = 0d\n"
     "ffff8880063786c0 3780191 C Bo:1:002:2 0 1 >\n"
     "ffff888006828c00 3780500 C Bi:1:002:1 0 4 = 4f4b0d0a\n"
     "ffff8880061c8a80 4283823 S Co:1:002:0 s 21 22 0000 0000 0000 0\n"
     "mark 3\n",
     "\r", Chip::usbmon, 1},
};

class Recorded : public testing::TestWithParam<RecordedCase> {};

TEST_P(Recorded, GivesTheFormatAtEachMark)
{
    const RecordedCase &r = GetParam();
    const auto events = vmtrace::parse(r.trace, r.kind);
    Format f;
    ASSERT_TRUE(vmtrace::formatat(events, 2, f)) << "no format before mark 2";
    EXPECT_EQ(f, r.away) << "the away format";
    ASSERT_TRUE(vmtrace::formatat(events, 3, f)) << "no format before mark 3";
    EXPECT_EQ(f, (Format{9600, 'N', 8, 1})) << "the format ser left";
    EXPECT_EQ(vmtrace::programmed(events, 2, 3), r.programmedbyser);
    EXPECT_EQ(vmtrace::sent(events, 2, 3), r.sent);
    EXPECT_FALSE(vmtrace::formatat(events, 1, f)) << "a format before anything was programmed";
}

INSTANTIATE_TEST_SUITE_P(Chips, Recorded, testing::ValuesIn(recordings), kit::CaseName());

// The mini UART's far end as the chip would have seen it: the model's
// divisor bytes left out when the wire holds what the trace shows, the
// wire as it is when it does not.
TEST(Trace, MiniUartStrayBytes)
{
    const auto events = vmtrace::parse(minitrace, Chip::rpi3mini);
    EXPECT_EQ(vmtrace::chipbytes(events, "\x16\x58\r"), "\r");
    EXPECT_EQ(vmtrace::chipbytes(events, "\x58\r"), "\x58\r");
}

// A mark that never came leaves the steps after it unknown, and the
// marker's own formats are never taken for the port's.
TEST(Trace, MissingMarksAndMarkerFormats)
{
    const auto events = vmtrace::parse(MARK1 MARK1B MARK3, Chip::uart16550);
    Format f;
    EXPECT_FALSE(vmtrace::formatat(events, 3, f));
    EXPECT_EQ(vmtrace::programmed(events, 1, 3), -1);
    EXPECT_EQ(vmtrace::programmed(events, 1, 1), 0);
    EXPECT_TRUE(vmtrace::parse(MARK1, Chip::none).empty());
}

} // namespace
