/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into a dynamically linked ser: every port reports one byte
 * still held in its output queue (TIOCOUTQ), as a UART does whose output
 * is stopped by flow control, and each tcflush leaves a line in the file
 * that SER_HELD_MARKER names, so the test sees that it really happened.
 */
#define _GNU_SOURCE
#include "stubmark.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == TIOCOUTQ) {
        mark("SER_HELD_MARKER", "TIOCOUTQ\n");
        *(int *)arg = 1;
        return 0;
    }
    int (*real)(int, unsigned long, ...);
    *(void **)&real = dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, arg);
}

int tcflush(int fd, int queue)
{
    mark("SER_HELD_MARKER", queue == TCOFLUSH ? "tcflush TCOFLUSH\n" : "tcflush other\n");
    int (*real)(int, int);
    *(void **)&real = dlsym(RTLD_NEXT, "tcflush");
    return real(fd, queue);
}
