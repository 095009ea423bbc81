// SPDX-License-Identifier: MIT
// Ports that arrive with an input speed of their own, apart from the
// output speed: the kernel keeps one, and a pseudo-terminal keeps it too.

#include "pty.h"
#include "termios2.h"
#include <ser/port.h>

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    const char *name;
    unsigned in, out;
    int bps;             // what getbaud reports for it
    bool custom = false; // both given in bits per second (BOTHER)
};

void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << c.name;
}

const SplitCase splitcases[] = {
    {"in_1200_out_9600", 1200, 9600, 1200},
    {"in_19200_out_2400", 19200, 2400, 19200},
    {"custom_in_31250_out_115200", 31250, 115200, -1},
    {"bits_per_second_in_1200_out_9600", 1200, 9600, 1200, true},
    {"bits_per_second_9600", 9600, 9600, 9600, true},
    {"bits_per_second_31250", 31250, 31250, -1, true},
};

class SplitSpeeds : public ::testing::TestWithParam<SplitCase> {};

// Gives p the case's speeds and checks that they took; false (with the
// test skipped or failed) when they did not.
bool split(const Pty &p, const SplitCase &c)
{
    unsigned in = 0, out = 0;
    if (!setspeeds(p.slave, c.in, c.out, c.custom) || !getspeeds(p.slave, in, out)) {
        if (!emulated())
            ADD_FAILURE() << "the kernel's settings record cannot be used on " << p.path;
        return false;
    }
    if (in != c.in || out != c.out) {
        if (!emulated())
            ADD_FAILURE() << "the port reads " << in << " in, " << out << " out";
        return false;
    }
    return true;
}

// "in/out", as the kernel holds them now.
std::string speeds(const Pty &p)
{
    unsigned in = 0, out = 0;
    if (!getspeeds(p.slave, in, out))
        return "unreadable";
    return std::to_string(in) + "/" + std::to_string(out);
}

TEST_P(SplitSpeeds, GetbaudReportsTheInputSpeed)
{
    const SplitCase &c = GetParam();
    Pty p;
    if (!split(p, c))
        GTEST_SKIP() << "the emulator does not carry separate speeds to the kernel";
    EXPECT_EQ(getbaud(p.slave), c.bps);
}

TEST_P(SplitSpeeds, InitportSetsBothTo9600)
{
    const SplitCase &c = GetParam();
    Pty p;
    if (!split(p, c))
        GTEST_SKIP() << "the emulator does not carry separate speeds to the kernel";
    EXPECT_EQ(initport(p.slave), 1);
    EXPECT_EQ(speeds(p), "9600/9600");
    EXPECT_EQ(getbaud(p.slave), 9600);
}

TEST_P(SplitSpeeds, SerSetsBothTo9600)
{
    const SplitCase &c = GetParam();
    Pty p;
    if (!split(p, c))
        GTEST_SKIP() << "the emulator does not carry separate speeds to the kernel";
    const Outcome r = runser({p.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(drain(p.master), "\r");
    EXPECT_EQ(speeds(p), "9600/9600");
}

INSTANTIATE_TEST_SUITE_P(Ports, SplitSpeeds, ::testing::ValuesIn(splitcases),
                         [](const auto &tp) { return std::string(tp.param.name); });

} // namespace
