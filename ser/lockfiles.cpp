// SPDX-License-Identifier: MIT
// Reading the lock files of /var/lock, as dial-out and terminal programs
// write them. Any user may create files there (the directory is
// world-writable), so nothing found in it is trusted: a file's name is
// only compared with the device's own names, never looked up; only
// regular files are read, each the very node the directory held, through
// no link, without blocking and up to a bounded size; a file counts only
// when whoever could have made it for its process owns it; and only a
// live process id read from one is ever printed.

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

// ---------------------------------------------------------------- names
// Programs name a device's lock file after a path of it: the path below
// /dev with each "/" as "_" (ttyUSB0, pts_3, serial_by-id_usb-...), or its
// last component (3 for /dev/pts/3, a link's own name). The paths are the
// one ser was given, the device's own and the links udev made for it, so
// that a program given a by-id link and ser given the kernel's name (or
// the other way round) find each other's files.

constexpr int maxlinks = 14;

// The paths whose names a lock file of the device may have, below /dev
// where they are there: worked out from the device when a lock file first
// needs them (count is -1 until then).
struct Names {
    const Device *d;
    const char *paths[2 + maxlinks];
    int count;
    char udev[4096];
};

// Fills n with the device's paths: the one given, the device's own and
// udev's links.
void findnames(Names &n)
{
    const char *given = n.d->given;
    const bool belowdev =
        given[0] == '/' && given[1] == 'd' && given[2] == 'e' && given[3] == 'v' && given[4] == '/';
    given = belowdev ? given + 5 : lastcomponent(given);
    n.count = 0;
    if (*given)
        n.paths[n.count++] = given;
    if (n.d->own[0])
        n.paths[n.count++] = n.d->own;
    n.count += udevlinks(n.d->rdev, n.udev, sizeof n.udev, n.paths + n.count, maxlinks);
}

// Whether name is path with each "/" as "_".
bool spells(const char *name, const char *path)
{
    for (; *name && *path; ++name, ++path)
        if (*name != (*path == '/' ? '_' : *path))
            return false;
    return *name == *path;
}

// Which name of the device name is, as 2 * its path's index, plus 1 for a
// last component; -1 for none.
int which(const char *name, Names &n)
{
    if (n.count < 0)
        findnames(n);
    for (int i = 0; i < n.count; ++i) {
        if (spells(name, n.paths[i]))
            return 2 * i;
        if (strcmp(name, lastcomponent(n.paths[i])) == 0)
            return 2 * i + 1;
    }
    return -1;
}

// Writes the lock file's name of the form which() gave at to.
void putname(char *to, const Names &n, int form)
{
    const char *from = form & 1 ? lastcomponent(n.paths[form / 2]) : n.paths[form / 2];
    memcpy(to, prefix, prefixlen);
    to += prefixlen;
    for (; *from; ++from)
        *to++ = *from == '/' ? '_' : *from;
    *to = '\0';
}

// ---------------------------------------------------------------- contents

// The most any kernel hands out as a process id (its PID_MAX_LIMIT); a
// kernel's pid_max is at most this, and kill tells about those between.
constexpr long pidlimit = 4L << 20;

// What a lock file's text says, beside a process id.
constexpr long namesnothing = -1; // no process id at all: maybe being written
constexpr long noprocess = 0;     // an id no process can have

// The id the kernel shows for a user it cannot map into the namespace
// looking (its default overflowuid).
constexpr uid_t overflowid = 65534;

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The process id of a lock file in the older form: four bytes, in binary,
// in the machine's byte order.
long binarypid(const char *text)
{
    int32_t binary;
    memcpy(&binary, text, sizeof binary);
    return binary >= 0 && binary <= pidlimit ? binary : noprocess;
}

// The process a lock file names: a decimal number with blanks before it
// and a blank or the line's end after it (what follows on the line is the
// program's own business), or, in a file of exactly four bytes that holds
// a zero byte or is no such line, a process id in binary. A text has no
// zero byte, while the binary form of a number such as 2609 reads as "1"
// and a line feed before its zeros. whole says whether text holds the
// whole file.
long lockpid(const char *text, size_t got, bool whole)
{
    const bool four = got == 4 && whole;
    if (four && (!text[0] || !text[1] || !text[2] || !text[3]))
        return binarypid(text);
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
    return four ? binarypid(text) : namesnothing;
}

