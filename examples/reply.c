/* SPDX-License-Identifier: MIT */
/* reply - send a command, read one reply and the input speed, with the
 * ser port library.
 *
 *   reply DEVICE   talk to the device on a real port
 *   reply          play the device too, on a pseudo-terminal made here
 *
 * Build with CMake (find_package(ser), target ser::port) or with
 * pkg-config: cc reply.c $(pkg-config --cflags --libs ser)
 */
#define _DEFAULT_SOURCE /* cfmakeraw */
#define _XOPEN_SOURCE 600
#include <ser/port.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Says on standard error which step failed and why, and gives the status. */
static int failed(const char *step, int err)
{
    if (err)
        fprintf(stderr, "reply: %s failed: %s\n", step, strerror(err));
    else
        fprintf(stderr, "reply: %s failed\n", step);
    return 1;
}

int main(int argc, char *argv[])
{
    int device = -1; /* the far end, when it is simulated here */
    const char *path = argc > 1 ? argv[1] : NULL;
    if (!path) {
        device = posix_openpt(O_RDWR | O_NOCTTY);
        if (device < 0 || grantpt(device) != 0 || unlockpt(device) != 0) {
            perror("pseudo-terminal");
            return 1;
        }
        path = ptsname(device);
    }

    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    if (!isatty(fd)) {
        fprintf(stderr, "%s: not a terminal device\n", path);
        close(fd);
        return 1;
    }
    /* Raw input, so the reply comes as the device sent it; then 9600 8N1. */
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    if (!initport(fd))
        return failed("initport", errno);

    char cmd[SER_COMMAND_SIZE] = "AT";
    if (!writeport(fd, cmd))
        return failed("writeport", 0);
    if (device >= 0) {
        /* The simulated device takes the command AT and answers OK. */
        char got[8];
        size_t n = 0;
        while (n < 3) {
            ssize_t r = read(device, got + n, sizeof got - n);
            if (r <= 0)
                return failed("the simulated device's read", r < 0 ? errno : 0);
            n += (size_t)r;
        }
        if (n != 3 || memcmp(got, "AT\r", 3) != 0) {
            fprintf(stderr, "reply: the simulated device expected AT CR, %u bytes seen\n",
                    (unsigned)n);
            return 1;
        }
        if (write(device, "OK\n", 3) != 3)
            return failed("the simulated device's answer", errno);
        usleep(100000);
    }

    char reply[SER_REPLY_SIZE];
    if (!readport(fd, reply))
        return failed("readport", 0);
    printf("reply \"%s\" at %d baud\n", reply, getbaud(fd));
    close(fd);
    if (device >= 0)
        close(device);
    return 0;
}
