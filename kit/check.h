/* SPDX-License-Identifier: MIT */
// The kit's part for GoogleTest suites: its failures become test
// failures, tables of cases print and name their tests by their name
// field, and settings are compared with failures in stty's words.
#pragma once

#include "kit.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace kit {

// A case of a table prints as its name, in failures and in the list of
// tests. Found by argument-dependent lookup: a file whose case types live
// in its own namespace brings it in with "using kit::operator<<;".
template <class Case> auto operator<<(std::ostream &os, const Case &c) -> decltype(os << c.name)
{
    return os << c.name;
}

// The test's name for a case of a table: its name field.
struct CaseName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
};

// Whether seen says the same as expected; the failure lists what differs,
// one setting a line in stty's words.
::testing::AssertionResult sameattrs(const termios &expected, const termios &seen);

// Whether after is before with the line format applied and nothing else
// changed: "c_cflag: -cstopb expected, cstopb seen" when a stop bit was
// left.
::testing::AssertionResult onlyformatchanged(const termios &before, const termios &after);

// The verdict on a run of ser on port p: refused with the line refusal
// (exit status 1, that line on standard error, nothing at the far end, the
// port's settings as before), or, when refusal is "", the port used (exit
// status 0, nothing on standard error, one carriage return at the far
// end). Nothing on standard output either way. Reads what reached the far
// end; the failure lists each thing that differs, as "exit status: 1
// expected, 0 seen".
::testing::AssertionResult refusedorused(const Outcome &r, const Pty &p, const termios &before,
                                         const std::string &refusal);

// Once its carriage return has arrived at the far end of port p, ser
// (run as ser, on p) is in its half-second wait, with the port still
// open: stopped there, it stays in it for as long as the test needs,
// however busy the machine and whether or not it runs under an emulator.
// Fails, saying why, when no carriage return came within 10 s, when ser
// ended before it could be stopped, or when it no longer had the port open.
::testing::AssertionResult stoppedinwait(Background &ser, const Pty &p);

} // namespace kit
