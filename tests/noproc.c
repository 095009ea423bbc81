/* SPDX-License-Identifier: MIT */
/*
 * noproc PROGRAM [ARG...] - runs PROGRAM where there is no /proc: in a
 * mount namespace of its own, with an empty read-only tmpfs over /proc.
 * Exits 125 when that cannot be made, before PROGRAM runs. For the tests
 * of what ser does on a system without /proc; needs the rights to make a
 * mount namespace (root, or root in a user namespace). The dynamic
 * loader finds $ORIGIN, the program's own directory, through
 * /proc/self/exe; it is given here as LD_ORIGIN_PATH, the loader's own
 * fallback, so that a program of a build tree still finds its libraries.
 */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs("usage: noproc PROGRAM [ARG...]\n", stderr);
        return 125;
    }
    /* Private first, so that the tmpfs reaches no other namespace; in a
     * chroot, whose root is no mount point, the namespace it was started
     * in decides. */
    if (unshare(CLONE_NEWNS) != 0 ||
        (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 &&
         mount(NULL, "/proc", NULL, MS_REC | MS_PRIVATE, NULL) != 0) ||
        mount("tmpfs", "/proc", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") !=
            0 ||
        access("/proc/self", F_OK) == 0) {
        perror("noproc: hiding /proc");
        return 125;
    }
    char origin[4096];
    const char *slash = strrchr(argv[1], '/');
    if (slash && (size_t)(slash - argv[1]) < sizeof origin) {
        memcpy(origin, argv[1], (size_t)(slash - argv[1]));
        origin[slash - argv[1]] = '\0';
        setenv("LD_ORIGIN_PATH", origin, 1);
    }
    execv(argv[1], argv + 1);
    perror("noproc: exec");
    return 125;
}
