// SPDX-License-Identifier: MIT
// The chip-trace decoders on traces recorded from the guests.
#include "trace.h"

#include <gtest/gtest.h>

namespace {

TEST(Trace, Placeholder)
{
    EXPECT_TRUE(vmtrace::parse("", vmtrace::chip::none).empty());
}

} // namespace
