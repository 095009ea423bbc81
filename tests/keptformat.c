/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into a dynamically linked ser: the port's driver takes every
 * settings change but keeps a format of its own, as a UART does that
 * cannot do what it was asked. SER_KEPT says what it keeps: "19200" (that
 * speed both ways), "cstopb" (two stop bits), "-clocal" (modem lines
 * honoured), or "none" (no line settings at all: like the kernel for a
 * driver without any, it keeps only the receiver, modem-line and hang-up
 * bits of the change). With SER_KEPT_SERIAL set, the port is a serial line:
 * it describes itself when asked (TIOCGSERIAL), as the drivers of real
 * UARTs do and consoles and pseudo-terminals do not. Each change, and each
 * such description, leaves a line in the file that SER_KEPT_MARKER names,
 * so the test sees that the driver was really asked.
 */
#define _GNU_SOURCE
#define SER_STUB_IOCTL
#include "stubmark.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

static int stubanswers(unsigned long request, void *arg)
{
    (void)arg;
    if (request != TIOCGSERIAL || !getenv("SER_KEPT_SERIAL"))
        return 0;
    mark("SER_KEPT_MARKER", "TIOCGSERIAL\n");
    return 1;
}

int tcsetattr(int fd, int when, const struct termios *asked)
{
    int (*real)(int, int, const struct termios *);
    *(void **)&real = dlsym(RTLD_NEXT, "tcsetattr");
    const char *kept = getenv("SER_KEPT");
    struct termios t = *asked;
    if (!kept)
        return real(fd, when, &t);
    mark("SER_KEPT_MARKER", "tcsetattr\n");
    if (strcmp(kept, "19200") == 0) {
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
    } else if (strcmp(kept, "cstopb") == 0) {
        t.c_cflag |= CSTOPB;
    } else if (strcmp(kept, "-clocal") == 0) {
        t.c_cflag &= ~(tcflag_t)CLOCAL;
    } else if (strcmp(kept, "none") == 0) {
        const tcflag_t soft = HUPCL | CREAD | CLOCAL;
        if (tcgetattr(fd, &t) != 0)
            return -1;
        t.c_cflag = (t.c_cflag & ~soft) | (asked->c_cflag & soft);
    }
    return real(fd, when, &t);
}
