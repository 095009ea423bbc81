// SPDX-License-Identifier: MIT
// The host's side of the serial driver tests. Boots one guest under QEMU
// (boot.cpp) with the port under test's far end on a Unix socket that this
// program serves, or on the gadget side of a USB link inside the guest;
// the guest (image.cpp) runs ser, the library program, the bad-input runs
// and the held-output runs, and the checks (checks.cpp, suite.cpp) read
// what the guest reported, what reached the far end and what the chip's
// witness (vm/trace.h) saw of its format.
//
// Usage: ser_vm_tests TARGET CACHEDIR [gtest options], TARGET being one of
// the boards' targets (boards.cpp). Exits 77 (skipped) when QEMU or the
// guest's parts are missing outside CI; under CI=true that is a failure.
//        ser_vm_tests --list
// prints the targets, one a line, for CTest to register a test of each
// (vm/guests.cmake) and tools/lint to hold vm/README.md's boards to.

#include "harness.h"

#include <kit/kit.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

using namespace vmharness;

// What the target's guest needs and does not have, with how to get it; ""
// when nothing is missing.
std::string missing(const Target &t, const std::string &cache)
{
    const Board &b = t.board;
    if (!kit::have(b.qemu))
        return std::string(b.qemu) + " not found: install Debian's " + qemupackage(b.qemu);
    if (access((cache + "/" + b.arch + "/ready").c_str(), R_OK) != 0)
        return "the guest's kernel is not in " + cache + ": vm/fetch " + cache +
               " fills it from Debian's archive";
    std::vector<File> parts = guestfiles(t, cache);
    if (b.dtb)
        parts.push_back({cache + "/" + b.arch + "/" + b.dtb, ""});
    for (const File &f : parts) {
        if (access(f.host.c_str(), R_OK) == 0)
            continue;
        std::string no = "no " + f.host + ": ";
        if (f.host.compare(0, cache.size(), cache) == 0)
            no += "vm/fetch " + cache + " fills it from Debian's archive";
        else if (strncmp(t.build->name, "musl-", 5) == 0)
            no += std::string("the test vm.musl builds it (it needs Debian's ") + t.build->package +
                  " and musl-tools)";
        else
            no += std::string("the ") + t.build->name + " build needs Debian's " + t.build->package;
        return no;
    }
    return "";
}

// Each target as "NAME board=BOARD build=BUILD made=HOW [triplet=TRIPLET]
// seconds=N [suite=BUILD]": the board it is a build of; how its build is
// made: with this harness (host), by the cross build of this tree for its
// architecture (cross, with the toolchain's triplet) or by the test
// vm.musl (musl); how long its guest may run; the build whose test suite
// it runs. False, with the target said, when a row names no build.
bool printtargets(const std::vector<Target> &all)
{
    for (const Target &t : all) {
        if (!t.build) {
            fprintf(stderr, "ser_vm_tests: the target %s names no build of boards.cpp\n",
                    t.name.c_str());
            return false;
        }
        printf("%s board=%s build=%s", t.name.c_str(), t.board.name, t.build->name);
        // Debian's cross toolchains keep their C library in /usr/TRIPLET.
        const char *usr = "/usr/";
        if (!t.build->glibc)
            printf(" made=musl");
        else if (strncmp(t.build->libc, usr, strlen(usr)) == 0)
            printf(" made=cross triplet=%s", t.build->libc + strlen(usr));
        else
            printf(" made=host");
        printf(" seconds=%d", t.seconds);
        if (t.suite)
            printf(" suite=%s", t.suite);
        printf("\n");
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const std::vector<Target> all = targets();
    if (argc == 2 && strcmp(argv[1], "--list") == 0)
        return printtargets(all) ? 0 : 1;
    const Target *t = argc == 3 ? findtarget(all, argv[1]) : nullptr;
    if (!t) {
        fputs("usage: ser_vm_tests TARGET CACHEDIR [gtest options], or ser_vm_tests --list; "
              "TARGET one of:",
              stderr);
        for (const Target &each : all)
            fprintf(stderr, " %s", each.name.c_str());
        fputs("\n", stderr);
        return 2;
    }
    const std::string cache = argv[2];
    const std::string lack = missing(*t, cache);
    if (!lack.empty())
        return vmguest::unprepared(t->name, lack);

    // The run's directory, under TMPDIR when that is set.
    const char *tmp = getenv("TMPDIR");
    std::string made = std::string(tmp && *tmp ? tmp : "/tmp") + "/ser-vm.XXXXXX";
    if (!mkdtemp(made.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = made;
    GuestRun guest;
    std::string error;
    const double start = kit::now();
    if (!initramfs(*t, cache, dir + "/initramfs.cpio", error))
        guest.error = "cannot build the initramfs: " + error;
    else
        boot(*t, cache, dir, guest);
    // The whole run, and how long Linux had been up when its devices were
    // there and the steps began.
    const auto up = guest.reports.find("boot up");
    printf("%s guest: %.1f s (Linux up %s s at the first step)\n", t->name.c_str(),
           kit::now() - start,
           vmguest::get(up == guest.reports.end() ? vmguest::Fields() : up->second, "seconds")
               .c_str());
    if (t->suite)
        printsuite(t->name.c_str(), guest.suite);
    // The tests of what this guest ran.
    const Result run = {*t, guest};
    if (t->suite)
        registersuitechecks(run);
    registerchecks(run);
    const int status = RUN_ALL_TESTS();
    vmguest::finish(dir);
    return status;
}
