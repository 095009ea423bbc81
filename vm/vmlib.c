/* SPDX-License-Identifier: MIT */
/*
 * vmlib - one exchange with the library's routines on a real port: set the
 * format, send "AT", take the reply, ask the speed. The port is expected in
 * canonical input mode, so the reply is one line.
 *
 * Prints one line: "@@ lib init=N write=N read=N baud=N reply=HEX".
 */
#include <ser/port.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: vmlib PORT\n", stderr);
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror("vmlib: open");
        return 2;
    }
    fcntl(fd, F_SETFL, 0);
    alarm(20); /* a reply that never comes ends the run, not the guest */

    int init = initport(fd);
    char cmd[20] = "AT";
    int wrote = writeport(fd, cmd);
    char reply[254];
    memset(reply, 0, sizeof reply);
    int got = readport(fd, reply);
    int baud = getbaud(fd);

    char hex[2 * sizeof reply + 1] = "";
    for (size_t i = 0; i < strlen(reply); i++)
        sprintf(hex + 2 * i, "%02x", (unsigned char)reply[i]);
    printf("@@ lib init=%d write=%d read=%d baud=%d reply=%s\n", init, wrote, got, baud, hex);
    close(fd);
    return 0;
}
