// SPDX-License-Identifier: MIT
// writeport on its own: what reaches the line, and what the caller's
// buffer holds afterwards.

#include "pty.h"
#include <ser/port.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A 20-byte command buffer inside guard bytes, so a write past its end shows.
struct Buffer {
    char guard_before[8];
    char text[20];
    char guard_after[8];

    explicit Buffer(const char *s)
    {
        memset(this, 0x5A, sizeof *this);
        snprintf(text, sizeof text, "%s", s);
    }
    bool guards_intact() const
    {
        for (size_t i = 0; i < sizeof guard_before; ++i)
            if (guard_before[i] != 0x5A || guard_after[i] != 0x5A)
                return false;
        return true;
    }
};

struct WriteCase {
    const char *name;
    const char *text;
    int calls;
    const char *line;   // every byte that reaches the far end
    const char *buffer; // the text the buffer holds afterwards
};

const WriteCase writecases[] = {
    {"empty_text", "", 1, "\r", "\r"},
    {"abc", "abc", 1, "abc\r", "abc\r"},
    {"second_call_resends_the_carriage_return", "abc", 2, "abc\rabc\r\r", "abc\r\r"},
    {"eighteen_characters_fill_twenty_bytes", "0123456789abcdefgh", 1, "0123456789abcdefgh\r",
     "0123456789abcdefgh\r"},
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class WritePort : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritePort, SendsTextAndOneCarriageReturn)
{
    const WriteCase &c = GetParam();
    Pty p;
    p.makeraw();
    Buffer b(c.text);
    Capture err(2);
    for (int i = 0; i < c.calls; ++i)
        EXPECT_EQ(writeport(p.slave, b.text), 1);

    EXPECT_EQ(drain(p.master), c.line);
    EXPECT_STREQ(b.text, c.buffer);
    EXPECT_TRUE(b.guards_intact());
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, WritePort, ::testing::ValuesIn(writecases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST(WritePort, EighteenCharactersEndExactlyAtTheBufferEnd)
{
    Buffer b("0123456789abcdefgh");
    Pty p;
    p.makeraw();
    ASSERT_EQ(writeport(p.slave, b.text), 1);
    EXPECT_EQ(b.text[18], '\r');
    EXPECT_EQ(b.text[19], '\0');
    EXPECT_TRUE(b.guards_intact());
}

TEST(WritePort, AnErrorIsReportedOnStandardErrorAndTheBufferKeepsTheCarriageReturn)
{
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    close(pipefd[1]);
    Buffer b("ab");
    {
        Capture out(1), err(2);
        EXPECT_EQ(writeport(pipefd[0], b.text), 0); // the read end: EBADF
        EXPECT_EQ(err.text(), "write failed!\n");
        EXPECT_EQ(out.text(), "");
    }
    close(pipefd[0]);
    EXPECT_STREQ(b.text, "ab\r");
    EXPECT_TRUE(b.guards_intact());
}

} // namespace
