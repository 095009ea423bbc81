// SPDX-License-Identifier: MIT
// ser run many times in a row, and many at once.

#include "suite.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

namespace {

// The descriptors ser opened itself in a strace log of one run: how many
// of them it held beside the port once it had the port (at its first
// request on it after the open: the look-up of the path and the lock
// directory are closed by then), and those it had not closed when it
// ended ("" for none).
struct OwnFds {
    int besideport = -1;
    std::string leftopen;
};

OwnFds ownfds(const std::string &trace, const std::string &path)
{
    OwnFds own;
    std::set<long> open;
    const std::vector<Call> port = portcalls(trace, path);
    const long portfd = port.empty() ? -1 : port[0].result;
    for (const Call &c : tracecalls(trace)) {
        const bool makesfd = c.name == "open" || c.name == "openat" || c.name == "dup" ||
                             c.name == "dup2" || c.name == "dup3" || c.name == "socket" ||
                             (c.name == "fcntl" && c.request.rfind("F_DUPFD", 0) == 0);
        if (makesfd && c.result >= 0) {
            open.insert(c.result);
        } else if (c.name == "close" && c.result == 0) {
            open.erase(c.fd);
        } else if (c.name == "close_range" && c.result == 0) {
            char *end = nullptr;
            const long first = strtol(c.line.c_str() + c.line.find('(') + 1, &end, 10);
            const long last = strtol(end + 1, nullptr, 10);
            for (long f = first; f <= last; ++f)
                open.erase(f);
        }
        if (c.fd == portfd && portfd >= 0 && own.besideport < 0 && c.name.rfind("fcntl", 0) == 0)
            own.besideport = static_cast<int>(open.size()) - 1;
    }
    for (long fd : open)
        own.leftopen += (own.leftopen.empty() ? "" : " ") + std::to_string(fd);
    return own;
}

// Each run holds the port and nothing else of its own, and closes it.
// Traced when it can be; otherwise the runs check their outcome alone.
TEST(Load, FiveHundredRunsInARowEachHoldOnlyThePortAndCloseIt)
{
    constexpr int runs = 500;
    Pty p;
    TempDir dir;
    const std::string trace = dir.path + "/trace";
    const bool traced = traceable();
    const std::vector<std::string> argv =
        traced
            ? straced(trace,
                      {"-e",
                       "trace=?open,openat,dup,dup2,dup3,socket,fcntl,?fcntl64,close,?close_range"},
                      {SER_BINARY, p.path})
            : target({SER_BINARY, p.path});
    std::string got;
    int failures = 0;
    for (int i = 0; i < runs && failures < 10; ++i) {
        const Outcome r = run(argv);
        const OwnFds own = traced ? ownfds(slurp(trace), p.path) : OwnFds{0, ""};
        if (r.status != 0 || !r.out.empty() || !r.err.empty() || own.besideport != 0 ||
            !own.leftopen.empty()) {
            ++failures;
            ADD_FAILURE() << "run " << i << ": status " << r.status << ", out \"" << r.out
                          << "\", err \"" << r.err << "\", descriptors of its own beside the port "
                          << own.besideport << ", left open \"" << own.leftopen << "\"";
        }
        got += drain(p.master, 0.01);
    }
    got += drain(p.master);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(got, std::string(runs, '\r'));
}

TEST(Load, SixtyFourPortsAtOnceShareTheWait)
{
    constexpr size_t ports = 64;
    std::vector<Pty> pty(ports);

    // One run on its own first, as the yardstick.
    const Outcome alone = runser({pty[0].path});
    ASSERT_EQ(alone.status, 0);
    ASSERT_EQ(drain(pty[0].master), "\r");

    std::vector<Outcome> out(ports);
    Threads threads; // each run() ends by its own deadline
    const double start = now();
    for (size_t i = 0; i < ports; ++i)
        threads.all.emplace_back([&, i] { out[i] = runser({pty[i].path}); });
    threads.joinall();
    const double batch = now() - start;

    for (size_t i = 0; i < ports; ++i) {
        EXPECT_EQ(out[i].status, 0) << "port " << i << ": " << out[i].err;
        EXPECT_EQ(drain(pty[i].master, 0.05), "\r") << "port " << i;
    }
    // 64 runs one after another would take 32 s; at once they share the
    // half-second wait. The bound is loose so a busy machine passes.
    EXPECT_LT(batch, alone.seconds * 16) << "batch " << batch << " s, one run " << alone.seconds;
}

TEST(Load, HoldsOnlyThePortBeyondTheStandardStreamsDuringTheWait)
{
    // While ser waits, it holds the port and nothing else beyond the
    // standard streams.
    Pty p;
    Child ser(spawn(target({SER_BINARY, p.path})));
    ASSERT_GT(ser.pid, 0);
    ASSERT_TRUE(waitreadable(p.master, 1, 10));
    const int held = openfds(ser.pid, 3);
    const int st = ser.wait(10);
    ASSERT_NE(st, -1) << "ser did not end within 10 s of its write";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
    if (!emulated()) {
        // The port alone: the test's own descriptors are closed before exec.
        EXPECT_EQ(held, 1);
    }
}

} // namespace
