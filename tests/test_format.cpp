// SPDX-License-Identifier: MIT
// The settings change as a pure function over a settings record, and
// initport applying it to real terminals.

#include "pty.h"
#include <ser/port.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The c_cflag bits lineformat may change: the speed field and the named
// format bits. Everything outside this mask must pass through untouched.
constexpr tcflag_t changed = CBAUD | CBAUDEX | CIBAUD | CSIZE | PARENB | CSTOPB | CLOCAL | CREAD;

// Linux keeps a separate input speed code in CIBAUD, the CBAUD field
// moved up; zero there means the input speed follows the output speed.
constexpr tcflag_t inputunit = CIBAUD & ~(CIBAUD - 1);

struct FormatCase {
    const char *name;
    speed_t speed;
    tcflag_t cflag; // without the speed
    tcflag_t iflag, oflag, lflag;
    speed_t inspeed = 0; // a separate input speed code, when not 0
};

constexpr FormatCase formatcases[] = {
    {"seven_even_two_stop_flow_canon", B19200, CS7 | PARENB | CSTOPB | CRTSCTS | CREAD | HUPCL,
     ICRNL | IXON, OPOST | ONLCR, ICANON | ECHO | ECHOE | ISIG},
    {"five_odd_receiver_off_modem_lines", B300, CS5 | PARENB | PARODD, IGNPAR | INPCK, 0, 0},
    {"six_bits_parity_only", B2400, CS6 | PARENB | CLOCAL, 0, OPOST | OCRNL, ECHO},
    {"already_8n1", B9600, CS8 | CREAD | CLOCAL, 0, 0, 0},
    {"fast_flow_control_raw", B115200, CS8 | CRTSCTS | CSTOPB, IXOFF | IXANY, 0, IEXTEN},
    {"slowest_odd_parity", B50, CS8 | PARODD | HUPCL, BRKINT, ONLCR | OPOST, ICANON},
    {"very_fast_all_else_on", B4000000, CS7 | PARENB | PARODD | CMSPAR | CSTOPB | HUPCL | CRTSCTS,
     ISTRIP | INLCR | IGNCR | IUCLC | IMAXBEL | IUTF8, OLCUC | ONOCR | ONLRET | OFILL | NLDLY,
     ECHOK | ECHONL | NOFLSH | TOSTOP | ECHOCTL | ECHOPRT | ECHOKE | PENDIN},
    {"separate_input_speed", B9600, CS8 | CREAD | CLOCAL, 0, 0, 0, B1200},
    {"separate_slow_input_speed_fast_output", B115200, CS7 | PARENB, 0, 0, 0, B300},
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LineFormat, SetsTheNamedBitsAndNothingElse)
{
    const FormatCase &c = GetParam();
    termios before;
    memset(&before, 0xA5, sizeof before); // noise in every field we do not set
    before.c_cflag = c.cflag;
    before.c_iflag = c.iflag;
    before.c_oflag = c.oflag;
    before.c_lflag = c.lflag;
    before.c_line = 3;
    for (size_t i = 0; i < NCCS; ++i)
        before.c_cc[i] = static_cast<cc_t>(i + 1);
    ASSERT_EQ(cfsetispeed(&before, c.speed), 0);
    ASSERT_EQ(cfsetospeed(&before, c.speed), 0);
    before.c_cflag |= c.inspeed * inputunit;

    termios after = before;
    lineformat(&after);

    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & CIBAUD, 0u) << "a separate input speed is left";
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(after.c_cflag & ~changed, before.c_cflag & ~changed);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_line, before.c_line);
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

INSTANTIATE_TEST_SUITE_P(Records, LineFormat, ::testing::ValuesIn(formatcases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST(InitPort, SetsTheFormatAndKeepsTheRestOfTheTerminal)
{
    Pty p;
    p.setattrs(awayfromformat(p));
    const termios before = p.attrs();
    ASSERT_EQ(cfgetospeed(&before), static_cast<speed_t>(B19200));

    EXPECT_EQ(initport(p.slave), 1);
    const termios after = p.attrs();
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD),
              static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(after.c_cflag & ~changed, before.c_cflag & ~changed);
    EXPECT_TRUE(after.c_cflag & CRTSCTS);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);

    // A second call finds nothing left to change.
    EXPECT_EQ(initport(p.slave), 1);
    const termios again = p.attrs();
    EXPECT_TRUE(sameattrs(again, after));
}

TEST(InitPort, ReportsSettingsThatCannotBeReadAndTouchesNothing)
{
    TempDir dir;
    const std::string file = dir.path + "/plain";
    int f = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "data", 4), 4);
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);

    int onfile = -1, onpipe = -1, onclosed = -1;
    const Streams s = captured([&] {
        onfile = initport(f);
        onpipe = initport(pipefd[0]);
        close(f);
        close(pipefd[0]);
        close(pipefd[1]);
        onclosed = initport(pipefd[0]);
    });
    EXPECT_EQ(onfile, 0);
    EXPECT_EQ(onpipe, 0);
    EXPECT_EQ(onclosed, 0); // closed by then
    EXPECT_EQ(slurp(file), "data");
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
}

// What the device sent before the settings change is still there to read
// after it: the change neither flushes input nor waits.
TEST(InitPort, KeepsPendingInput)
{
    Pty p;
    p.makeraw();
    const std::string sent = "pending reply\n";
    ASSERT_TRUE(devicesends(p, sent));
    EXPECT_EQ(initport(p.slave), 1);
    EXPECT_EQ(drain(p.slave, 0.1), sent);
}

} // namespace
