// SPDX-License-Identifier: MIT
// The lock files that programs using serial ports leave in /var/lock:
// whether one of them shows the device claimed by a live process. Part of
// the tool, not of the library.
#pragma once

#include "device.h"

// The lock file that showed a claim: its path and the live process it
// names, in decimal ("not known" for a file of root's that ser may not
// read).
struct LockClaim {
    char path[sizeof "/var/lock/" + NAME_MAX];
    char pid[12];
};

// Whether a lock file in the lock directory shows the device claimed by a
// live process other than this one and the one that started it (which
// may hold the lock on its behalf). A file counts when root owns it, or
// its owner is one of the user ids of the process it names (or those
// cannot be known). The device's names are worked out from d and compared
// with the files' names as text: nothing a file's name spells is looked
// up. Fills *claim when one shows a claim. Reads nothing but regular
// files, each the very node found in the directory, never blocks but for
// one short wait when a lock file that matters names no process yet (it
// may be being written); false when there is no lock directory.
bool lockedbyother(const Device &d, LockClaim *claim);
