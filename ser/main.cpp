// SPDX-License-Identifier: MIT
// ser - wake a device on a serial line by sending it one carriage return
// at 9600 baud, 8N1, receiver on, modem-control lines ignored.
//
// Exit status 0 when the carriage return left at that format, 1 otherwise.
// Nothing is printed on success.

#include "port.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifndef SER_VERSION
#define SER_VERSION "unknown"
#endif

// The port descriptor for the whole run; -1 until (or unless) it is open.
int fd = -1;

namespace {

constexpr char usage[] =
    "Usage: ser DEVICE\n"
    "Wake the device on the serial line DEVICE by sending it one carriage return.\n"
    "The line is set to 9600 baud both ways, 8 data bits, no parity, 1 stop bit,\n"
    "receiver on, modem-control lines ignored; its other settings are kept.\n"
    "After the write ser waits half a second and closes the port.\n"
    "A device whose name starts with a dash is given as ./-name.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the carriage return left at 9600 8N1, 1 otherwise.\n";

// The one line for a path that cannot be a serial port, whether it is
// found so before the open or after it.
constexpr char notterminal[] = "***UNABLE TO OPEN PORT: not a terminal device\n";

// The line for a driver that took the change but kept another speed or
// format than 9600 8N1.
constexpr char notkept[] = "***UNABLE TO SET PORT: the driver did not keep 9600 8N1\n";

// Prints text on standard output for --help and --version; the status
// tells whether it really got out.
int show(const char *text)
{
    fputs(text, stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

// Started with a standard stream closed, the open would hand out 0, 1 or 2
// and every message meant for the console would go to the port or file.
// Move the descriptor above them; the closed stream stays closed.
int offstdstreams(int port)
{
    if (port < 0 || port > 2)
        return port;
    const int moved = fcntl(port, F_DUPFD, 3);
    // With the descriptor limit at 3 the kernel calls 3 itself invalid;
    // the real cause is that no descriptor above 2 is free.
    const int err = moved < 0 && errno == EINVAL ? EMFILE : errno;
    close(port);
    errno = err;
    return moved;
}

// Whether the port still holds output that has not left: a UART whose
// output is stopped by flow control keeps the byte in the driver after
// the write returned. Where the driver cannot tell, the byte counts as
// gone.
bool outputheld(int port)
{
    int queued = 0;
    return ioctl(port, TIOCOUTQ, &queued) == 0 && queued > 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fputs("***UNABLE TO OPEN PORT: no device given (usage: ser DEVICE)\n", stderr);
        return 1;
    }
    // Options only as the whole first argument; anything else is the device.
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)
        return show(usage);
    if (strcmp(argv[1], "--version") == 0)
        return show("ser " SER_VERSION "\n");

    // Only a character device can be a terminal. Anything else is refused
    // before it is opened for reading and writing: such an open would
    // already complete the open of every program waiting on a FIFO. A path
    // that cannot be looked up is left to the open to report.
    struct stat node;
    if (stat(argv[1], &node) == 0 && !S_ISCHR(node.st_mode)) {
        fputs(notterminal, stderr);
        return 1;
    }

    fd = offstdstreams(open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (fd == -1) {
        perror("***UNABLE TO OPEN PORT");
        return 1;
    }

    // A character device that is not a terminal (/dev/null, say) gets no
    // setting and no byte.
    if (!isatty(fd)) {
        fputs(notterminal, stderr);
        close(fd);
        return 1;
    }

    fcntl(fd, F_SETFL, 0); // blocking for the settings, the write and the wait
    // Without the format the carriage return would leave at whatever the
    // port had: send nothing (the kernel refuses the change, for one, to a
    // background process group of the port's own terminal, and a driver
    // may keep a speed or format of its own). A terminal whose driver keeps
    // no line settings at all (a virtual console such as IBM Z's sclp one)
    // has no wire with a speed: the byte goes out as at any format.
    if (!initport(fd) && errno != EOPNOTSUPP) {
        if (errno == EINVAL)
            fputs(notkept, stderr);
        else
            perror("***UNABLE TO SET PORT");
        close(fd);
        return 1;
    }

    char sCmd[SER_COMMAND_SIZE];
    sCmd[0] = '\0';
    if (!writeport(fd, sCmd)) {
        fputs("***WRITE FAILED\n", stdout);
        close(fd);
        return 1;
    }

    usleep(500000); // give the line time to carry the byte before closing
    // Output held back by flow control would leave whenever it resumes, or
    // hold the close for the port's closing wait and then be thrown away:
    // discard it now and say it did not go.
    if (outputheld(fd)) {
        tcflush(fd, TCOFLUSH);
        fputs("***WRITE FAILED: output held back, carriage return discarded\n", stdout);
        close(fd);
        return 1;
    }
    // Back to the mode the port was opened in, just before the close.
    // Nothing here reads the flag again: it stays as the last step of the
    // run's fixed sequence of requests, which traces of ser show and the
    // request-order test holds.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    close(fd);
    return 0;
}
