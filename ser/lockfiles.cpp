// SPDX-License-Identifier: MIT
// Reading the lock files of /var/lock, as dial-out and terminal programs
// write them. Any user may create files there (the directory is
// world-writable), so nothing found in it is trusted: only regular files
// are read, through no link, without blocking and up to a bounded size,
// and only a live process id read from one is ever printed.

#include "lockfiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char lockdir[] = "/var/lock";
constexpr size_t lockdirlen = sizeof lockdir - 1;
constexpr char prefix[] = "LCK..";
constexpr size_t prefixlen = sizeof prefix - 1;

// The device whose lock files are looked for, as the conventions see it.
struct Device {
    const char *given;           // the path on the command line
    const char *self;            // /proc/self/fd/N of what it leads to
    dev_t rdev;                  // the device's number
    mutable char real[PATH_MAX]; // the device's own path, read when first needed
    mutable int realread;        // 0 not yet, 1 read, -1 cannot be read
};

// The last component of a path ("" for one that ends in "/").
const char *lastcomponent(const char *path)
{
    const char *last = path;
    for (const char *c = path; *c; ++c)
        if (*c == '/')
            last = c + 1;
    return last;
}

// Whether path leads to the device, each "_" from at on read as itself or,
// where what comes before it is a directory, as "/": every such reading,
// by backtracking. budget bounds the look-ups a name may cost (names come
// from anybody).
bool leadsfrom(char *path, size_t at, dev_t rdev)
{
    struct stat st;
    size_t slashes[32];
    int depth = 0, budget = 64;
    bool untried = true; // the path as it reads now is yet to be looked at
    for (size_t i = at;;) {
        if (untried) {
            if (--budget < 0)
                return false;
            if (stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
                return true;
            untried = false;
        }
        while (path[i] != '\0' && path[i] != '_')
            ++i;
        if (path[i] == '_') {
            path[i] = '\0';
            if (--budget < 0)
                return false;
            const bool dir = stat(path, &st) == 0 && S_ISDIR(st.st_mode) && depth < 32;
            path[i] = dir ? '/' : '_';
            if (dir) {
                slashes[depth++] = i;
                untried = true;
            }
            ++i;
        } else if (depth > 0) {
            // Every reading with this "/" has been looked at: read it as
            // "_" again and go on after it.
            i = slashes[--depth];
            path[i++] = '_';
        } else {
            return false;
        }
    }
}

// ---------------------------------------------------------------- conventions
// Each way programs name the lock file of a device, as a test of the name
// after "LCK..". A program given a link names its lock file after the
// link, so the path given counts as well as the device's own.

// The last component of the path given: 3 for /dev/pts/3, and a link's
// own name.
bool lastgiven(const char *name, const Device &d)
{
    const char *last = lastcomponent(d.given);
    return *last && strcmp(last, name) == 0;
}

// The last component of the device's own path, where the path given is a
// link to it.
bool lastreal(const char *name, const Device &d)
{
    if (d.realread == 0) {
        const ssize_t len = readlink(d.self, d.real, sizeof d.real - 1);
        d.realread = len > 0 ? 1 : -1;
        d.real[len > 0 ? len : 0] = '\0';
    }
    const char *last = lastcomponent(d.real);
    return *last && strcmp(last, name) == 0;
}

// The path below /dev/ with each "/" as "_": ttyUSB0, pts_3,
// serial_by-id_usb-...; any name that, read back so, leads to the device,
// whether it was made for the path given, for the kernel's name or for
// another link to it.
bool belowdev(const char *name, const Device &d)
{
    char path[PATH_MAX];
    memcpy(path, "/dev/", 6);
    const size_t len = strlen(name);
    if (5 + len >= sizeof path)
        return false;
    memcpy(path + 5, name, len + 1);
    return leadsfrom(path, 5, d.rdev);
}

struct Convention {
    bool (*names)(const char *name, const Device &d);
};

constexpr Convention conventions[] = {{lastgiven}, {lastreal}, {belowdev}};

bool named(const char *name, const Device &d)
{
    for (const Convention &c : conventions)
        if (c.names(name, d))
            return true;
    return false;
}

// ---------------------------------------------------------------- contents

// The most any kernel hands out as a process id (its PID_MAX_LIMIT); a
// kernel's pid_max is at most this, and kill tells about those between.
constexpr long pidlimit = 4L << 20;

// What a lock file's text says, beside a process id.
constexpr long namesnothing = -1; // no process id at all: maybe being written
constexpr long noprocess = 0;     // an id no process can have, or not a file

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The process a lock file names: a decimal number with blanks before it
// and a blank or the line's end after it (what follows on the line is the
// program's own business), or, in a file of exactly four bytes that is no
// such line, a process id in binary, in the machine's byte order (the
// older form). whole says whether text holds the whole file.
long lockpid(const char *text, size_t got, bool whole)
{
    size_t i = 0;
    while (i < got && blank(text[i]))
        ++i;
    const size_t first = i;
    long number = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
        if (number <= pidlimit)
            number = number * 10 + (text[i] - '0');
    const bool ended =
        i < got ? blank(text[i]) || text[i] == '\n' || text[i] == '\r' : whole && i > first;
    if (i > first && ended)
        return number <= pidlimit ? number : noprocess;
    if (got == 4 && whole) {
        int32_t binary;
        memcpy(&binary, text, sizeof binary);
        return binary >= 0 && binary <= pidlimit ? binary : noprocess;
    }
    return namesnothing;
}

// What the lock file at path names: a process id, noprocess or
// namesnothing. Anything but a regular file is no lock.
long readlock(const char *path)
{
    const int lock = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (lock < 0)
        return noprocess;
    struct stat st;
    long pid = noprocess;
    if (fstat(lock, &st) == 0 && S_ISREG(st.st_mode)) {
        char text[128];
        const ssize_t got = read(lock, text, sizeof text);
        if (got >= 0)
            pid = lockpid(text, static_cast<size_t>(got), st.st_size <= got);
    }
    close(lock);
    return pid;
}

// Whether pid is a live process that is not this one or its parent.
// Another user's process counts: kill may not signal it, but it lives.
bool liveother(long pid)
{
    if (pid <= 0 || pid == getpid() || pid == getppid())
        return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The kernel's directory entry, as getdents64 returns it: an 8-byte inode
// number and offset, then the entry's length (2 bytes), its type (1 byte)
// and its name, ending in a zero byte.
constexpr size_t reclenoffset = 16, typeoffset = 18, nameoffset = 19;

// What one pass over the directory found.
enum class Found { nothing, claim, unwritten };

// Looks at every lock file of the directory that names the device; the
// first that shows a claim fills *claim.
Found scan(int dir, const Device &d, LockClaim *claim)
{
    Found found = Found::nothing;
    alignas(8) char buffer[4096];
    long got;
    while ((got = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            unsigned short reclen;
            memcpy(&reclen, buffer + at + reclenoffset, sizeof reclen);
            const unsigned char type = static_cast<unsigned char>(buffer[at + typeoffset]);
            const char *name = buffer + at + nameoffset;
            at += reclen;
            // An entry's name has room for the prefix's bytes, at least,
            // before the next entry.
            if (memcmp(name, prefix, prefixlen) != 0 || name[prefixlen] == '\0' ||
                (type != DT_REG && type != DT_UNKNOWN) || !named(name + prefixlen, d))
                continue;
            const size_t len = strlen(name);
            // The path of the file; a name of the directory always fits.
            memcpy(claim->path, lockdir, lockdirlen);
            claim->path[lockdirlen] = '/';
            memcpy(claim->path + lockdirlen + 1, name, len + 1);
            const long pid = readlock(claim->path);
            if (liveother(pid)) {
                putdecimal(claim->pid, static_cast<unsigned long>(pid));
                return Found::claim;
            }
            if (pid == namesnothing)
                found = Found::unwritten;
        }
    }
    return found;
}

} // namespace

char *putdecimal(char *to, unsigned long v)
{
    char digits[24];
    size_t k = 0;
    do
        digits[k++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) > 0);
    while (k > 0)
        *to++ = digits[--k];
    *to = '\0';
    return to;
}

int openlockdir()
{
    return open(lockdir, O_RDONLY | O_DIRECTORY);
}

bool lockedbyother(int dir, const char *given, const char *self, dev_t rdev, LockClaim *claim)
{
    // The device's own path is read only when a convention needs it: the
    // buffer is left as it is until then.
    Device d;
    d.given = given;
    d.self = self;
    d.rdev = rdev;
    d.realread = 0;
    Found found = scan(dir, d, claim);
    // A program writes its process id right after it made the file: when
    // one named nothing yet, the directory is read again after a moment,
    // and such a file that still names nothing counts as stale (any user
    // could leave one there).
    if (found == Found::unwritten) {
        const struct timespec moment = {0, 100000000};
        nanosleep(&moment, nullptr);
        found = lseek(dir, 0, SEEK_SET) == 0 ? scan(dir, d, claim) : Found::nothing;
    }
    return found == Found::claim;
}
