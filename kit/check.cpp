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

} // namespace kit
