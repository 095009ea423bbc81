// SPDX-License-Identifier: MIT
// What the parts of the serial driver tests' harness hand each other: the
// builds and boards a guest is made of (boards.cpp), the steps it runs and
// the image that holds them (image.cpp), what its run gave (boot.cpp), and
// the checks of it (checks.cpp, suite.cpp). harness.cpp ties them up.
#pragma once

#include "guest.h"
#include "trace.h"

#include <map>
#include <string>
#include <vector>

namespace vmharness {

using vmtrace::Chip;
using vmtrace::Format;

// ---------------------------------------------------------------- boards

// The programs a guest runs, from one build of this tree, and the C library
// they need there (none for the static musl builds).
struct Build {
    const char *name;
    const char *dir;   // the build's directory; ser at its top, the others in vm/
    const char *libc;  // where the cross C library lives, or "" for the host's
    const char *glibc; // the C library and loader files in it, or nullptr: static
    const char *loader;
    const char *package;          // Debian's package for its compiler, for a missing-part line
    const char *interp = nullptr; // where the programs look for the loader, if not at its path
};

// What a guest runs: the steps on a UART (below), the shorter ones for a
// terminal that keeps no line settings (the SCLP's), or none.
enum class Steps { uart, sclp, none };

// One board: the machine and its wiring, its kernel and modules from the
// cache, its ports, the chip under test and how its trace reads, what the
// driver can show, and the builds it runs. A board leaves out what it has
// as most do. Its device tree's edits are vm/fetch's (each tree's key).
struct Board {
    const char *name;
    const char *qemu;
    // The machine and the ports' wiring; "@" is the run's directory.
    std::vector<const char *> qemuargs;
    const char *arch;                // the cache's subdirectory: kernel, busybox, module sets
    const char *kernel;              // file in it
    const char *dtb = nullptr;       // device tree in it, or nullptr
    const char *modules = "modules"; // module set in it, loaded in its order
    const char *late = nullptr;      // a module set loaded after the steps, before off
    const char *append;
    const char *console, *port;
    const char *marker = nullptr; // the UART whose formats split the chip's trace into steps
    const char *gadget = nullptr; // the far end inside the guest (USB gadget), else the socket
    Chip chip = Chip::none;       // what shows the chip's format, and its decoder
    bool counts = true;           // the driver's TIOCGICOUNT counts the bytes it sends
    bool holds = true;            // the driver keeps output held back while output is stopped
    // The port is one of the kernel's consoles too: ser refuses it without
    // --force, and the steps show both.
    bool portconsole = false;
    // The model raises CTS; else away leaves out crtscts, which would hold
    // the byte for ever.
    bool cts = true;
    // One host thread for all the board's cores: those Linux leaves parked
    // spin, and would keep host cores busy.
    bool singlethread = false;
    const char *off = "poweroff -f";  // the busybox command that ends QEMU
    Format away = {19200, 'E', 7, 2}; // the chip's format after vmprobe away, as it takes it
    // The settings after it, as the driver keeps them.
    const char *awaywords = "19200 7E2 -clocal cread";
    Steps steps = Steps::uart;
    int seconds = 150;   // boot to power-off
    bool banner = false; // lines written on the port before Linux runs (firmware, boot loader)
    bool strace = true;  // the suite has strace
    // The builds it runs: the dynamic one as NAME; the static musl one as
    // NAME-musl; another dynamic one as NAME-BUILD (32-bit programs on a
    // 64-bit kernel); the test suite of a build as BUILD-suite, in a guest
    // of its own, or in the same guest after the steps (suitealong).
    const char *build;
    const char *musl = nullptr;
    const char *also = nullptr;
    const char *suite = nullptr;
    bool suitealong = false;
};

// One test's guest: a board with one of its builds.
struct Target {
    std::string name;
    Board board;
    const Build *build;
    Steps steps;
    const char *suite; // the build whose test suite it runs, or nullptr
    int seconds;
};

// Every target of every board, and the one named (nullptr when none is).
std::vector<Target> targets();
const Target *findtarget(const std::vector<Target> &all, const std::string &name);

// Debian's package of a QEMU system emulator.
const char *qemupackage(const char *qemu);

// ---------------------------------------------------------------- steps

// The steps of a guest's run on a UART, in the order they run, each between
// two marks: the checks name the step whose bytes and formats they read.
enum class Step {
    away,         // the port set away from the format
    tool,         // ser on it
    aftertool,    // its settings shown; away again for the library
    lib,          // the library's exchange
    afterlib,     // the settings shown
    bad,          // ser on bad input
    afterbad,     // the settings shown
    held,         // ser with output stopped, then output restarted
    flowing,      // ser with output flowing
    afterflowing, // the settings shown
    end,          // no step: the mark after the last one
};

// The mark before a step (the end's is the one after the last step), and
// the one after it.
int markof(Step step);
int markafter(Step step);

// A file of the guest: where it comes from on the host, where it goes.
struct File {
    std::string host, guest;
};

// The files a target's guest holds besides its modules.
std::vector<File> guestfiles(const Target &t, const std::string &cache);

// The guest's init script; "" with error said when a line of it cannot be
// made.
std::string initscript(const Target &t, std::string &error);

// Writes the target's initramfs to path; false with error said.
bool initramfs(const Target &t, const std::string &cache, const std::string &path,
               std::string &error);

// ---------------------------------------------------------------- the run

// What one guest's run gave.
struct GuestRun {
    std::string error;                              // why the run did not happen
    std::map<std::string, vmguest::Fields> reports; // "label kind"
    std::vector<std::string> guesterrors;
    bool ended = false;
    std::string capture; // what reached the far end
    std::string logfile; // a second witness: QEMU's copy, or the bytes on the USB bus
    std::string console;
    std::vector<vmtrace::Event> events;
    std::string suite; // the suite's output
};

// Boots the target's guest with its image in dir and plays the device on
// the port's socket until the guest powers off or its time is up.
void boot(const Target &t, const std::string &cache, const std::string &dir, GuestRun &r);

// ---------------------------------------------------------------- checks

// A guest's run as the checks read it.
struct Result {
    const Target &target;
    const GuestRun &guest;
};

// A check of a run, as one test of GoogleTest.
using CheckFunction = void (*)(const Result &);

// Registers check as the test SUITE.NAME of run, which stands once the
// guest ran its steps to their end.
void registercheck(const Result &run, const char *suite, const char *name, CheckFunction check);

// Registers the tests of what the target's guest ran (the steps' in
// checks.cpp, the suite's in suite.cpp).
void registerchecks(const Result &run);
void registersuitechecks(const Result &run);

// The suite's counts, and each test of it that did not pass, for the log.
void printsuite(const char *name, const std::string &output);

} // namespace vmharness
