// SPDX-License-Identifier: MIT
// ser - wake a device on a serial line by sending it one carriage return
// at 9600 baud, 8N1, receiver on, modem-control lines ignored.
//
// Exit status 0 when the carriage return left at that format, 1 otherwise.
// Nothing is printed on success.

#include "port.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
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
    "Usage: ser [--force] DEVICE\n"
    "Wake the device on the serial line DEVICE by sending it one carriage return.\n"
    "The line is set to 9600 baud both ways, 8 data bits, no parity, 1 stop bit,\n"
    "receiver on, modem-control lines ignored; its other settings are kept.\n"
    "After the write ser waits half a second and closes the port.\n"
    "A port that another program is using is left alone.\n"
    "A device whose name starts with a dash is given as ./-name or after --.\n"
    "\n"
    "      --force    use the port even if another program is using it\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the carriage return left at 9600 8N1, 1 otherwise.\n";

// The options, in the order main tells them apart.
constexpr const char *optionnames[] = {"--", "--force", "-h", "--help", "--version"};
constexpr int optioncount = sizeof optionnames / sizeof optionnames[0];

// The lines for a command line that names no port to use: the reason
// comes between them.
constexpr char openfailed[] = "***UNABLE TO OPEN PORT: ";
constexpr char usagehint[] = " (usage: ser DEVICE)\n";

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

// Refuses the command line: the reason, with what to type.
int misused(const char *reason, const char *arg = "", const char *after = "")
{
    fputs(openfailed, stderr);
    fputs(reason, stderr);
    fputs(arg, stderr);
    fputs(after, stderr);
    fputs(usagehint, stderr);
    return 1;
}

// An ioctl request number as the C library's ioctl takes it: an int for
// some, an unsigned long for others, and this one's top bit is set.
template <class Request> Request request(int (*)(int, Request, ...), unsigned long number)
{
    return static_cast<Request>(number);
}

// Whether path starts with /dev/.
bool indev(const char *path)
{
    return path[0] == '/' && path[1] == 'd' && path[2] == 'e' && path[3] == 'v' && path[4] == '/';
}

// Whether the lock file that programs make for the device at path shows
// the port taken by a live process other than this one and the one that
// started it (which may hold the lock on its behalf). The file is
// /var/lock/LCK.. and the device's path below /dev/ with each "/" as "_"
// (ttyUSB0, pts_3), or its last component when it lies elsewhere; it
// holds the process's number in decimal, blanks around it, a line feed
// after it. A file whose process is gone is stale; no file, or one that
// cannot be read, shows nothing. A file that names no valid number (one
// being written right now, for one) shows the port taken. The number's
// digits are put in pid (12 bytes), or "" when there is none. With
// direct, the path is first told to name the device directly (below
// /dev/, without "." or empty components) and *direct says whether it
// does; when it does not, nothing is looked for.
bool lockedbyother(const char *path, char *pid, bool *direct)
{
    char file[15 + NAME_MAX - 4];
    memcpy(file, "/var/lock/LCK..", 15);
    const char *name = path + 5;
    bool plain = indev(path) && *name != '.';
    if (!plain)
        for (const char *c = name = path; *c; ++c)
            if (*c == '/')
                name = c + 1;
    size_t n = 15;
    for (; *name; ++name) {
        if (n + 1 >= sizeof file)
            return false;
        const bool slash = *name == '/';
        plain = plain && !(slash && (name[1] == '.' || name[1] == '/'));
        file[n++] = slash ? '_' : *name;
    }
    file[n] = '\0';
    if (direct && !(*direct = plain))
        return false;
    const int lock = open(file, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (lock < 0)
        return false;
    char text[32];
    const ssize_t got = read(lock, text, sizeof text);
    close(lock);
    long number = 0;
    int digits = 0, state = 0; // before the digits, in them, after them
    for (ssize_t i = 0; i < got && state >= 0; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9' && state < 2 && digits < 10) {
            number = number * 10 + (c - '0');
            pid[digits++] = c;
            state = 1;
        } else {
            state = c == ' ' || c == '\n' || c == '\t' ? (state ? 2 : 0) : -1;
        }
    }
    if (state <= 0 || got == sizeof text || number == 0)
        digits = 0;
    pid[digits] = '\0';
    if (digits && (number == getpid() || number == getppid()))
        return false;
    return !digits || kill(static_cast<pid_t>(number), 0) == 0 || errno == EPERM;
}