// Opens for reading the regular file that name is in dir, the very node
// the directory holds (a look-up that opens nothing, then that node);
// -1 for anything else. st is the look-up's. Without /proc the file is
// opened by its name again only when root or this user owns it: no one
// else can put another file in its place in the sticky lock directory.
int openlock(int dir, const char *name, struct stat &st)
{
    const int node = abovestreams(openat(dir, name, O_PATH | O_NOFOLLOW));
    if (node < 0)
        return -1;
    int lock = -1;
    errno = EINVAL; // what anything but a regular file is
    if (fstat(node, &st) == 0 && S_ISREG(st.st_mode)) {
        char self[32];
        procfdpath(self, node);
        lock = abovestreams(open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK));
        if (lock < 0 && errno == ENOENT && (st.st_uid == 0 || st.st_uid == geteuid())) {
            struct stat opened;
            lock = abovestreams(openat(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
            if (lock >= 0 && (fstat(lock, &opened) != 0 || opened.st_ino != st.st_ino ||
                              opened.st_dev != st.st_dev)) {
                close(lock);
                lock = -1;
            }
        }
    }
    const int err = errno;
    close(node);
    errno = err;
    return lock;
}

// Whether pid is a live process that is not this one or its parent.
// Another user's process counts: kill may not signal it, but it lives.
bool liveother(long pid)
{
    if (pid <= 0 || pid == getpid() || pid == getppid())
        return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether owner could have made a lock file for pid: root, or one of the
// process's user ids (real, effective, saved, file system). Where those
// cannot be known (no /proc, processes hidden, an id the namespace cannot
// map), it may have.
bool madeby(uid_t owner, long pid)
{
    if (owner == 0 || owner == overflowid)
        return true;
    char path[32];
    memcpy(path, "/proc/", sizeof "/proc/");
    memcpy(putdecimal(path + 6, static_cast<unsigned long>(pid)), "/status", 8);
    char text[512];
    if (readtext(path, text, sizeof text) <= 0)
        return true;
    // The line "Uid:" and the four ids, after the lines before it.
    const char *ids = text;
    while (*ids &&
           !(ids[0] == '\n' && ids[1] == 'U' && ids[2] == 'i' && ids[3] == 'd' && ids[4] == ':'))
        ++ids;
    if (!*ids)
        return true;
    ids += 5;
    for (int k = 0; k < 4; ++k) {
        while (blank(*ids))
            ++ids;
        unsigned long id = 0;
        for (; *ids >= '0' && *ids <= '9'; ++ids)
            id = id * 10 + static_cast<unsigned long>(*ids - '0');
        if (id == owner || id == overflowid)
            return true;
    }
    return false;
}

// Fills claim->path with the path of the lock file name.
void putpath(LockClaim *claim, const char *name)
{
    memcpy(claim->path, lockdir, lockdirlen);
    claim->path[lockdirlen] = '/';
    memcpy(claim->path + lockdirlen + 1, name, strlen(name) + 1);
}

// What one matching lock file shows.
enum class Shows { nothing, claim, unwritten };

// Reads the lock file name of dir; a claim fills *claim. A file of root's
// that ser may not read is a claim of a process it cannot know.
Shows lookat(int dir, const char *name, LockClaim *claim)
{
    struct stat st;
    st.st_uid = overflowid + 1;
    const int lock = openlock(dir, name, st);
    if (lock < 0) {
        if (errno != EACCES || st.st_uid != 0)
            return Shows::nothing;
        memcpy(claim->pid, "not known", 10);
        putpath(claim, name);
        return Shows::claim;
    }
    char text[128];
    const ssize_t got = read(lock, text, sizeof text);
    close(lock);
    const long pid =
        got < 0 ? noprocess : lockpid(text, static_cast<size_t>(got), st.st_size <= got);
    if (pid == namesnothing)
        return Shows::unwritten;
    if (!liveother(pid) || !madeby(st.st_uid, pid))
        return Shows::nothing;
    putdecimal(claim->pid, static_cast<unsigned long>(pid));
    putpath(claim, name);
    return Shows::claim;
}

// ---------------------------------------------------------------- the directory

// The kernel's directory entry, as getdents64 returns it: an 8-byte inode
// number and offset, then the entry's length (2 bytes), its type (1 byte)
// and its name, ending in a zero byte.
constexpr size_t reclenoffset = 16, typeoffset = 18, nameoffset = 19;

// Looks at every lock file of the directory that names the device; the
// first that shows a claim fills *claim. Each name of the device whose
// file named nothing yet sets its bit in *unwritten. A name costs a
// comparison with the device's few names; only a matching file is read.
bool scan(int dir, Names &n, uint32_t *unwritten, LockClaim *claim)
{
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
            // before the next entry. The type is only a first sieve: what
            // is read is the node looked up.
            if (memcmp(name, prefix, prefixlen) != 0 || (type != DT_REG && type != DT_UNKNOWN))
                continue;
            const int form = which(name + prefixlen, n);
            if (form < 0)
                continue;
            const Shows shows = lookat(dir, name, claim);
            if (shows == Shows::claim)
                return true;
            if (shows == Shows::unwritten)
                *unwritten |= uint32_t{1} << form;
        }
    }
    return false;
}

// A program writes its process id right after it made the file: the files
// that named nothing yet are read again after a moment, and one that
// still names nothing counts as stale (any user could leave one there).
bool lookagain(int dir, const Names &n, uint32_t unwritten, LockClaim *claim)
{
    const struct timespec moment = {0, 100000000};
    nanosleep(&moment, nullptr);
    for (int form = 0; unwritten; ++form, unwritten >>= 1) {
        char name[prefixlen + PATH_MAX];
        if (!(unwritten & 1))
            continue;
        putname(name, n, form);
        if (lookat(dir, name, claim) == Shows::claim)
            return true;
    }
    return false;
}

} // namespace

bool lockedbyother(const Device &d, LockClaim *claim)
{
    const int dir = abovestreams(open(lockdir, O_RDONLY | O_DIRECTORY));
    if (dir < 0)
        return false;
    Names n; // its buffers are filled when needed
    n.d = &d;
    n.count = -1;
    uint32_t unwritten = 0;
    const bool claimed =
        scan(dir, n, &unwritten, claim) || (unwritten && lookagain(dir, n, unwritten, claim));
    close(dir);
    return claimed;
}
