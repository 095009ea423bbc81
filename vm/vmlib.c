/* SPDX-License-Identifier: MIT */
/*
 * vmlib - one exchange with the library's routines on a real port: set the
 * format, send "AT", take the reply, ask the speed. The port is expected in
 * canonical input mode, so the reply is one line.
 *
 * Prints one report line, which the host reads on the guest's console:
 * "@@ lib result init=N initerror=NAME write=N read=N baud=N reply=TEXT",
 * NAME the error initport left in errno when it failed (none when it did
 * not; its number when it is none of the few named here), TEXT the reply
 * with each space, backslash and unprintable byte written as \xHH, so the
 * line stays one word a field ("OK", "OK\x0d").
 */
#include <ser/port.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The name of an error initport may give; numbers differ by architecture. */
static const char *errname(int err, char *buf, size_t size)
{
    static const struct {
        int err;
        const char *name;
    } names[] = {{EINVAL, "EINVAL"}, {EDOM, "EDOM"},     {EOPNOTSUPP, "EOPNOTSUPP"},
                 {EIO, "EIO"},       {ENOTTY, "ENOTTY"}, {EBADF, "EBADF"}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (names[i].err == err)
            return names[i].name;
    snprintf(buf, size, "%d", err);
    return buf;
}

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

    errno = 0;
    int init = initport(fd);
    int initerr = init ? 0 : errno;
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
    char number[16];
    printf("@@ lib result init=%d initerror=%s write=%d read=%d baud=%d reply=%s\n", init,
           init ? "none" : errname(initerr, number, sizeof number), wrote, got, baud, text);
    close(fd);
    return 0;
}
