/* SPDX-License-Identifier: MIT */
/*
 * What the preloaded stubs share: each thing a stub does leaves a line in
 * the file that an environment variable names, so that the test sees it
 * really happened; and, for a stub that answers some of the port's
 * requests itself, the ioctl that passes every other one on.
 */
#ifndef SER_TESTS_STUBMARK_H
#define SER_TESTS_STUBMARK_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Appends what to the file that the environment variable named variable
 * gives; nothing when it is not set. */
static void mark(const char *variable, const char *what)
{
    const char *path = getenv(variable);
    if (!path)
        return;
    const int f = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f < 0)
        return;
    if (write(f, what, strlen(what)) < 0) {
        /* the test then finds the marker missing */
    }
    close(f);
}

#ifdef SER_STUB_IOCTL
/*
 * A stub that defines SER_STUB_IOCTL before including this file takes
 * over ioctl: it defines stubanswers, which answers a request itself
 * (filling in arg as the driver would) and returns nonzero, and the
 * request then succeeds; or returns zero, and the request goes on to the
 * C library's ioctl.
 */
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/ioctl.h>

static int stubanswers(unsigned long request, void *arg);

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (stubanswers(request, arg))
        return 0;
    int (*real)(int, unsigned long, ...);
    *(void **)&real = dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, arg);
}
#endif

#endif
