// SPDX-License-Identifier: MIT
// ser - wake a device on a serial line by sending it one carriage return
// at 9600 baud, 8N1, receiver on, modem-control lines ignored.
//
// Exit status 0 when the carriage return left at that format, 1 otherwise.
// Nothing is printed on success.

#include "device.h"
#include "lockfiles.h"
#include "port.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    "Ports that other programs use, and the kernel's console, are left alone.\n"
    "A device whose name starts with a dash is given as ./-name or after --.\n"
    "\n"
    "      --force    use the port even if another program is using it\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the carriage return left at 9600 8N1, 1 otherwise.\n";

// The options, each by its name.
enum class Option { end, force, help, version };
constexpr struct {
    const char *name;
    Option option;
} optiontable[] = {{"--", Option::end},
                   {"--force", Option::force},
                   {"-h", Option::help},
                   {"--help", Option::help},
                   {"--version", Option::version}};

// The lines for a command line that names no port to use: the reason
// comes between them.
constexpr char openfailed[] = "***UNABLE TO OPEN PORT: ";
constexpr char usagehint[] = " (usage: ser DEVICE)\n";

// The one line for a path that cannot be a serial port, whether it is
// found so before the open or after it.
constexpr char notterminal[] = "***UNABLE TO OPEN PORT: not a terminal device\n";

// The line for another name of a terminal, such as /dev/tty.
constexpr char aliasname[] =
    "***UNABLE TO OPEN PORT: another name for a terminal; name the terminal itself\n";

// The line for a driver that took the change but kept another speed or
// format than 9600 8N1.
constexpr char notkept[] = "***UNABLE TO SET PORT: the driver did not keep 9600 8N1\n";

