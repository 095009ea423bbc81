// SPDX-License-Identifier: MIT
#include "check.h"

namespace kit {

namespace {

// Records a non-fatal failure, so the kit call that complained returns to its caller and the test
// runs on; the caller must still check what it got, such as Pty::ok().
void fail(const std::string &what)
{
    ADD_FAILURE() << what;
}

// Every suite that links this part reports the kit's own failures as its
// test's failures.
[[maybe_unused]] const bool installed = (complain = fail, true);

::testing::AssertionResult verdict(const std::string &differences, const char *what)
{
    // The text alone decides: an empty string passes, anything else fails.
    if (differences.empty())
        return ::testing::AssertionSuccess();
    std::string indented;
    for (const std::string &line : lines(differences))
        indented += "\n    " + line;
    return ::testing::AssertionFailure() << what << ":" << indented << "\n";
}

// "what: expected expected, seen seen" when they differ, each quoted as
// a C string, so that line ends and carriage returns show.
std::string unlike(const char *what, const std::string &expected, const std::string &seen)
{
    // A difference becomes one line ending in a line feed, so results can be appended to each
    // other and split again by lines(). Equal strings add nothing.
    if (expected == seen)
        return "";
    return std::string(what) + ": " + ::testing::PrintToString(expected) + " expected, " +
           ::testing::PrintToString(seen) + " seen\n";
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

::testing::AssertionResult refusedorused(const Outcome &r, const Pty &p, const termios &before,
                                         const std::string &refusal)
{
    const bool refused = !refusal.empty();
    // The time-out is tested first because a run killed at its limit may show a signal too. Kept
    // as text, a run without an exit status can match neither "0" nor "1".
    const std::string status = r.timedout ? "none (timed out)"
                               : r.signal ? "none (signal " + std::to_string(r.signal) + ")"
                                          : std::to_string(r.status);
    const std::string expected = refused ? "1" : "0";
    std::string found =
        status == expected ? "" : "exit status: " + expected + " expected, " + status + " seen\n";
    found += unlike("standard output", "", r.out);
    found += unlike("standard error", refusal, r.err);
    // Draining takes the bytes, so a second verdict on the same port would find none. It waits for
    // quiet, so an extra carriage return shows as "\r\r" and fails.
    found += unlike("at the far end", refused ? "" : "\r", drain(p.master));
    // Settings are compared only after a refusal, since a used port is meant to change its format.
    if (refused)
        for (const std::string &line : lines(differences(before, p.attrs())))
            found += "settings: " + line + "\n";
    return verdict(found, refused ? "ser did not refuse the port as expected"
                                  : "ser did not use the port as expected");
}

::testing::AssertionResult stoppedinwait(Background &ser, const Pty &p)
{
    if (!waitreadable(p.master, 1, 10))
        return ::testing::AssertionFailure() << "no carriage return within 10 s";
    if (!ser.stop())
        return ::testing::AssertionFailure() << "ser ended before it could be stopped in its wait";
    // Looked up only once ser is stopped, so it cannot close the port between this look and the
    // test's next step.
    if (descriptorsof(ser.pid(), p.path).empty())
        return ::testing::AssertionFailure()
               << "ser no longer had the port open when stopped after its carriage return";
    return ::testing::AssertionSuccess();
}

} // namespace kit
