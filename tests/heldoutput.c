/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into a dynamically linked ser: every port reports one byte
 * still held in its output queue (TIOCOUTQ), as a UART does whose output
 * is stopped by flow control, and each tcflush leaves a line in the file
 * that SER_HELD_MARKER names, so the test sees that it really happened.
 */
#define _GNU_SOURCE
#define SER_STUB_IOCTL
#include "stubmark.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <termios.h>

static int stubanswers(unsigned long request, void *arg)
{
    if (request != TIOCOUTQ)
        return 0;
    mark("SER_HELD_MARKER", "TIOCOUTQ\n");
    *(int *)arg = 1;
    return 1;
}

int tcflush(int fd, int queue)
{
    mark("SER_HELD_MARKER", queue == TCOFLUSH ? "tcflush TCOFLUSH\n" : "tcflush other\n");
    int (*real)(int, int);
    *(void **)&real = dlsym(RTLD_NEXT, "tcflush");
    return real(fd, queue);
}
