/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into a dynamically linked ser: the first time ser waits
 * (nanosleep), the file SER_LOCK_FILE gets the text SER_LOCK_TEXT, as a
 * program that made its lock file a moment ago writes its process id into
 * it, and the file SER_LOCK_MARKER gets a line, so the test sees that it
 * really happened while ser waited.
 */
#define _GNU_SOURCE
#include "stubmark.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    static int written;
    const char *file = getenv("SER_LOCK_FILE");
    const char *text = getenv("SER_LOCK_TEXT");
    if (!written && file && text) {
        written = 1;
        const int f = open(file, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (f >= 0 && write(f, text, strlen(text)) == (ssize_t)strlen(text))
            mark("SER_LOCK_MARKER", "written\n");
        if (f >= 0)
            close(f);
    }
    int (*real)(const struct timespec *, struct timespec *);
    *(void **)&real = dlsym(RTLD_NEXT, "nanosleep");
    return real(request, remaining);
}