// Writes text on a standard stream (1 or 2) as it is, in as many writes as
// it takes; false when it could not, errno saying why. ser writes its
// lines itself rather than through the C library's buffered streams: each
// goes out at once, in the order written, and the binary stays small.
bool put(int stream, const char *text)
{
    for (size_t left = strlen(text); left > 0;) {
        const ssize_t n = write(stream, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            errno = n == 0 ? EIO : errno;
            return false;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The line perror writes: prefix, a colon, a blank, the system's text for
// errno and a line feed, on standard error.
void syserror(const char *prefix)
{
    const int err = errno;
    put(2, prefix);
    put(2, ": ");
    put(2, strerror(err));
    put(2, "\n");
}

// Prints text on standard output for --help and --version; the status
// tells whether it really got out, and standard error why not.
int show(const char *text)
{
    if (put(1, text))
        return 0;
    syserror("ser: write error");
    return 1;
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

// An ioctl request number as the C library's ioctl takes it: an int for
// some, an unsigned long for others, and this one's top bit is set.
template <class Request> Request request(int (*)(int, Request, ...), unsigned long number)
{
    return static_cast<Request>(number);
}

// Writes text with every byte that is not printable ASCII as a backslash
// and three octal digits (and a backslash as two), so that what came from
// a command line or a directory cannot split the line or reach the
// terminal as a control sequence.
void putquoted(const char *text)
{
    char quoted[256];
    size_t n = 0;
    for (const char *c = text; *c; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u >= ' ' && u < 0x7f && u != '\\') {
            quoted[n++] = *c;
        } else {
            quoted[n++] = '\\';
            quoted[n++] = static_cast<char>(u == '\\' ? '\\' : '0' + (u >> 6));
            if (u != '\\') {
                quoted[n++] = static_cast<char>('0' + ((u >> 3) & 7));
                quoted[n++] = static_cast<char>('0' + (u & 7));
            }
        }
        if (n + 5 > sizeof quoted || !c[1]) {
            quoted[n] = '\0';
            put(2, quoted);
            n = 0;
        }
    }
}

// Refuses the command line: the reason, with what to type. arg, which
// comes from the command line, is quoted.
int misused(const char *reason, const char *arg = "", const char *after = "")
{
    put(2, openfailed);
    put(2, reason);
    putquoted(arg);
    put(2, after);
    put(2, usagehint);
    return 1;
}

// The Linux device numbers of terminals that stand for another one: the
// process's controlling terminal (5, 0), the console (5, 1) and the
// current virtual console (4, 0). A pseudo-terminal's master side (5, 2)
// makes a new terminal at each open.
bool alias(dev_t rdev)
{
    return (major(rdev) == 5 && minor(rdev) <= 1) || (major(rdev) == 4 && minor(rdev) == 0);
}
bool multiplexer(dev_t rdev)
{
    return major(rdev) == 5 && minor(rdev) == 2;
}

// Says that the port is in use and what showed it.
void inuse(const char *what)
{
    put(2, "***UNABLE TO OPEN PORT: in use by another program (");
    put(2, what);
    put(2, ")\n");
}

// Says that the port is in use, by the lock file that showed it.
void lockedby(const LockClaim &claim)
{
    put(2, "***UNABLE TO OPEN PORT: in use by another program (lock file ");
    putquoted(claim.path);
    put(2, ", process ");
    put(2, claim.pid);
    put(2, ")\n");
}

// The line for a device that cannot be opened as the node looked at:
// without /proc, only by its own name below /dev, where no user but root
// can put another node.
constexpr char noownnode[] =
    "***UNABLE TO OPEN PORT: no /proc, and the device has no node of its own in /dev\n";

// The device as looked up: what it is and what it is called. -1 after
// its line when it is no terminal or another name for one.
int lookat(int node, Device *d)
{
    struct stat st;
    if (fstat(node, &st) != 0) {
        syserror("***UNABLE TO OPEN PORT");
        return -1;
    }
    // Only a character device can be a terminal: anything else is refused
    // before the open, which would already complete the open of every
    // program waiting on a FIFO.
    if (!S_ISCHR(st.st_mode) || multiplexer(st.st_rdev)) {
        put(2, notterminal);
        return -1;
    }
    // Another name for a terminal (the controlling one, the console) would
    // pass the claims of the terminal it stands for.
    if (alias(st.st_rdev)) {
        put(2, aliasname);
        return -1;
    }
    d->rdev = st.st_rdev;
    findown(d, node);
    return 0;
}

// Whether the device is refused before it is opened (the open raises the
// modem lines that reset many boards), after its line: the kernel's
// console, or a lock file's claim.
bool refused(const Device &d)
{
    if (isconsole(d)) {
        inuse("the kernel's console");
        return true;
    }
    LockClaim claim;
    if (lockedbyother(d, &claim)) {
        lockedby(claim);
        return true;
    }
    return false;
}

// Opens the device by its own name below /dev, for a system without
// /proc: only that very device, through no link.
int openown(const Device &d, int flags)
{
    char path[sizeof "/dev/" + NAME_MAX];
    memcpy(path, "/dev/", sizeof "/dev/");
    memcpy(path + 5, d.own, strlen(d.own) + 1);
    const int port = d.own[0] ? open(path, flags | O_NOFOLLOW) : -1;
    struct stat st;
    if (port >= 0 && fstat(port, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == d.rdev)
        return port;
    if (port >= 0)
        close(port);
    put(2, noownnode);
    return -1;
}

// Opens the device that node (a descriptor of the path opened with
// O_PATH) leads to, through /proc, so that it is the very node that was
// looked at; -1 after its line when it cannot be opened.
int opennode(int node, const Device &d)
{
    constexpr int flags = O_RDWR | O_NOCTTY | O_NONBLOCK;
    char self[32];
    procfdpath(self, node);
    int port = open(self, flags);
    if (port < 0 && errno == ENOENT)
        return abovestreams(openown(d, flags));
    port = abovestreams(port);
    if (port < 0)
        syserror("***UNABLE TO OPEN PORT");
    return port;
}

// Opens the device at path for reading and writing, not as the
// controlling terminal, without blocking, unless it is refused first; -1
// after its line when it is refused or cannot be opened. The path is
// looked up without opening what it names (O_PATH), and the device opened
// from that very look-up, so that nothing can swap it in between.
int openunclaimed(const char *path, bool force)
{
    const int node = abovestreams(open(path, O_PATH));
    if (node < 0) {
        syserror("***UNABLE TO OPEN PORT");
        return -1;
    }
    Device d;
    d.given = path;
    const int port = lookat(node, &d) != 0 || (!force && refused(d)) ? -1 : opennode(node, d);
    close(node);
    return port;
}

// Whether another program has claimed the open port: an advisory lock on
// the device (terminal programs), which is also this run's own claim
// (taken here and kept until the close), or the kernel's exclusive mode
// (TIOCEXCL, which root may open through). Says which when one has. A
// lock that cannot be taken for another reason, or a kernel that cannot
// tell about exclusive mode, shows no claim: neither is a sign of another
// program.
bool claimedbyother(int port, bool force)
{
    if (flock(port, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && !force) {
        inuse("the device is locked");
        return true;
    }
    int exclusive = 0;
    if (!force && ioctl(port, request(ioctl, TIOCGEXCL), &exclusive) == 0 && exclusive) {
        inuse("exclusive mode");
        return true;
    }
    return false;
}

// The option named arg; nullptr for none.
const Option *named(const char *arg)
{
    for (const auto &row : optiontable)
        if (strcmp(arg, row.name) == 0)
            return &row.option;
    return nullptr;
}

// What the command line asks for.
struct Command {
    const char *device = nullptr;
    int devices = 0; // how many were given
    bool force = false;
};

// Takes the options and the device from the command line: options
// anywhere until "--", after which every argument is a device. Returns
// -1 to go on with the run, or the exit status after --help, --version or
// a command line that names no port to use, after its line.
int takeoptions(int argc, char *argv[], Command &c)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            c.device = arg;
            ++c.devices;
            continue;
        }
        const Option *option = named(arg);
        if (!option)
            return misused("unknown option '", arg, "'");
        switch (*option) {
        case Option::end:
            if (i + 1 < argc) {
                c.device = argv[argc - 1];
                c.devices += argc - 1 - i;
            }
            i = argc;
            break;
        case Option::force: c.force = true; break;
        case Option::help: return show(usage);
        case Option::version: return show("ser " SER_VERSION "\n");
        }
    }
    if (c.devices == 0)
        return misused("no device given");
    if (c.devices > 1)
        return misused("more than one device given");
    return -1;
}

// The run on the open port, up to its close: 0 when the carriage return
// left at the format, else 1 after its line. The requests on the port come
// in a fixed order, which traces of ser show and the request-order test
// holds: set blocking, the settings read and written, the byte, the wait,
// non-blocking again just before the close.
int wake(int port, bool force)
{
    // A character device that is not a terminal (/dev/null, say) gets no
    // setting and no byte.
    if (!isatty(port)) {
        put(2, notterminal);
        return 1;
    }
    // A port another program is using is left exactly as it is, unless
    // the user means to use it anyway.
    if (claimedbyother(port, force))
        return 1;
    fcntl(port, F_SETFL, 0); // blocking for the settings, the write and the wait
    // Without the format the carriage return would leave at whatever the
    // port had: send nothing when the kernel refuses the change (to a
    // background process group of the port's own terminal, for one) or
    // the driver keeps a speed or format of its own. A terminal that keeps
    // no line settings at all and is no serial line (a virtual console
    // such as IBM Z's sclp one) has no wire with a speed: the byte goes
    // out as at any format.
    if (!initport(port) && errno != EOPNOTSUPP) {
        if (errno == EDOM)
            put(2, notkept);
        else
            syserror("***UNABLE TO SET PORT");
        return 1;
    }
    char sCmd[SER_COMMAND_SIZE];
    sCmd[0] = '\0';
    if (!writeport(port, sCmd)) {
        put(1, "***WRITE FAILED\n");
        return 1;
    }
    usleep(500000); // give the line time to carry the byte before closing
    // Output held back by flow control would leave whenever it resumes, or
    // hold the close for the port's closing wait and then be thrown away:
    // discard it now and say it did not go.
    if (outputheld(port)) {
        tcflush(port, TCOFLUSH);
        put(1, "***WRITE FAILED: output held back, carriage return discarded\n");
        return 1;
    }
    // Back to the mode the port was opened in, as the last request before
    // the close; nothing reads the flag again.
    fcntl(port, F_SETFL, O_NONBLOCK);
    return 0;
}

} // namespace

// cppcheck-suppress constParameter ; main's own signature
int main(int argc, char *argv[])
{
    Command c;
    const int status = takeoptions(argc, argv, c);
    if (status >= 0)
        return status;
    fd = openunclaimed(c.device, c.force);
    if (fd == -1)
        return 1;
    const int result = wake(fd, c.force);
    close(fd);
    return result;
}
