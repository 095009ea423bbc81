// SPDX-License-Identifier: MIT
// What the two QEMU harnesses (the drivers' guests, ser_vm_tests, and the
// plug guest, ser_vm_plug) share beyond the far-end kit: the guests'
// report lines, the sockets QEMU connects to, QEMU started so that it dies
// with the harness, and the skip for a missing part.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vmguest {

// Bytes as spaced hex digits for a failure ("0d 41 54"), "(none)" for none.
std::string hex(const std::string &bytes);

// The bytes of hex digits written without spaces ("0d4154").
std::string unhex(const std::string &digits);

// The key=value words of a report line.
using Fields = std::map<std::string, std::string>;
Fields fields(const std::string &text);

// A field's text, "(missing)" when there is none; its number, -1 when
// there is none.
std::string get(const Fields &f, const std::string &key);
long number(const Fields &f, const std::string &key);

// A Unix socket listening at path for one of QEMU's chardevs; -1 with
// error said when it cannot be made.
int listenat(const std::string &path, std::string &error);

// QEMU's command line as both harnesses start it: TCG with one CPU and
// megabytes of memory, no default devices, user configuration or display,
// ending instead of rebooting, booting kernel with initrd; the guest's
// own devices go after it.
std::vector<std::string> qemucommand(const std::string &qemu, int megabytes,
                                     const std::string &kernel, const std::string &initrd);

// Starts QEMU (args[0] searched on PATH) with standard input from
// /dev/null and its output in log; it is killed when this program ends,
// whatever ends it. The process, or -1.
pid_t startqemu(const std::vector<std::string> &args, const std::string &log);

// What to exit with when a part the guest needs is missing: outside CI a
// skip (77) with how to get it on standard output, under CI=true a failure.
int unprepared(const std::string &guest, const std::string &missing);

// The run's directory: kept with SER_VM_KEEP set (and said where), else
// its files and itself removed.
void finish(const std::string &dir);

} // namespace vmguest
