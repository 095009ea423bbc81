// SPDX-License-Identifier: MIT
// The checks of a guest's steps: the tool, the library, bad input and
// output held back on a UART, and the same steps on a terminal that keeps
// no line settings (the SCLP's). Each reads the run it is given, and names
// the step whose bytes and formats it reads.
#include "harness.h"

#include <kit/check.h>
#include <kit/kit.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <termios.h>

namespace vmharness {

namespace {

using vmguest::Fields;
using vmguest::hex;
using vmguest::number;

class Check : public testing::Test {
  public:
    Check(const Result &run, CheckFunction check) : run_(run), check_(check) {}

  protected:
    void SetUp() override
    {
        ASSERT_EQ(run_.guest.error, "");
        ASSERT_TRUE(run_.guest.guesterrors.empty()) << run_.guest.guesterrors.front();
        ASSERT_TRUE(run_.guest.ended) << "the guest did not finish its steps; its console:\n"
                                      << run_.guest.console;
    }
    void TestBody() override { check_(run_); }

  private:
    Result run_;
    CheckFunction check_;
};

const Fields &report(const Result &r, const std::string &key)
{
    static const Fields none;
    const auto it = r.guest.reports.find(key);
    return it == r.guest.reports.end() ? none : it->second;
}

// The settings a guest reported, as a record the kit describes: the flag
// words with the speed codes in c_cflag, the line discipline and the
// control characters, in Linux's common encoding (vmprobe translates its
// architecture's own), which is the host's. A setting the guest could not
// translate is a failure.
termios settings(const Fields &rep)
{
    termios t{};
    const auto flags = [&rep](const char *key) {
        return static_cast<tcflag_t>(strtoul(vmguest::get(rep, key).c_str(), nullptr, 8));
    };
    t.c_iflag = flags("iflag");
    t.c_oflag = flags("oflag");
    t.c_cflag = flags("cflag");
    t.c_lflag = flags("lflag");
    t.c_line = static_cast<cc_t>(number(rep, "line"));
    const std::string cc = vmguest::unhex(vmguest::get(rep, "cc"));
    for (size_t i = 0; i < cc.size() && i < NCCS; i++)
        t.c_cc[i] = static_cast<cc_t>(cc[i]);
    EXPECT_EQ(vmguest::get(rep, "untranslated"), "0,0,0,0,0")
        << "bits of c_iflag, c_oflag, c_cflag, c_lflag and the speed codes the guest has no "
           "common name for";
    return t;
}

// How many bytes the driver sent during a step: its own transmit count
// between the reports from and to around it, or for a driver that counts
// none, the bytes on the bus between the step's marks.
long sent(const Result &r, Step step, const char *from, const char *to)
{
    if (!r.target.board.counts)
        return static_cast<long>(
            vmtrace::sent(r.guest.events, markof(step), markafter(step)).size());
    return number(report(r, std::string(to) + " icount"), "tx") -
           number(report(r, std::string(from) + " icount"), "tx");
}

// What the driver sent for the tool and for the library.
long toolsent(const Result &r)
{
    return sent(r, Step::tool, "away", "aftertool");
}

long libsent(const Result &r)
{
    return sent(r, Step::lib, "aftertool", "afterlib");
}

// The far end's bytes split between the programs by what the driver sent:
// the tool's first, then the library's.
std::string toolshare(const Result &r)
{
    const long tool = toolsent(r);
    return r.guest.capture.substr(0, tool > 0 ? static_cast<size_t>(tool) : 0);
}

std::string libshare(const Result &r)
{
    const long tool = toolsent(r), lib = libsent(r);
    const size_t toolbytes = tool > 0 ? static_cast<size_t>(tool) : 0;
    return toolbytes < r.guest.capture.size()
               ? r.guest.capture.substr(toolbytes, lib > 0 ? static_cast<size_t>(lib) : 0)
               : "";
}

// A program's stream as the guest reported it in hex.
std::string text(const Fields &rep, const char *key)
{
    const auto it = rep.find(key);
    return it == rep.end() ? "(missing)" : vmguest::unhex(it->second);
}

// The chip's own format as its witness saw it at the mark before a
// program's step (7E2 at 19200, as the guest set the port) and at the mark
// after it (9600 8N1). A chip nobody can watch has only the settings read
// back.
void expectchipformats(const Result &r, Step step, const char *who)
{
    if (r.target.board.chip == Chip::none)
        return;
    Format chipformat;
    ASSERT_TRUE(vmtrace::formatat(r.guest.events, markof(step), chipformat))
        << "no chip format seen before " << who;
    EXPECT_EQ(chipformat, r.target.board.away) << "the chip before " << who;
    ASSERT_TRUE(vmtrace::formatat(r.guest.events, markafter(step), chipformat))
        << "no chip format seen after " << who;
    EXPECT_EQ(chipformat, (Format{9600, 'N', 8, 1})) << "the chip after " << who;
}

void checktool(const Result &r)
{
    ASSERT_FALSE(report(r, "away termios").empty()) << "no settings reported before ser";
    ASSERT_FALSE(report(r, "aftertool termios").empty()) << "no settings reported after ser";
    const termios before = settings(report(r, "away termios"));
    const termios after = settings(report(r, "aftertool termios"));
    const auto &run = report(r, "tool run");

    // The port really started away from the format.
    EXPECT_EQ(kit::formatwords(before), r.target.board.awaywords) << "the port before ser";
    if (r.target.board.cts) {
        EXPECT_NE(before.c_cflag & CRTSCTS, 0U) << "crtscts before ser";
    }

    EXPECT_EQ(number(run, "status"), 0);
    EXPECT_EQ(hex(text(run, "out")), "(none)") << "ser printed on standard output";
    EXPECT_EQ(text(run, "err"), "") << "ser printed on standard error";
    EXPECT_GE(number(run, "us"), 500000) << "ser did not wait half a second";

    EXPECT_EQ(kit::formatwords(after), "9600 8N1 clocal cread") << "the port after ser";
    EXPECT_TRUE(kit::onlyformatchanged(before, after));

    EXPECT_EQ(toolsent(r), 1) << "what the driver sent for ser";
    EXPECT_EQ(hex(toolshare(r)), "0d") << "what the far end received from ser";

    expectchipformats(r, Step::tool, "ser");
}

void checklibrary(const Result &r)
{
    const auto &lib = report(r, "lib result");
    ASSERT_FALSE(lib.empty()) << "vmlib reported nothing; the guest's console:\n"
                              << r.guest.console;
    EXPECT_EQ(number(lib, "init"), 1);
    EXPECT_EQ(number(lib, "write"), 1);
    EXPECT_EQ(number(lib, "read"), 1);
    EXPECT_EQ(number(lib, "baud"), 9600);
    EXPECT_EQ(vmguest::get(lib, "reply"), "OK");
    EXPECT_EQ(libsent(r), 3) << "what the driver sent for the library";
    EXPECT_EQ(hex(libshare(r)), "41 54 0d") << "what the far end received from the library";

    expectchipformats(r, Step::lib, "the library");
}

// All the far end may ever see: the tool's CR, the library's AT CR, the CR
// of the run with output stopped where the driver passed it on at once,
// and the CR of the run with output flowing.
std::string allbytes(const Result &r)
{
    return r.target.board.holds ? "0d 41 54 0d 0d" : "0d 41 54 0d 0d 0d";
}

void checkbadinput(const Result &r)
{
    const struct {
        const char *label, *line;
    } cases[] = {
        {"noarg", "***UNABLE TO OPEN PORT: no device given (usage: ser DEVICE)\n"},
        {"missing", "***UNABLE TO OPEN PORT: No such file or directory\n"},
        {"directory", "***UNABLE TO OPEN PORT: not a terminal device\n"},
        {"null", "***UNABLE TO OPEN PORT: not a terminal device\n"},
    };
    for (const auto &c : cases) {
        const auto &run = report(r, std::string(c.label) + " run");
        EXPECT_EQ(number(run, "status"), 1) << c.label;
        EXPECT_EQ(text(run, "err"), c.line) << c.label;
        EXPECT_EQ(text(run, "out"), "") << c.label;
    }
    if (r.target.board.chip != Chip::none) {
        EXPECT_EQ(vmtrace::programmed(r.guest.events, markof(Step::bad), markafter(Step::bad)), 0)
            << "the port was programmed during bad input";
    }
    EXPECT_EQ(sent(r, Step::bad, "afterlib", "afterbad"), 0)
        << "the port transmitted during bad input";
    EXPECT_EQ(hex(r.guest.capture), allbytes(r)) << "all that reached the far end";
    EXPECT_EQ(hex(r.guest.logfile), allbytes(r))
        << (r.target.board.chip == Chip::usbmon ? "the bytes on the USB bus"
                                                : "QEMU's own copy of what the port sent");
}

// Output stopped by another opener (as an XOFF received would). A driver
// that holds the byte back keeps it queued: ser discards it, says so and
// fails, and nothing leaves when output restarts. A driver that passes it
// on regardless (the USB ones: usb-serial, cdc-acm) has sent it: status 0.
void checkheldback(const Result &r)
{
    const bool holds = r.target.board.holds;
    const auto &held = report(r, "held run");
    if (holds) {
        EXPECT_EQ(number(held, "status"), 1) << "ser with output held back";
        EXPECT_EQ(text(held, "out"),
                  "***WRITE FAILED: output held back, carriage return discarded\n");
        EXPECT_EQ(sent(r, Step::held, "afterbad", "released"), 0)
            << "the byte left after output restarted";
    } else {
        EXPECT_EQ(number(held, "status"), 0) << "ser on a driver that sent the byte anyway";
        EXPECT_EQ(text(held, "out"), "");
        EXPECT_EQ(sent(r, Step::held, "afterbad", "released"), 1)
            << "what the driver sent, output stopped";
    }
    EXPECT_EQ(text(held, "err"), "");
    EXPECT_GE(number(held, "us"), 500000) << "ser did not wait half a second";
    // Waiting for the held byte would never end: output restarts only after
    // ser. A second on an idle machine; TCG guests side by side on a busy
    // one have taken 1.2 s.
    EXPECT_LT(number(held, "us"), 3000000) << "ser with output stopped did not end";
    EXPECT_EQ(number(report(r, "heldrun icount"), "outq"), 0) << "a byte was left in the driver";

    // Output flowing again: the byte leaves, status 0.
    const auto &flowing = report(r, "flowing run");
    EXPECT_EQ(number(flowing, "status"), 0) << text(flowing, "out") << text(flowing, "err");
    EXPECT_EQ(text(flowing, "out"), "");
    EXPECT_EQ(sent(r, Step::flowing, "released", "afterflowing"), 1)
        << "what the driver sent with output flowing";
    const std::string &far = r.guest.capture;
    EXPECT_EQ(hex(far.size() >= 4 ? far.substr(4) : ""), holds ? "0d" : "0d 0d")
        << "what the far end received after the library";
}

// The SCLP terminal's driver has no way to set a line format: the kernel
// puts back its speed, size, parity and stop bits after every change and
// keeps only the modem-line and receiver flags. The away format does not
// stick.
void sclpformat(const Result &r)
{
    ASSERT_FALSE(report(r, "away termios").empty()) << "no settings reported before ser";
    EXPECT_EQ(kit::formatwords(settings(report(r, "away termios"))), "38400 8N1 -clocal cread")
        << "the terminal after it was asked for 19200 7E2 -clocal";
}

// The terminal is one of the kernel's consoles: ser refuses it unopened.
// With --force and no line there is no speed to be wrong: ser sends its
// carriage return and succeeds.
void sclptool(const Result &r)
{
    const auto &console = report(r, "console run");
    EXPECT_EQ(number(console, "status"), 1);
    EXPECT_EQ(text(console, "err"),
              "***UNABLE TO OPEN PORT: in use by another program (the kernel's console)\n");
    const auto &run = report(r, "tool run");
    EXPECT_EQ(number(run, "status"), 0);
    EXPECT_EQ(hex(text(run, "out")), "(none)") << "ser printed on standard output";
    EXPECT_EQ(text(run, "err"), "") << "ser printed on standard error";
    EXPECT_EQ(kit::formatwords(settings(report(r, "aftertool termios"))), "38400 8N1 clocal cread")
        << "the terminal after ser";
    EXPECT_EQ(hex(r.guest.capture.substr(0, 1)), "0d") << "what the far end received from ser";
}

// The library tells its caller that the driver kept no format at all.
void sclplibrary(const Result &r)
{
    const auto &lib = report(r, "lib result");
    ASSERT_FALSE(lib.empty()) << "vmlib reported nothing; the guest's console:\n"
                              << r.guest.console;
    EXPECT_EQ(number(lib, "init"), 0);
    EXPECT_EQ(vmguest::get(lib, "initerror"), "EOPNOTSUPP");
    EXPECT_EQ(number(lib, "write"), 1);
    EXPECT_EQ(number(lib, "read"), 1);
    EXPECT_EQ(vmguest::get(lib, "reply"), "OK");
    EXPECT_EQ(hex(r.guest.capture), "0d 41 54 0d") << "all that reached the far end";
}

// The tests of each kind of steps.
constexpr struct {
    Steps steps;
    const char *suite, *name;
    CheckFunction check;
} checks[] = {
    {Steps::uart, "Guest", "ToolPutsTheLineTo9600_8N1AndSendsOneCarriageReturn", checktool},
    {Steps::uart, "Guest", "LibraryExchangesATAndOK", checklibrary},
    {Steps::uart, "Guest", "BadInputReportsAndTouchesNoUart", checkbadinput},
    {Steps::uart, "Guest", "OutputHeldBackIsDiscardedAndReported", checkheldback},
    {Steps::sclp, "Sclp", "DriverKeepsNoLineFormat", sclpformat},
    {Steps::sclp, "Sclp", "SerSendsItsCarriageReturn", sclptool},
    {Steps::sclp, "Sclp", "LibraryReportsTheFormatWasNotKept", sclplibrary},
};

} // namespace

void registercheck(const Result &run, const char *suite, const char *name, CheckFunction check)
{
    testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                          [run, check]() -> testing::Test * { return new Check(run, check); });
}

void registerchecks(const Result &run)
{
    for (const auto &c : checks)
        if (c.steps == run.target.steps)
            registercheck(run, c.suite, c.name, c.check);
}

} // namespace vmharness
