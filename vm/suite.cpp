// SPDX-License-Identifier: MIT
// The checks of the test suite's run in a guest, on the guest's own
// kernel: it passed, its speed cases ran, the example program got its
// reply.
#include "harness.h"

#include <kit/kit.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>

namespace vmharness {

namespace {

using vmguest::number;

// What the suite's run in the guest gave, test by test, from GoogleTest's
// lines: "[ RUN      ] NAME", then "[       OK ] NAME (N ms)", "[  FAILED
// ] NAME..." or "[  SKIPPED ] NAME (N ms)", the skip's message the line
// before. A test that began and never ended is left in unfinished.
struct SuiteRun {
    std::vector<std::string> passed, failed, skipped;
    std::map<std::string, std::string> why; // a skipped test's message
    std::string unfinished;
};

SuiteRun suiteresults(const std::string &output)
{
    SuiteRun r;
    std::string test, last;
    for (const std::string &line : kit::lines(output)) {
        const auto tagged = [&line](const char *tag) { return line.rfind(tag, 0) == 0; };
        if (tagged("[ RUN      ] ")) {
            test = line.substr(13);
            continue;
        }
        const bool ok = tagged("[       OK ] "), failed = tagged("[  FAILED  ] "),
                   skipped = tagged("[  SKIPPED ] ");
        if (!test.empty() && (ok || failed || skipped)) {
            (ok ? r.passed : failed ? r.failed : r.skipped).push_back(test);
            if (skipped)
                r.why[test] = last;
            test.clear();
        } else if (!line.empty() && line[0] != '[') {
            last = line;
        }
    }
    r.unfinished = test;
    return r;
}

void passes(const Result &run)
{
    const std::string &output = run.guest.suite;
    const SuiteRun r = suiteresults(output);
    EXPECT_EQ(r.unfinished, "") << "the test that did not end; the suite's output:\n" << output;
    EXPECT_GT(r.passed.size(), 0U) << "the suite's output:\n" << output;
    std::string failed;
    for (const std::string &t : r.failed)
        failed += t + "\n";
    EXPECT_EQ(failed, "") << "the suite's output:\n" << output;
    const auto it = run.guest.reports.find("suite result");
    EXPECT_EQ(it == run.guest.reports.end() ? -1 : number(it->second, "status"), 0);
}

// The speed cases are why the suite runs here: on the real kernel none of
// them may be skipped (qemu-user skips them, and hides the faults).
void speedcases(const Result &run)
{
    const SuiteRun r = suiteresults(run.guest.suite);
    size_t ran = 0;
    for (const auto *list : {&r.passed, &r.failed})
        for (const std::string &t : *list)
            ran += t.find("SplitSpeeds") != std::string::npos;
    EXPECT_GE(ran, 18U) << "the SplitSpeeds cases that ran";
    for (const std::string &t : r.skipped)
        EXPECT_TRUE(t.find("SplitSpeeds") == std::string::npos &&
                    t.find("bits_per_second") == std::string::npos)
            << t << " skipped: " << r.why.at(t);
}

// The tests of lock files make a lock directory of their own on the one
// the guest's root has (/run/lock): none of them may skip for want of it,
// and the test of that mount itself runs.
void lockdir(const Result &run)
{
    const SuiteRun r = suiteresults(run.guest.suite);
    const std::string own = "PrivateLocks.CoverTheLockDirectoryAlone";
    bool ran = false;
    for (const auto *list : {&r.passed, &r.failed})
        ran = ran || std::find(list->begin(), list->end(), own) != list->end();
    EXPECT_TRUE(ran) << own << " did not run; the suite's output:\n" << run.guest.suite;
    for (const std::string &t : r.skipped)
        EXPECT_EQ(r.why.at(t).rfind("needs a lock directory of its own", 0), std::string::npos)
            << t << " skipped: " << r.why.at(t);
}

void example(const Result &run)
{
    const auto it = run.guest.reports.find("example run");
    const vmguest::Fields none, &rep = it == run.guest.reports.end() ? none : it->second;
    const auto text = [&rep](const char *key) {
        const auto f = rep.find(key);
        return f == rep.end() ? std::string("(missing)") : vmguest::unhex(f->second);
    };
    EXPECT_EQ(number(rep, "status"), 0);
    EXPECT_EQ(text("out"), "reply \"OK\" at 9600 baud\n");
    EXPECT_EQ(text("err"), "");
}

} // namespace

void registersuitechecks(const Result &run)
{
    registercheck(run, "Suite", "PassesOnTheGuestsKernel", passes);
    registercheck(run, "Suite", "RunsTheSpeedCasesOnTheRealKernel", speedcases);
    registercheck(run, "Suite", "RunsTheLockFileTestsInALockDirectoryOfItsOwn", lockdir);
    registercheck(run, "Suite", "ExampleGetsItsReplyAt9600", example);
}

void printsuite(const char *name, const std::string &output)
{
    const SuiteRun r = suiteresults(output);
    printf("%s suite: %zu passed, %zu failed, %zu skipped\n", name, r.passed.size(),
           r.failed.size(), r.skipped.size());
    for (const std::string &t : r.failed)
        printf("  failed: %s\n", t.c_str());
    for (const std::string &t : r.skipped)
        printf("  skipped: %s: %s\n", t.c_str(), r.why.at(t).c_str());
    if (!r.unfinished.empty())
        printf("  unfinished: %s\n", r.unfinished.c_str());
}

} // namespace vmharness
