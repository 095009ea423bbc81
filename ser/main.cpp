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
    "A port that another program is using (a terminal program, a lock file in\n"
    "/var/lock) is left alone; ser holds a lock on the port while it runs.\n"
    "A device whose name starts with a dash is given as ./-name or after --.\n"
    "\n"
    "      --force    use the port even when another program is using it\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the carriage return left at 9600 8N1, 1 otherwise.\n";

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

// The name lock files give the device at path: its path below /dev/ with
// each "/" as "_" (ttyUSB0, pts_3), or its last component when it lies
// elsewhere. Written into name, which holds size bytes; false when it
// does not fit.
bool lockname(const char *path, char *name, size_t size)
{
    constexpr char dev[] = "/dev/";
    const char *rest = strncmp(path, dev, sizeof dev - 1) == 0 ? path + sizeof dev - 1 : nullptr;
    if (!rest) {
        const char *slash = strrchr(path, '/');
        rest = slash ? slash + 1 : path;
    }
    size_t n = 0;
    for (; rest[n]; ++n) {
        if (n + 1 >= size)
            return false;
        name[n] = rest[n] == '/' ? '_' : rest[n];
    }
    name[n] = '\0';
    return n > 0;
}

// The process a lock file holds, as lock files give it: its number in
// decimal, blanks around it, a line feed after it. 0 when the file is
// there but says no valid number (one being written right now, for one);
// -1 when there is no such file (or it cannot be read: nothing shows
// that the port is taken).
long lockowner(const char *name)
{
    char file[sizeof "/var/lock/LCK.." + NAME_MAX];
    constexpr char dir[] = "/var/lock/LCK..";
    const size_t len = strlen(name);
    if (len > NAME_MAX - 5)
        return -1;
    memcpy(file, dir, sizeof dir - 1);
    memcpy(file + sizeof dir - 1, name, len + 1);
    const int lock = open(file, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (lock < 0)
        return -1;
    char text[32];
    const ssize_t got = read(lock, text, sizeof text);
    close(lock);
    long pid = 0;
    bool digits = false, after = false;
    for (ssize_t i = 0; i < got; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9' && !after && pid < 100000000L) {
            pid = pid * 10 + (c - '0');
            digits = true;
        } else if (c == ' ' || c == '\n' || c == '\t') {
            after = digits;
        } else {
            return 0;
        }
    }
    return digits && got < static_cast<ssize_t>(sizeof text) ? pid : 0;
}

// Whether a lock file for name shows the port taken by a live process
// other than this one and the one that started it (which may hold the
// lock on its behalf). A file whose process is gone is stale and shows
// nothing. *owner is set to the process, or to 0 when the file names
// none.
bool lockedbyother(const char *name, long *owner)
{
    const long pid = lockowner(name);
    *owner = pid;
    if (pid < 0 || (pid > 0 && (pid == getpid() || pid == getppid())))
        return false;
    return pid == 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether another program has claimed the port, by any of the ways
// programs that use serial ports claim one: an advisory lock on the
// device (terminal programs), the kernel's exclusive mode (TIOCEXCL,
// which root may open through), or a lock file in /var/lock holding a
// live process (dial-out programs, console servers). The first is also
// this run's own claim: ser takes the lock here and keeps it until the
// port is closed. path is the path given, plain whether the path names
// the device directly (below /dev/, without links or dots), so that its
// lock file's name can be told without asking where it leads. *owner is
// set to the lock file's process, when that is what shows the claim.
bool claimedbyother(int port, const char *path, bool plain, long *owner)
{
    *owner = -1;
    if (flock(port, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return true;
    int exclusive = 0;
    if (ioctl(port, TIOCGEXCL, &exclusive) == 0 && exclusive)
        return true;
    // The device the path leads to, as the kernel names the open port;
    // the path itself where /proc cannot tell.
    char device[PATH_MAX];
    const char *real = path;
    if (!plain) {
        char self[sizeof "/proc/self/fd/" + 12];
        memcpy(self, "/proc/self/fd/", sizeof "/proc/self/fd/");
        char *end = self + sizeof "/proc/self/fd/" - 1;
        char digits[12];
        int n = 0;
        for (unsigned v = static_cast<unsigned>(port); n == 0 || v > 0; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        while (n > 0)
            *end++ = digits[--n];
        *end = '\0';
        const ssize_t len = readlink(self, device, sizeof device - 1);
        if (len > 0 && device[0] == '/') {
            device[len] = '\0';
            real = device;
        }
    }
    char name[NAME_MAX + 1];
    if (lockname(real, name, sizeof name) && lockedbyother(name, owner))
        return true;
    // A program that locks by the name it was given (a link's own name)
    // leaves that lock file instead.
    char given[NAME_MAX + 1];
    return real != path && lockname(path, given, sizeof given) && strcmp(given, name) != 0 &&
           lockedbyother(given, owner);
}

// Says that the port is in use, with the lock file's process if known.
void inuse(long owner)
{
    fputs("***UNABLE TO OPEN PORT: in use by another program", stderr);
    if (owner > 0) {
        char text[24];
        char *end = text + sizeof text;
        *--end = '\0';
        *--end = '\n';
        *--end = ')';
        for (unsigned long v = static_cast<unsigned long>(owner); v > 0; v /= 10)
            *--end = static_cast<char>('0' + v % 10);
        fputs(" (process ", stderr);
        fputs(end, stderr);
    } else {
        fputs("\n", stderr);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Options anywhere until "--"; exactly one device.
    const char *device = nullptr;
    int devices = 0;
    bool force = false, options = true;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (options && arg[0] == '-') {
            if (strcmp(arg, "--") == 0)
                options = false;
            else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
                return show(usage);
            else if (strcmp(arg, "--version") == 0)
                return show("ser " SER_VERSION "\n");
            else if (strcmp(arg, "--force") == 0)
                force = true;
            else
                return misused("unknown option '", arg, "'");
            continue;
        }
        device = arg;
        ++devices;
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
    const bool plain =
        !link && strncmp(device, "/dev/", 5) == 0 && !strstr(device, "/.") && !strstr(device, "//");
    long owner = -1;
    if (claimedbyother(fd, device, plain, &owner) && !force) {
        inuse(owner);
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
