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
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char lockdir[] = "/var/lock";
constexpr char prefix[] = "LCK..";
constexpr size_t prefixlen = sizeof prefix - 1;

// The device whose lock files are looked for, as the conventions see it.
struct Device {
    const char *given; // the path on the command line
    int node;          // what it leads to, opened with O_PATH
    dev_t rdev;
    char real[PATH_MAX]; // the device's own path, read when first needed
    int realread;        // 0 not yet, 1 read, -1 cannot be read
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

// The device's own path, as the kernel names what the descriptor of the
// path leads to; nullptr when /proc cannot tell.
const char *realpathof(Device &d)
{
    if (d.realread == 0) {
        char self[32] = "/proc/self/fd/";
        size_t n = strlen(self);
        char digits[12];
        size_t k = 0;
        for (unsigned v = static_cast<unsigned>(d.node); k == 0 || v > 0; v /= 10)
            digits[k++] = static_cast<char>('0' + v % 10);
        while (k > 0)
            self[n++] = digits[--k];
        self[n] = '\0';
        const ssize_t len = readlink(self, d.real, sizeof d.real - 1);
        d.realread = len > 0 ? 1 : -1;
        if (len > 0)
            d.real[len] = '\0';
    }
    return d.realread > 0 ? d.real : nullptr;
}

// Whether path leads to the device; each "_" from at on may stand for a
// "/" where what comes before it is a directory. budget bounds the
// look-ups a name may cost (names come from anybody).
bool leadsfrom(char *path, size_t at, dev_t rdev, int &budget)
{
    struct stat st;
    if (--budget < 0)
        return false;
    if (stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
        return true;
    for (size_t i = at; path[i] != '\0'; ++i) {
        if (path[i] != '_')
            continue;
        path[i] = '\0';
        const bool dir = --budget >= 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
        path[i] = '/';
        if (dir && leadsfrom(path, i + 1, rdev, budget))
            return true;
        path[i] = '_';
        if (budget < 0)
            return false;
    }
    return false;
}

// ---------------------------------------------------------------- conventions
// Each way programs name the lock file of a device, as a test of the name
// after "LCK..". A program given a link names its lock file after the
// link, so the path given is read both ways too.

// The path below /dev/ with each "/" as "_", as given: ttyUSB0, pts_3,
// serial_by-id_usb-...
bool belowdev(const char *name, Device &d)
{
    if (strncmp(d.given, "/dev/", 5) != 0)
        return false;
    const char *c = d.given + 5;
    for (; *c && *name; ++c, ++name)
        if ((*c == '/' ? '_' : *c) != *name)
            return false;
    return *c == '\0' && *name == '\0';
}

// The last component of the path given: 3 for /dev/pts/3.
bool lastgiven(const char *name, Device &d)
{
    const char *last = lastcomponent(d.given);
    return *last && strcmp(last, name) == 0;
}

// The last component of the device's own path, where the path given is
// a link to it.
bool lastreal(const char *name, Device &d)
{
    const char *real = realpathof(d);
    return real && *lastcomponent(real) && strcmp(lastcomponent(real), name) == 0;
}

// Any name that, read back as a path below /dev/ with "_" as "/", leads
// to the device: a lock file made for a link (by-id, by-path) or for the
// kernel's name, whichever the path given is.
bool leadsto(const char *name, Device &d)
{
    char path[PATH_MAX] = "/dev/";
    const size_t len = strlen(name);
    if (5 + len >= sizeof path)
        return false;
    memcpy(path + 5, name, len + 1);
    int budget = 64;
    return leadsfrom(path, 5, d.rdev, budget);
}

struct Convention {
    bool (*names)(const char *name, Device &d);
};

constexpr Convention conventions[] = {{belowdev}, {lastgiven}, {lastreal}, {leadsto}};

bool named(const char *name, Device &d)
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

// What a lock file's text says.
constexpr long namesnothing = -1; // no process id at all: maybe being written
constexpr long noprocess = 0;     // an id no process can have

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
        return number >= 1 && number <= pidlimit ? number : noprocess;
    if (got == 4 && whole) {
        int32_t binary;
        memcpy(&binary, text, sizeof binary);
        return binary >= 1 && binary <= pidlimit ? binary : noprocess;
    }
    return namesnothing;
}

// What the lock file name of dir names: a process id, noprocess or
// namesnothing. Anything but a regular file names nothing that counts:
// it is read as no process.
long readlock(int dir, const char *name)
{
    const int lock = openat(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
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

void claimed(LockClaim *claim, const char *name, long pid)
{
    char *at = claim->path;
    memcpy(at, lockdir, sizeof lockdir - 1);
    at += sizeof lockdir - 1;
    *at++ = '/';
    const size_t len = strlen(name);
    memcpy(at, name, len + 1);
    char digits[12];
    size_t k = 0;
    for (unsigned long v = static_cast<unsigned long>(pid); k == 0 || v > 0; v /= 10)
        digits[k++] = static_cast<char>('0' + v % 10);
    size_t n = 0;
    while (k > 0)
        claim->pid[n++] = digits[--k];
    claim->pid[n] = '\0';
}

// The head of the kernel's directory entry, as getdents64 returns it;
// the entry's name follows the type.
struct EntryHead {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
};
constexpr size_t nameoffset = offsetof(EntryHead, type) + 1;

// Whether an entry of that type and name may be a regular file: from its
// type or, where the file system does not say, a look at it that follows
// no link.
bool regular(int dir, unsigned char type, const char *name)
{
    if (type != DT_UNKNOWN)
        return type == DT_REG;
    struct stat st;
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Lock files that named no process at first, to be read again.
constexpr int pendingmax = 4;

} // namespace

bool lockedbyother(const char *given, int node, dev_t rdev, LockClaim *claim)
{
    const int dir = open(lockdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    Device d{given, node, rdev, {}, 0};
    char pending[pendingmax][NAME_MAX + 1];
    int pendings = 0;
    bool found = false;
    alignas(EntryHead) char buffer[4096];
    long got;
    while (!found && (got = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; !found && at < got;) {
            EntryHead head;
            memcpy(&head, buffer + at, sizeof head);
            const char *name = buffer + at + nameoffset;
            at += head.reclen;
            if (strncmp(name, prefix, prefixlen) != 0 || name[prefixlen] == '\0' ||
                !regular(dir, head.type, name) || !named(name + prefixlen, d))
                continue;
            const long pid = readlock(dir, name);
            if (liveother(pid)) {
                claimed(claim, name, pid);
                found = true;
            } else if (pid == namesnothing && pendings < pendingmax) {
                memcpy(pending[pendings++], name, strlen(name) + 1);
            }
        }
    }
    // A program writes its process id right after it made the file: one
    // that names nothing yet is read again after a moment, and counts as
    // stale when it still names nothing (any user could leave one there).
    if (!found && pendings > 0) {
        const struct timespec moment = {0, 100000000};
        nanosleep(&moment, nullptr);
        for (int i = 0; i < pendings && !found; ++i) {
            const long pid = readlock(dir, pending[i]);
            if (liveother(pid)) {
                claimed(claim, pending[i], pid);
                found = true;
            }
        }
    }
    close(dir);
    return found;
}
