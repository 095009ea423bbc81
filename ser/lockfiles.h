// SPDX-License-Identifier: MIT
// The lock files that programs using serial ports leave in /var/lock:
// whether one of them shows the device claimed by a live process. Part of
// the tool, not of the library.
#pragma once

#include <limits.h>
#include <sys/types.h>

// The lock file that showed a claim: its path and the live process it
// names, in decimal.
struct LockClaim {
    char path[sizeof "/var/lock/" + NAME_MAX];
    char pid[12];
};

// Opens the lock directory for lockedbyother; -1 when there is none.
int openlockdir();

// Whether a lock file in the lock directory dir shows the device claimed
// by a live process other than this one and the one that started it
// (which may hold the lock on its behalf). given is the path on the
// command line, self the /proc/self/fd/ path of a descriptor of what it
// leads to (opened with O_PATH, never the device itself), rdev the
// device's number. Fills *claim when it does. Reads nothing but regular
// files of the directory, follows no link there, and never blocks but for
// one short wait when a lock file that matters names no process yet (it
// may be being written).
bool lockedbyother(int dir, const char *given, const char *self, dev_t rdev, LockClaim *claim);

// Writes v in decimal at to, with a zero byte after it; returns where that
// zero byte is.
char *putdecimal(char *to, unsigned long v);
