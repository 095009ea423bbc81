// SPDX-License-Identifier: MIT
// readport and getbaud against pseudo-terminals whose far end the test
// plays by writing into the master side.

#include "suite.h"
#include <ser/port.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A 254-byte reply buffer inside guard bytes, so a write outside it shows.
constexpr size_t replysize = SER_REPLY_SIZE;
constexpr char guardbyte = 0x7E;

struct Reply {
    char before[16];
    char text[replysize];
    char after[16];

    Reply() { memset(this, guardbyte, sizeof *this); }
    bool guardsintact() const
    {
        for (size_t i = 0; i < sizeof before; ++i)
            if (before[i] != guardbyte || after[i] != guardbyte)
                return false;
        return true;
    }
};

// One readport call on fd into a guarded buffer that holds stale text
// first: what it returned and printed, and the text it left.
struct Read {
    int ok = -1;
    Streams printed;
    std::string text;
    bool guardsintact = false;
};

Read readonce(int fd, const char *stale = "")
{
    Reply r;
    snprintf(r.text, sizeof r.text, "%s", stale);
    Read got;
    got.printed = captured([&] { got.ok = readport(fd, r.text); });
    got.text.assign(r.text, strnlen(r.text, sizeof r.text));
    got.guardsintact = r.guardsintact();
    return got;
}

struct ReadCase {
    const char *name;
    std::string sent;
    std::string text; // the text readport hands back
};

const ReadCase readcases[] = {
    {"ok_and_line_feed", "OK\n", "OK"},
    {"one_byte_gives_empty_text", "\r", ""},
    {"zero_byte_inside_ends_the_text", std::string("AB\0CD\n", 6), "AB"},
    {"exactly_254_bytes", std::string(253, 'a') + "\n", std::string(253, 'a')},
};

class ReadPort : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPort, DropsTheFinalByte)
{
    const ReadCase &c = GetParam();
    Pty p;
    p.makeraw();
    ASSERT_TRUE(devicesends(p, c.sent));
    const Read got = readonce(p.slave);
    EXPECT_EQ(got.ok, 1);
    EXPECT_EQ(got.text, c.text);
    EXPECT_TRUE(got.guardsintact);
    EXPECT_EQ(got.printed.out, "");
    EXPECT_EQ(got.printed.err, "");
}

INSTANTIATE_TEST_SUITE_P(Replies, ReadPort, ::testing::ValuesIn(readcases), CaseName());

TEST(ReadPort, TakesAtMost254BytesAndLeavesTheRestForTheNextCall)
{
    Pty p;
    p.makeraw();
    std::string sent;
    for (int i = 0; i < 300; ++i)
        sent += static_cast<char>('A' + i % 26);
    ASSERT_TRUE(devicesends(p, sent));

    Reply r;
    ASSERT_EQ(readport(p.slave, r.text), 1);
    EXPECT_EQ(std::string(r.text), sent.substr(0, 253));
    EXPECT_TRUE(r.guardsintact());

    Reply rest;
    ASSERT_EQ(readport(p.slave, rest.text), 1);
    EXPECT_EQ(std::string(rest.text), sent.substr(254, 45));
    EXPECT_EQ(rest.text[46], guardbyte); // nothing written past what was read
    EXPECT_TRUE(rest.guardsintact());
}

TEST(ReadPort, NothingReceivedGivesTheEmptyText)
{
    // Raw input with no minimum and no timer: the read returns 0 bytes.
    Pty p;
    termios t = p.attrs();
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    p.setattrs(t);
    const Read got = readonce(p.slave, "stale reply");
    EXPECT_EQ(got.ok, 1);
    EXPECT_EQ(got.text, "");
    EXPECT_TRUE(got.guardsintact);
    EXPECT_EQ(got.printed.out, "");

    // So does a pipe whose writer has gone.
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    close(pipefd[1]);
    const Read frompipe = readonce(pipefd[0], "stale");
    close(pipefd[0]);
    EXPECT_EQ(frompipe.ok, 1);
    EXPECT_EQ(frompipe.text, "");
    EXPECT_TRUE(frompipe.guardsintact);
}

