// SPDX-License-Identifier: MIT
// Pseudo-terminal pairs and the far end's reads.

#include "kit.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kit {

namespace {

// Closes whichever ends are open, a negative number marking one that is not. The fields keep their
// old values: the destructor is done with them, and move assignment overwrites them at once.
void closeboth(Pty &p)
{
    if (p.slave >= 0)
        close(p.slave);
    if (p.master >= 0)
        close(p.master);
}

} // namespace

Pty::Pty()
{
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        complain(std::string("openpty: ") + strerror(errno));
        // Both ends read as closed from here on, so closeboth and closemaster skip them.
        master = slave = -1;
        return;
    }
    // openpty takes no close-on-exec flag, so each end gets it afterwards; otherwise a program
    // started by exec would hold the pair open.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (ttyname_r(slave, name, sizeof name) != 0)
        complain(std::string("ttyname_r: ") + strerror(errno));
    else
        path = name;
}

Pty::~Pty()
{
    closeboth(*this);
}

Pty::Pty(Pty &&other) noexcept
    : master(other.master), slave(other.slave), path(std::move(other.path))
{
    // The source gives up both descriptors, so its destructor closes nothing and each end is
    // closed once.
    other.master = other.slave = -1;
    // A moved-from string holds an unspecified value until it is cleared.
    other.path.clear();
}

Pty &Pty::operator=(Pty &&other) noexcept
{
    // Without this test, self-assignment would close both ends and then lose their numbers.
    if (this != &other) {
        closeboth(*this);
        master = other.master;
        slave = other.slave;
        path = std::move(other.path);
        other.master = other.slave = -1;
        other.path.clear();
    }
    return *this;
}

termios Pty::attrs() const
{
    termios t{};
    if (tcgetattr(slave, &t) != 0)
        complain("tcgetattr on " + path + ": " + strerror(errno));
    return t;
}

void Pty::setattrs(const termios &t)
{
    if (tcsetattr(slave, TCSANOW, &t) != 0)
        complain("tcsetattr on " + path + ": " + strerror(errno));
}

void Pty::makeraw()
{
    termios t = attrs();
    cfmakeraw(&t);
    setattrs(t);
}

void Pty::closemaster()
{
    if (master >= 0)
        close(master);
    // The destructor would otherwise close this number again, when it might already belong to
    // another file.
    master = -1;
}

// Each read restarts the quiet wait but not the limit: with quiet 0.1 and limit 1, a sender
// writing every 50 ms is read for about one second.
std::string drain(int fd, double quiet, double limit)
{
    std::string got;
    const double end = now() + limit;
    for (;;) {
        const double left = end - now();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, pollms(quiet < left ? quiet : left));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the quiet time or the limit ran out. A hang-up with data pending still sets
        // POLLIN, so that data is read first.
        if (r <= 0 || !(p.revents & POLLIN))
            break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Asks for the count of pending bytes every millisecond and takes none of them, so the caller can
// still read them. The count comes before the clock, so even a zero limit looks once.
bool waitreadable(int fd, int n, double limit)
{
    const double end = now() + limit;
    for (;;) {
        int avail = 0;
        if (ioctl(fd, FIONREAD, &avail) == 0 && avail >= n)
            return true;
        if (now() > end)
            return false;
        usleep(1000);
    }
}

bool devicesends(const Pty &p, const std::string &bytes)
{
    const ssize_t n = write(p.master, bytes.data(), bytes.size());
    // A failed write gives -1, which this comparison catches along with a short one.
    if (n != static_cast<ssize_t>(bytes.size())) {
        complain("the device sent " + std::to_string(n) + " of " + std::to_string(bytes.size()) +
                 " bytes");
        return false;
    }
    if (!waitreadable(p.slave, static_cast<int>(bytes.size()))) {
        complain("the " + std::to_string(bytes.size()) + " bytes sent did not reach the port");
        return false;
    }
    return true;
}

} // namespace kit
