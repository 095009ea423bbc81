/* A C program using the port routines: proves port.h is valid C and the
 * library links into a C program with nothing but the C library. */
#define _DEFAULT_SOURCE /* cfmakeraw */
#define _XOPEN_SOURCE 600
#include <ser/port.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 2;
    int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return 2;

    struct termios raw;
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);

    char cmd[20] = "AT";
    if (initport(fd) != 1 || getbaud(fd) != 9600 || writeport(fd, cmd) != 1)
        return 1;
    char line[8] = {0};
    size_t got = 0;
    while (got < 3) {
        ssize_t n = read(master, line + got, sizeof line - got);
        if (n <= 0)
            return 1;
        got += (size_t)n;
    }
    if (got != 3 || memcmp(line, "AT\r", 3) != 0)
        return 1;

    char reply[254];
    if (write(master, "OK\n", 3) != 3)
        return 1;
    usleep(100000); /* let the whole reply reach the port */
    if (readport(fd, reply) != 1 || strcmp(reply, "OK") != 0)
        return 1;
    close(fd);
    close(master);
    return 0;
}