TEST(ReadPort, ReportsAReadThatWouldWait)
{
    Pty p;
    p.makeraw();
    ASSERT_EQ(fcntl(p.slave, F_SETFL, O_NONBLOCK), 0);
    const Read got = readonce(p.slave, "untouched");
    EXPECT_EQ(got.ok, 0);
    EXPECT_EQ(got.printed.out, "SERIAL EAGAIN ERROR\n");
    EXPECT_EQ(got.printed.err, "");
    EXPECT_EQ(got.text, "untouched");
    EXPECT_TRUE(got.guardsintact);
}

TEST(ReadPort, ReportsOtherErrorsWithNumberAndText)
{
    // Reading the master side of a pseudo-terminal whose other side has
    // been closed gives an input/output error.
    Pty p;
    close(p.slave);
    p.slave = -1;
    const int notopen = 1000;
    ASSERT_EQ(fcntl(notopen, F_GETFD), -1);
    for (const auto &[fd, err] : {std::pair{p.master, EIO}, std::pair{notopen, EBADF}}) {
        const Read got = readonce(fd);
        EXPECT_EQ(got.ok, 0) << strerror(err);
        EXPECT_EQ(got.printed.out,
                  "SERIAL read error " + std::to_string(err) + " " + strerror(err) + "\n");
        EXPECT_EQ(got.printed.err, "");
        EXPECT_TRUE(got.guardsintact);
    }
}

struct SpeedCase {
    const char *name;
    speed_t code;
    int bps;
};

// The known speeds, through the platform's own names, and a sample of the
// codes that are not known.
const SpeedCase speedcases[] = {
    {"bps_0", B0, 0},
    {"bps_50", B50, 50},
    {"bps_110", B110, 110},
    {"bps_134", B134, 134},
    {"bps_150", B150, 150},
    {"bps_200", B200, 200},
    {"bps_300", B300, 300},
    {"bps_600", B600, 600},
    {"bps_1200", B1200, 1200},
    {"bps_1800", B1800, 1800},
    {"bps_2400", B2400, 2400},
    {"bps_4800", B4800, 4800},
    {"bps_9600", B9600, 9600},
    {"bps_19200", B19200, 19200},
    {"bps_38400", B38400, 38400},
    {"unknown_75", B75, -1},
    {"unknown_57600", B57600, -1},
    {"unknown_115200", B115200, -1},
    {"unknown_230400", B230400, -1},
    {"unknown_460800", B460800, -1},
    {"unknown_921600", B921600, -1},
    {"unknown_1000000", B1000000, -1},
    {"unknown_4000000", B4000000, -1},
};

class GetBaud : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(GetBaud, TranslatesTheInputSpeed)
{
    const SpeedCase &c = GetParam();
    Pty p;
    termios t = p.attrs();
    ASSERT_EQ(cfsetispeed(&t, c.code), 0);
    ASSERT_EQ(cfsetospeed(&t, c.code), 0);
    p.setattrs(t);
    const termios check = p.attrs();
    if (emulated() && cfgetispeed(&check) != c.code)
        GTEST_SKIP() << "the emulator does not carry this speed code to the kernel";
    ASSERT_EQ(cfgetispeed(&check), c.code);

    int bps = 0;
    const Streams s = captured([&] { bps = getbaud(p.slave); });
    EXPECT_EQ(bps, c.bps);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
}

INSTANTIATE_TEST_SUITE_P(Speeds, GetBaud, ::testing::ValuesIn(speedcases), CaseName());

TEST(GetBaud, Gives9600AfterInitport)
{
    Pty p;
    termios t = p.attrs();
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    p.setattrs(t);
    ASSERT_EQ(initport(p.slave), 1);
    EXPECT_EQ(getbaud(p.slave), 9600);
}

} // namespace
