// SPDX-License-Identifier: MIT
// writeport on its own: what reaches the line, and what the caller's
// buffer holds afterwards.

#include "suite.h"
#include <ser/port.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A 20-byte command buffer inside guard bytes, so a write past its end shows.
struct Buffer {
    char before[8];
    char text[SER_COMMAND_SIZE];
    char after[8];

    explicit Buffer(const char *s)
    {
        memset(this, 0x5A, sizeof *this);
        snprintf(text, sizeof text, "%s", s);
    }
    bool guardsintact() const
    {
        for (size_t i = 0; i < sizeof before; ++i)
            if (before[i] != 0x5A || after[i] != 0x5A)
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

class WritePort : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritePort, SendsTextAndOneCarriageReturn)
{
    const WriteCase &c = GetParam();
    Pty p;
    p.makeraw();
    Buffer b(c.text);
    int written = 0;
    const Streams s = captured([&] {
        for (int i = 0; i < c.calls; ++i)
            written += writeport(p.slave, b.text);
    });
    EXPECT_EQ(written, c.calls);
    EXPECT_EQ(drain(p.master), c.line);
    EXPECT_STREQ(b.text, c.buffer);
    EXPECT_TRUE(b.guardsintact());
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
}

INSTANTIATE_TEST_SUITE_P(Commands, WritePort, ::testing::ValuesIn(writecases), CaseName());

TEST(WritePort, AnErrorIsReportedOnStandardErrorAndTheBufferKeepsTheCarriageReturn)
{
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    close(pipefd[1]);
    Buffer b("ab");
    int ok = -1;
    const Streams s = captured([&] { ok = writeport(pipefd[0], b.text); }); // the read end: EBADF
    close(pipefd[0]);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(s.err, "write failed!\n");
    EXPECT_EQ(s.out, "");
    EXPECT_STREQ(b.text, "ab\r");
    EXPECT_TRUE(b.guardsintact());
}

} // namespace
