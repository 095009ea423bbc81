// SPDX-License-Identifier: MIT
// The reply read, readport. It reports on standard output through the C
// library's stdio, in order with a caller's own output; in a file of its
// own, so that a program that reads no reply (ser itself) does not carry
// stdio when it is linked statically. Its contract is in port.h.

#include "port.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int readport(int fd, char *result)
{
    const ssize_t iIn = read(fd, result, SER_REPLY_SIZE);
    if (iIn < 0) {
        const int err = errno;
        if (err == EAGAIN)
            fputs("SERIAL EAGAIN ERROR\n", stdout);
        else
            printf("SERIAL read error %d %s\n", err, strerror(err));
        return 0;
    }
    // Drop the final byte received; with nothing received, hand back the
    // empty text rather than what the buffer held before.
    result[iIn > 0 ? iIn - 1 : 0] = '\0';
    return 1;
}
