/* SPDX-License-Identifier: MIT */
/*
 * What the preloaded stubs share: each thing a stub does leaves a line in
 * the file that an environment variable names, so that the test sees it
 * really happened.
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

#endif
