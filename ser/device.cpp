// SPDX-License-Identifier: MIT
// The device's names, from the device's number: the kernel's (a
// pseudo-terminal's from the number, any other's from sysfs) and udev's
// links (from udev's record of the device). Each is read from a place
// that only root and the kernel write, so that no user can make ser wait
// on a file system of theirs or name the device for it.

#include "device.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The pseudo-terminals' major numbers: /dev/pts/N is the Nth device of
// the range, counted from 136:0.
constexpr unsigned ptsfirst = 136, ptslast = 143;

// Writes "MAJ:MIN" of rdev at to.
void putnumber(char *to, dev_t rdev)
{
    const unsigned long parts[] = {major(rdev), minor(rdev)};
    for (const unsigned long part : parts) {
        to = putdecimal(to, part);
        *to++ = ':';
    }
    to[-1] = '\0';
}

// Copies the path below /dev that link (a path read from a link) ends in
// into d->own: the last component of a sysfs link, with "!" for "/", or a
// /proc path that starts with /dev/.
void putown(Device *d, const char *name, char slash)
{
    size_t n = 0;
    for (; n < sizeof d->own - 1 && name[n]; ++n)
        d->own[n] = name[n] == slash ? '/' : name[n];
    d->own[name[n] ? 0 : n] = '\0';
}

} // namespace

const char *lastcomponent(const char *path)
{
    const char *last = path;
    for (const char *c = path; *c; ++c)
        if (*c == '/')
            last = c + 1;
    return last;
}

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

int abovestreams(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD, 3);
    // With the descriptor limit at 3 the kernel calls 3 itself invalid;
    // the real cause is that no descriptor above 2 is free.
    const int err = moved < 0 && errno == EINVAL ? EMFILE : errno;
    close(fd);
    errno = err;
    return moved;
}

ssize_t readtext(const char *path, char *text, size_t size)
{
    const int f = abovestreams(open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (f < 0)
        return -1;
    const ssize_t got = read(f, text, size - 1);
    close(f);
    text[got > 0 ? got : 0] = '\0';
    return got;
}

void procfdpath(char *to, int fd)
{
    memcpy(to, "/proc/self/fd/", sizeof "/proc/self/fd/");
    putdecimal(to + 14, static_cast<unsigned>(fd));
}

void findown(Device *d, int node)
{
    d->own[0] = '\0';
    const unsigned maj = major(d->rdev);
    if (maj >= ptsfirst && maj <= ptslast) {
        memcpy(d->own, "pts/", sizeof "pts/");
        putdecimal(d->own + 4, (static_cast<unsigned long>(maj - ptsfirst) << 20) + minor(d->rdev));
        return;
    }
    char path[48];
    memcpy(path, "/sys/dev/char/", sizeof "/sys/dev/char/");
    putnumber(path + 14, d->rdev);
    char link[PATH_MAX];
    ssize_t len = readlink(path, link, sizeof link - 1);
    if (len > 0) {
        link[len] = '\0';
        putown(d, lastcomponent(link), '!');
        return;
    }
    procfdpath(path, node);
    len = readlink(path, link, sizeof link - 1);
    if (len > 5 && memcmp(link, "/dev/", 5) == 0) {
        link[len] = '\0';
        putown(d, link + 5, '/');
    }
}

bool isconsole(const Device &d)
{
    char text[256];
    if (!d.own[0] || readtext("/sys/class/tty/console/active", text, sizeof text) <= 0)
        return false;
    // Names separated by blanks, the last one ending the line.
    for (char *name = text; *name;) {
        char *end = name;
        while (*end && *end != ' ' && *end != '\n')
            ++end;
        const bool more = *end != '\0';
        *end = '\0';
        if (strcmp(name, d.own) == 0)
            return true;
        name = end + more;
    }
    return false;
}

int udevlinks(dev_t rdev, char *text, size_t size, const char **links, int max)
{
    char path[48];
    memcpy(path, "/run/udev/data/c", sizeof "/run/udev/data/c");
    putnumber(path + 16, rdev);
    if (readtext(path, text, size) <= 0)
        return 0;
    // One fact a line, a letter and a colon before it: "S:" for a link.
    int count = 0;
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            ++end;
        const bool more = *end != '\0';
        *end = '\0';
        if (line[0] == 'S' && line[1] == ':' && line[2] && count < max)
            links[count++] = line + 2;
        line = end + more;
    }
    return count;
}
