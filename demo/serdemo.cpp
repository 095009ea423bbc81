// SPDX-License-Identifier: MIT
// ser-demo - try ser without hardware.
//
//   ser-demo              run ser against a simulated device: a new
//                         pseudo-terminal whose far end this program plays
//   ser-demo DEVICE       run ser on DEVICE, a real port
//   ser-demo -- CMD ...   run CMD ... with the simulated device's path as its
//                         last argument (an installed, emulated or traced ser)
//
// With the simulated device it prints what the device received and the line
// format the port was left in, and exits with ser's status (1 as well when
// the device did not receive exactly one carriage return).

#include <ser/port.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char *serbinary = SER_BINARY;

// "9600 8N1 clocal cread", in the words stty uses for the flags.
void describe(const termios &t, int bps, char *out, size_t size)
{
    int bits = 8;
    switch (t.c_cflag & CSIZE) {
    case CS5: bits = 5; break;
    case CS6: bits = 6; break;
    case CS7: bits = 7; break;
    default: break;
    }
    const char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    snprintf(out, size, "%d %d%c%d %sclocal %scread%s", bps, bits, parity,
             (t.c_cflag & CSTOPB) ? 2 : 1, (t.c_cflag & CLOCAL) ? "" : "-",
             (t.c_cflag & CREAD) ? "" : "-", (t.c_cflag & CRTSCTS) ? " crtscts" : "");
}

// Everything the far end receives until the line has been quiet a moment.
size_t drain(int master, unsigned char *buf, size_t size)
{
    size_t got = 0;
    pollfd p{master, POLLIN, 0};
    while (got < size && poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(master, buf + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

int fail(const char *what)
{
    fprintf(stderr, "ser-demo: %s: %s\n", what, strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 2 && strcmp(argv[1], "--") != 0) {
        // A real port: ser itself, on it.
        execl(serbinary, "ser", argv[1], static_cast<char *>(nullptr));
        return fail(serbinary);
    }

    // The port is held open here too, so the line stays up and its
    // settings can be read.
    int master = -1, port = -1;
    char path[128];
    if (openpty(&master, &port, nullptr, nullptr, nullptr) != 0 ||
        ttyname_r(port, path, sizeof path) != 0)
        return fail("pseudo-terminal");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(port, F_SETFD, FD_CLOEXEC);

    // Start from another format, so the change shows.
    termios t{};
    tcgetattr(port, &t);
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CLOCAL)) | CSTOPB;
    tcsetattr(port, TCSANOW, &t);
    tcgetattr(port, &t);
    char before[96];
    describe(t, getbaud(port), before, sizeof before);

    const pid_t pid = fork();
    if (pid < 0)
        return fail("fork");
    if (pid == 0) {
        if (argc >= 3) { // -- CMD ...: the command, then the port's path
            char *args[64];
            int n = 0;
            for (int i = 2; i < argc && n < 62; ++i)
                args[n++] = argv[i];
            args[n++] = path;
            args[n] = nullptr;
            execvp(args[0], args);
            _exit(127);
        }
        execl(serbinary, "ser", path, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    unsigned char got[256];
    const size_t n = drain(master, got, sizeof got);
    tcgetattr(port, &t);
    char after[96];
    describe(t, getbaud(port), after, sizeof after);

    printf("device %s received %zu byte%s:", path, n, n == 1 ? "" : "s");
    for (size_t i = 0; i < n && i < 16; ++i)
        printf(" %02x", got[i]);
    printf("%s, line %s (was %s)\n", n > 16 ? " ..." : "", after, before);
    if (code != 0)
        printf("ser exited with status %d\n", code);
    fflush(stdout);

    close(port);
    close(master);
    if (code != 0)
        return code;
    return n == 1 && got[0] == '\r' ? 0 : 1;
}
