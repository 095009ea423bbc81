// SPDX-License-Identifier: MIT
#include "check.h"

namespace kit {

namespace {

void fail(const std::string &what)
{
    ADD_FAILURE() << what;
}

// Every suite that links this part reports the kit's own failures as its
// test's failures.
[[maybe_unused]] const bool installed = (complain = fail, true);

::testing::AssertionResult verdict(const std::string &differences, const char *what)
{
    if (differences.empty())
        return ::testing::AssertionSuccess();
    std::string indented;
    for (const std::string &line : lines(differences))
        indented += "\n    " + line;
    return ::testing::AssertionFailure() << what << ":" << indented << "\n";
}

} // namespace

::testing::AssertionResult sameattrs(const termios &expected, const termios &seen)
{
    return verdict(differences(expected, seen), "the settings differ");
}

::testing::AssertionResult onlyformatchanged(const termios &before, const termios &after)
{
    return verdict(formatchanges(before, after),
                   "not the settings before with the line format applied");
}

::testing::AssertionResult stoppedinwait(Background &ser, const Pty &p)
{
    if (!waitreadable(p.master, 1, 10))
        return ::testing::AssertionFailure() << "no carriage return within 10 s";
    if (!ser.stop())
        return ::testing::AssertionFailure() << "ser ended before it could be stopped in its wait";
    if (descriptorsof(ser.pid(), p.path).empty())
        return ::testing::AssertionFailure()
               << "ser no longer had the port open when stopped after its carriage return";
    return ::testing::AssertionSuccess();
}

} // namespace kit
