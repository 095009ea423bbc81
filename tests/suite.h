/* SPDX-License-Identifier: MIT */
// What the suite's files share beyond the far-end kit: the ser binary
// under test, run as a user would, and the emulator the build may run
// programs under.
#pragma once

#include <kit/check.h>
#include <kit/kit.h>

#include <string>
#include <vector>

using namespace kit;

// The tables of cases of each file live in its unnamed namespace, where
// GoogleTest's printer finds the kit's way of printing a case by its
// name; this is the same unnamed namespace in every file that includes it.
namespace {            // NOLINT(cert-dcl59-cpp)
using kit::operator<<; // NOLINT(misc-unused-using-decls)
} // namespace

// argv for a program built for the target: behind the emulator's command
// and arguments when the tests run under user-mode emulation.
std::vector<std::string> target(std::vector<std::string> argv);

// Whether the tests run under user-mode emulation. Tracing with strace and
// programs that start other target programs are then out of reach.
bool emulated();

// Runs the ser binary under test with args after it.
Outcome runser(const std::vector<std::string> &args, const RunOptions &opt = {});

// Whether ser's system calls can be traced here: strace is installed and
// the build is native.
bool traceable();

// argv under strace, with the trace in log and strace's options (such as
// "-e", "trace=close"). A sanitized program runs there without its leak
// check, which cannot work under ptrace.
std::vector<std::string> straced(const std::string &log, const std::vector<std::string> &options,
                                 const std::vector<std::string> &argv);

// The C library's text for an error number, as the binary under test
// prints it: from the error-text program built with the same C library
// (run like the binary, under the emulator when there is one), or from
// this process's own strerror when no such program is given.
std::string errtext(int err);

// Whether an ELF file asks for a dynamic loader, so that a preloaded
// library reaches it.
bool dynamic(const std::string &path);

// ---------------------------------------------------------------- lock files

// Gives this process, and every program it starts from then on, a lock
// directory of its own: a mount namespace of its own with an empty tmpfs
// on the directory /var/lock leads to, so that suites side by side never
// see each other's lock files and the machine's own directory sees none of
// them. Done once per process. "" when it is so; otherwise why it cannot
// be (a test then skips, saying so): where that directory is missing, as
// in a root whose /run is empty, nothing is mounted.
std::string privatelocks();

// privatelocks' mount, for the lock directory link leads to: an empty
// tmpfs, mode 1777, on that directory itself, never on one on its way.
// For a mount namespace of this process's own. "" when mounted; otherwise
// why not, as privatelocks says it.
std::string mountlockdir(const std::string &link);

// The path of this suite's own binary, as it was before privatelocks.
std::string suitebinary();

// The lock file a program makes for the device at path, in the manner of
// most of them: its path below /dev/ with "/" as "_", or its last
// component elsewhere.
std::string lockfile(const std::string &path);

// A lock file made for a test, as dial-out programs make theirs (O_EXCL),
// removed at the end.
struct LockFile {
    std::string path;
    bool made = false;
    LockFile(std::string p, const std::string &content);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
};

// A process number in the usual lock file form: ten characters and a line
// feed.
std::string lockcontent(pid_t pid);

// A process that lives, doing nothing, until it goes out of scope.
struct Sleeper {
    Child child;
    Sleeper();
    pid_t pid() const { return child.pid; }
};

// The number of a process that has ended and been reaped.
pid_t deadpid();
