// SPDX-License-Identifier: MIT
// ser run many times in a row, and many at once.

#include "pty.h"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Load, FiveHundredRunsInARowOnOnePort)
{
    constexpr int runs = 500;
    Pty p;
    const int fds = openfds();
    std::string got;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        const Outcome r = runser({p.path});
        if (r.status != 0 || !r.out.empty() || !r.err.empty()) {
            ++failures;
            ADD_FAILURE() << "run " << i << ": status " << r.status << ", " << r.err;
        }
        got += drain(p.master, 0.01);
    }
    got += drain(p.master);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(got, std::string(runs, '\r'));
    EXPECT_EQ(openfds(), fds) << "descriptors leaked into the test process";
}

TEST(Load, SixtyFourPortsAtOnce)
{
    constexpr int ports = 64;
    std::vector<std::unique_ptr<Pty>> pty;
    for (int i = 0; i < ports; ++i)
        pty.push_back(std::make_unique<Pty>());

    // One run on its own first, as the yardstick.
    const Outcome alone = runser({pty[0]->path});
    ASSERT_EQ(alone.status, 0);
    ASSERT_EQ(drain(pty[0]->master), "\r");

    std::vector<Outcome> out(ports);
    std::vector<std::thread> threads;
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < ports; ++i)
        threads.emplace_back(
            [&, i] { out[static_cast<size_t>(i)] = runser({pty[static_cast<size_t>(i)]->path}); });
    for (std::thread &t : threads)
        t.join();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double batch = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                         static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;

    for (int i = 0; i < ports; ++i) {
        const size_t k = static_cast<size_t>(i);
        EXPECT_EQ(out[k].status, 0) << "port " << i << ": " << out[k].err;
        EXPECT_EQ(drain(pty[k]->master, 0.05), "\r") << "port " << i;
    }
    // 64 runs one after another would take 32 s; at once they share the
    // half-second wait. The bound is loose so a busy machine passes.
    EXPECT_LT(batch, alone.seconds * 16) << "batch " << batch << " s, one run " << alone.seconds;
}

TEST(Load, NoDescriptorBeyondTheStandardStreamsDuringTheWait)
{
    // While ser waits, it holds the port and nothing else beyond the
    // standard streams.
    Pty p;
    const std::vector<std::string> argv = target({SER_BINARY, p.path});
    const std::vector<char *> args = execargs(argv);
    const pid_t pid = fork();
    if (pid == 0)
        execchild(args);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitreadable(p.master, 1, 10));
    const int held = openfds(pid, 3);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    if (!emulated()) {
        // The port alone: the test's own descriptors are closed before exec.
        EXPECT_EQ(held, 1);
    }
}

} // namespace
