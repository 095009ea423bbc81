/* SPDX-License-Identifier: MIT */
/*
 * vmlib - one exchange with the library's routines on a real port: set the
 * format, send "AT", take the reply, ask the speed. The port is expected in
 * canonical input mode, so the reply is one line.
 *
 * Prints one report line, which the host reads on the guest's console:
 * "@@ lib result init=N write=N read=N baud=N reply=TEXT", TEXT the reply
 * with each space, backslash and unprintable byte written as \xHH, so the
 * line stays one word a field ("OK", "OK\x0d").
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
    char cmd[SER_COMMAND_SIZE] = "AT";
    int wrote = writeport(fd, cmd);
    char reply[SER_REPLY_SIZE];
    memset(reply, 0, sizeof reply);
    int got = readport(fd, reply);
    int baud = getbaud(fd);

    char text[4 * sizeof reply + 1] = "";
    size_t at = 0;
    for (size_t i = 0; i < strlen(reply); i++) {
        unsigned char c = (unsigned char)reply[i];
        if (c > ' ' && c < 0x7f && c != '\\')
            text[at++] = (char)c;
        else
            at += (size_t)sprintf(text + at, "\\x%02x", c);
    }
    text[at] = '\0';
    printf("@@ lib result init=%d write=%d read=%d baud=%d reply=%s\n", init, wrote, got, baud,
           text);
    close(fd);
    return 0;
}