// Whether another program has claimed the port, by any of the ways
// programs that use serial ports claim one: an advisory lock on the
// device (terminal programs), the kernel's exclusive mode (TIOCEXCL,
// which root may open through), or a lock file in /var/lock holding a
// live process (dial-out programs, console servers). The first is also
// this run's own claim: ser takes the lock here and keeps it until the
// port is closed. path is the path given, link whether it is a symbolic
// link; pid receives the lock file's process, when that is what shows the
// claim.
bool claimedbyother(int port, const char *path, bool link, char *pid)
{
    pid[0] = '\0';
    if (flock(port, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return true;
    int exclusive = 0;
    if (ioctl(port, request(ioctl, TIOCGEXCL), &exclusive) == 0 && exclusive)
        return true;
    // A path that names the device directly gives the lock file's name;
    // otherwise that comes from the device the path leads to, as the
    // kernel names the open port, or the path itself where /proc cannot
    // tell.
    bool plain = !link;
    if (plain && lockedbyother(path, pid, &plain))
        return true;
    char device[PATH_MAX];
    const char *real = path;
    if (!plain) {
        // /proc/self/fd/ and the descriptor's number, written from the end.
        char self[32];
        char *at = self + sizeof self - 1;
        *at = '\0';
        for (unsigned v = static_cast<unsigned>(port); at == self + sizeof self - 1 || v > 0;
             v /= 10)
            *--at = static_cast<char>('0' + v % 10);
        at -= 14;
        memcpy(at, "/proc/self/fd/", 14);
        const ssize_t len = readlink(at, device, sizeof device - 1);
        if (len > 0) {
            device[len] = '\0';
            real = device;
        }
    }
    // A program that locks by the name it was given (a link's own name)
    // leaves that lock file instead.
    return !plain && (lockedbyother(real, pid, nullptr) ||
                      (real != path && lockedbyother(path, pid, nullptr)));
}

// Says that the port is in use, with the lock file's process if known.
void inuse(const char *pid)
{
    fputs("***UNABLE TO OPEN PORT: in use by another program", stderr);
    if (pid[0]) {
        fputs(" (process ", stderr);
        fputs(pid, stderr);
        fputs(")", stderr);
    }
    fputs("\n", stderr);
}

} // namespace

// cppcheck-suppress constParameter ; main's own signature
int main(int argc, char *argv[])
{
    // Options anywhere until "--", after which every argument is a
    // device; exactly one device.
    const char *device = nullptr;
    int devices = 0;
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            device = arg;
            ++devices;
            continue;
        }
        int known = 0;
        while (known < optioncount && strcmp(arg, optionnames[known]) != 0)
            ++known;
        switch (known) {
        case 0: // "--"
            if (i + 1 < argc) {
                device = argv[argc - 1];
                devices += argc - 1 - i;
            }
            i = argc;
            break;
        case 1: // "--force"
            force = true;
            break;
        case 2: // "-h"
        case 3: // "--help"
            return show(usage);
        case 4: // "--version"
            return show("ser " SER_VERSION "\n");
        default: return misused("unknown option '", arg, "'");
        }
    }
    if (devices == 0)
        return misused("no device given");
    if (devices > 1)
        return misused("more than one device given");

    // Only a character device can be a terminal. Anything else is refused
    // before it is opened for reading and writing: such an open would
    // already complete the open of every program waiting on a FIFO. A path
    // that cannot be looked up is left to the open to report. A link is
    // looked at itself first, to know whether the path names the device
    // directly.
    struct stat node;
    const bool found = lstat(device, &node) == 0;
    const bool link = found && S_ISLNK(node.st_mode);
    if (found && ((link && stat(device, &node) == 0) || !link) && !S_ISCHR(node.st_mode)) {
        fputs(notterminal, stderr);
        return 1;
    }

    fd = offstdstreams(open(device, O_RDWR | O_NOCTTY | O_NONBLOCK));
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

    // A port another program is using is left exactly as it is, unless
    // the user means to use it anyway.
    char pid[12];
    if (claimedbyother(fd, device, link, pid) && !force) {
        inuse(pid);
        close(fd);
        return 1;
    }

    fcntl(fd, F_SETFL, 0); // blocking for the settings, the write and the wait
    // Without the format the carriage return would leave at whatever the
    // port had: send nothing when the kernel refuses the change (to a
    // background process group of the port's own terminal, for one) or
    // the driver keeps a speed or format of its own. A terminal that keeps
    // no line settings at all and is no serial line (a virtual console
    // such as IBM Z's sclp one) has no wire with a speed: the byte goes
    // out as at any format.
    if (!initport(fd) && errno != EOPNOTSUPP) {
        if (errno == EDOM)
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
