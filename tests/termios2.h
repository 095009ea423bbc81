/* SPDX-License-Identifier: MIT */
// A port's input and output speeds as the kernel holds them, which may
// differ from each other: set and read through the kernel's own settings
// record, in a file of its own because that record's header clashes with
// <termios.h>.
#pragma once

// Gives the port the input speed in and the output speed out, in bits per
// second (a standard speed by its code, any other as a custom one, and
// every one as a custom one when custom is set, as programs that set
// rates in bits per second do); false when the port refuses.
bool setspeeds(int fd, unsigned in, unsigned out, bool custom = false);

// The port's input and output speeds in bits per second; false when they
// cannot be read.
bool getspeeds(int fd, unsigned &in, unsigned &out);
