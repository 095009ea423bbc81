// SPDX-License-Identifier: MIT
// The kit's readers, on records and traces made here: a settings check
// that missed a bit, or a trace reader that lost a call, would let faults
// of ser through every test that relies on them.

#include "suite.h"

#include <string.h>

#include <gtest/gtest.h>

namespace {

// A record with something in every field.
termios busy()
{
    termios t;
    // Clears what the lines below leave unset, so c_line starts at 0 and no field holds stack
    // garbage.
    memset(&t, 0, sizeof t);
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    // Gives each slot its own value, 1 up to NCCS: slot 0 holds 1, which prints as ^A.
    for (size_t i = 0; i < NCCS; ++i)
        t.c_cc[i] = static_cast<cc_t>(i + 1);
    return t;
}

TEST(Kit, DifferencesSeeEveryBitAndEveryCharacter)
{
    const termios t = busy();
    EXPECT_EQ(differences(t, t), "");
    const std::pair<const char *, tcflag_t termios::*> fields[] = {{"c_iflag", &termios::c_iflag},
                                                                   {"c_oflag", &termios::c_oflag},
                                                                   {"c_cflag", &termios::c_cflag},
                                                                   {"c_lflag", &termios::c_lflag}};
    for (const auto &[name, field] : fields)
        for (int bit = 0; bit < 32; ++bit) {
            termios other = t;
            // The exclusive or flips the bit whether busy() set it or not, so a bit that goes
            // missing is tested as well as one that appears.
            other.*field ^= tcflag_t{1} << bit;
            EXPECT_NE(differences(t, other), "") << name << " bit " << bit;
        }
    termios other = t;
    other.c_line = 2;
    EXPECT_NE(differences(t, other), "") << "c_line";
    for (size_t i = 0; i < NCCS; ++i) {
        // Starts again from the clean record; otherwise c_line or the slot changed before would
        // hide a character that differences overlooks.
        other = t;
        // Has to differ from every value busy() stores, or the slot would not change.
        other.c_cc[i] = 0x7F;
        EXPECT_NE(differences(t, other), "") << "c_cc[" << i << "]";
    }
}

TEST(Kit, DifferencesReadLikeStty)
{
    const termios before = busy();
    // The text expected below names 9600 although before runs at 38400: formatchanges measures
    // after against before with the format applied, not against before itself.
    termios after = withformat(before);
    EXPECT_EQ(formatchanges(before, after), "");
    after.c_cflag |= CSTOPB;
    after.c_cc[VINTR] = 0x03;
    // The speed also lives in bits of c_cflag on Linux, yet the c_cflag line below must name
    // cstopb alone.
    cfsetispeed(&after, B19200);
    cfsetospeed(&after, B19200);
    EXPECT_EQ(formatchanges(before, after), "ospeed: 9600 expected, 19200 seen\n"
                                            "ispeed: 9600 expected, 19200 seen\n"
                                            "c_cflag: -cstopb expected, cstopb seen\n"
                                            "c_cc: intr = ^A expected, intr = ^C seen");
    EXPECT_EQ(formatwords(before), "38400 8N1 -clocal cread");
    EXPECT_EQ(formatwords(awayfromformat(before)), "19200 7E2 -clocal cread");
}

TEST(Kit, PortCallsFollowThePortsDescriptor)
{
    // Descriptor 3 serves the cache file first and the port second, so matching by number alone
    // would take in the first close. The ioctl on 1 and the write after the port's close must stay
    // out too, while the sleep belongs although it names no descriptor.
    const std::string trace =
        "openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3\n"
        "close(3)                                = 0\n"
        "openat(AT_FDCWD, \"/dev/pts/7\", O_RDWR|O_NOCTTY|O_NONBLOCK) = 3\n"
        "ioctl(3, TCGETS, {c_iflag=ICRNL}) = 0\n"
        "fcntl(3, F_SETFL, O_RDONLY)             = 0\n"
        "ioctl(1, TCGETS, 0x7ffd) = -1 ENOTTY (Inappropriate ioctl for device)\n"
        "ioctl(3, SNDCTL_TMR_START or TCSETS, {c_cflag=B9600|CS8}) = 0\n"
        "write(3, \"\\r\", 1)                       = 1\n"
        "clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=500000000}, NULL) = 0\n"
        "fcntl(3, F_SETFL, O_RDONLY|O_NONBLOCK)  = 0\n"
        "close(3)                                = 0\n"
        "write(3, \"x\", 1) = -1 EBADF (Bad file descriptor) (INJECTED)\n"
        "+++ exited with 0 +++\n";
    std::string got;
    for (const Call &c : portcalls(trace, "/dev/pts/7"))
        got += c.name + (c.request.empty() ? "" : "(" + c.request + ")") + " ";
    // Where strace offers two names for one request, as in "SNDCTL_TMR_START or TCSETS", the
    // terminal one is kept.
    EXPECT_EQ(got, "openat ioctl(TCGETS) fcntl(F_SETFL) ioctl(TCSETS) write clock_nanosleep "
                   "fcntl(F_SETFL) close ");
    const std::vector<Call> all = tracecalls(trace);
    // Thirteen lines give twelve calls, since the exit line is not one.
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[2].path, "/dev/pts/7");
    EXPECT_EQ(all[2].result, 3);
    EXPECT_EQ(all[5].fd, 1);
    EXPECT_EQ(all[5].result, -1);
    EXPECT_EQ(all[10].name, "close");
    EXPECT_EQ(all[10].fd, 3);
    EXPECT_EQ(all[10].result, 0);
    EXPECT_EQ(all[7].result, 1);
    // The mark stands after the error text, at the very end of the line.
    EXPECT_TRUE(all[11].injected);
}

} // namespace
