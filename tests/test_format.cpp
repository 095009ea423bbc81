// SPDX-License-Identifier: MIT
// The settings change as a pure function over a settings record, and
// initport applying it to real terminals.

#include "suite.h"
#include <ser/port.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct FormatCase {
    const char *name;
    speed_t speed;
    tcflag_t cflag; // without the speed
    tcflag_t iflag, oflag, lflag;
    speed_t inspeed = B0; // a separate input speed, when not B0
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
    if (c.inspeed != B0)
        setinputspeed(before, c.inspeed);
    ASSERT_EQ(inputbps(before), speedbps(c.inspeed != B0 ? c.inspeed : c.speed));

    termios after = before;
    lineformat(&after);

    EXPECT_TRUE(onlyformatchanged(before, after));
    EXPECT_EQ(inputbps(after), 9600) << "a separate input speed is left";
}

INSTANTIATE_TEST_SUITE_P(Records, LineFormat, ::testing::ValuesIn(formatcases), CaseName());

TEST(InitPort, SetsTheFormatAndKeepsTheRestOfTheTerminal)
{
    Pty p;
    p.setattrs(awayfromformat(p.attrs()));
    const termios before = p.attrs();
    ASSERT_EQ(cfgetospeed(&before), static_cast<speed_t>(B19200));
    ASSERT_TRUE(before.c_cflag & CSTOPB);

    EXPECT_EQ(initport(p.slave), 1);
    const termios after = p.attrs();
    EXPECT_TRUE(onlyformatchanged(before, after));

    // A second call finds nothing left to change.
    EXPECT_EQ(initport(p.slave), 1);
    EXPECT_TRUE(sameattrs(after, p.attrs()));
}

// The routines on descriptors whose settings cannot be read: each reports
// it by its result, prints nothing and touches nothing.
enum class Descriptor { file, pipe, closed };

struct UnreadableCase {
    const char *name;
    int (*routine)(int);
    Descriptor fd;
    int result;
    int err; // errno after it, where the routine says it tells why
};

const UnreadableCase unreadablecases[] = {
    {"initport_on_a_file", initport, Descriptor::file, 0, ENOTTY},
    {"initport_on_a_pipe", initport, Descriptor::pipe, 0, ENOTTY},
    {"initport_on_a_closed_descriptor", initport, Descriptor::closed, 0, EBADF},
    {"getbaud_on_a_file", getbaud, Descriptor::file, -1, 0},
    {"getbaud_on_a_pipe", getbaud, Descriptor::pipe, -1, 0},
    {"getbaud_on_a_closed_descriptor", getbaud, Descriptor::closed, -1, 0},
};

class Unreadable : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(Unreadable, SettingsAreReportedAndNothingIsTouched)
{
    const UnreadableCase &c = GetParam();
    TempDir dir;
    const std::string file = dir.path + "/plain";
    const int f = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "data", 4), 4);
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    const int fd = c.fd == Descriptor::file ? f : pipefd[0];

    int result = 0, err = 0;
    const Streams s = captured([&] {
        // Closed here, after the capture's own files are open, so that no
        // other file takes its number.
        if (c.fd == Descriptor::closed)
            close(fd);
        errno = 0;
        result = c.routine(fd);
        err = errno;
    });
    EXPECT_EQ(result, c.result);
    if (c.err) {
        EXPECT_EQ(err, c.err) << strerror(err);
    }
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
    close(f);
    if (c.fd != Descriptor::closed)
        close(pipefd[0]);
    close(pipefd[1]);
    EXPECT_EQ(slurp(file), "data");
}

INSTANTIATE_TEST_SUITE_P(Routines, Unreadable, ::testing::ValuesIn(unreadablecases), CaseName());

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
