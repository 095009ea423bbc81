// SPDX-License-Identifier: MIT
// What the device is called, worked out from the device itself: its
// kernel's name below /dev and the links udev made for it. Nothing a name
// from elsewhere spells is looked up. Part of the tool, not of the library.
#pragma once

#include <limits.h>
#include <sys/types.h>

// The device ser was given, before it is opened.
struct Device {
    const char *given;      // the path on the command line
    dev_t rdev;             // its number
    char own[NAME_MAX + 1]; // its own path below /dev, "ttyS0", "pts/3"; "" when not known
};

// Fills d->own from the device's number: a pseudo-terminal's name from
// the number itself, any other's from sysfs (/sys/dev/char), and where
// there is no sysfs from the path of node (an O_PATH descriptor of it) as
// /proc shows it. Reads nothing that a user other than root can make.
void findown(Device *d, int node);

// Whether the kernel writes its console on the device: its own name is
// one of /sys/class/tty/console/active's. False when that cannot be read.
bool isconsole(const Device &d);

// The links udev made for the device, as paths below /dev
// ("serial/by-id/usb-..."), read from udev's own record of it into text
// (size bytes); links[] points into text. Returns how many, at most max;
// 0 where there is no such record.
int udevlinks(dev_t rdev, char *text, size_t size, const char **links, int max);

// The last component of a path ("" for one that ends in "/").
const char *lastcomponent(const char *path);

// Writes v in decimal at to, with a zero byte after it; returns where that
// zero byte is.
char *putdecimal(char *to, unsigned long v);

// Started with a standard stream closed, an open would hand out 0, 1 or
// 2, and every message meant for the console would go to that file: moves
// such a descriptor above them (the closed stream stays closed). Returns
// the descriptor, or -1 with errno as the open or the move left it.
int abovestreams(int fd);

// Reads what one read gives of the file at path, up to size - 1 bytes,
// and ends it with a zero byte; the count, or -1. For the kernel's and
// udev's files, which one read gives whole, and which no user can make.
ssize_t readtext(const char *path, char *text, size_t size);

// Writes the /proc path of descriptor fd ("/proc/self/fd/N") at to, which
// has room for 32 bytes.
void procfdpath(char *to, int fd);
