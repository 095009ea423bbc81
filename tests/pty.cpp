// SPDX-License-Identifier: MIT
#include "pty.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Opens pseudo-terminals, reads them with deadlines, runs programs and collects what they print,
// and catches this process's own output. drain() and run() fix an end time from now() and hand
// what is left of it to poll through ms(). runser() puts the binary before its arguments, target()
// puts the emulator's words before that, and run() forks a child that ends in execchild(). Failed
// setup is recorded as a test failure and leaves unopened descriptors at -1 or the path empty,
// which the destructors check.
double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Adds a millisecond so that a short remainder does not become 0 and make the caller's loop spin:
// 0.0004 s gives 1, 0.2 s gives 201. Negative times give 0, because poll takes a negative timeout
// as no limit.
int ms(double s)
{
    return s <= 0 ? 0 : static_cast<int>(s * 1000) + 1;
}

} // namespace

Pty::Pty()
{
    // O_NOCTTY keeps the terminal from becoming this process's controlling one, where a hang-up
    // would signal the test itself.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "posix_openpt: " << strerror(errno);
        return;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        ADD_FAILURE() << "ptsname_r: " << strerror(errno);
        return;
    }
    path = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
}

Pty::~Pty()
{
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
}

termios Pty::attrs() const
{
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0) << strerror(errno);
    return t;
}

void Pty::setattrs(const termios &t)
{
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &t), 0) << strerror(errno);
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
    // The destructor skips negative descriptors, so this prevents a second close, which could hit
    // a number reused since.
    master = -1;
}

termios awayfromformat(const Pty &p)
{
    termios t = p.attrs();
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    // CS7 is a value within the CSIZE field, not a flag: added to CS8 without this clearing it
    // would still read as CS8.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL);
    t.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS;
    t.c_lflag |= ICANON | ECHO;
    t.c_cc[VINTR] = 0x01;
    return t;
}

bool sameattrs(const termios &a, const termios &b)
{
    // Compared field by field, because a memcmp of whole records would also compare padding bytes.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

std::string drain(int fd, double quiet_s, double limit_s)
{
    std::string got;
    const double end = now() + limit_s;
    for (;;) {
        const double left = end - now();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // Waits for the shorter of the quiet time and the time left, so a line that keeps sending
        // cannot hold the loop past its end.
        const int r = poll(&p, 1, ms(quiet_s < left ? quiet_s : left));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the line stayed quiet long enough. A hang-up with nothing left to read comes
        // without POLLIN and ends the loop too.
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

bool waitreadable(int fd, int n, double limit_s)
{
    const double end = now() + limit_s;
    for (;;) {
        int avail = 0;
        // FIONREAD counts the waiting bytes without taking them, so the caller's next read still
        // gets them.
        if (ioctl(fd, FIONREAD, &avail) == 0 && avail >= n)
            return true;
        if (now() > end)
            return false;
        usleep(1000);
    }
}

Outcome run(const std::vector<std::string> &argv, const RunOptions &opt)
{
    Outcome r;
    int outp[2], errp[2];
    // The pipe ends close by themselves at exec, while the copies that dup2 makes on 1 and 2 do
    // not inherit the flag and stay open.
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    const std::vector<char *> args = execargs(argv);

    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session: the child has no controlling terminal, as under
        // cron or a service manager.
        setsid();
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        if (opt.close_stderr) {
            close(2);
        } else if (!opt.stderr_path.empty()) {
            int e = open(opt.stderr_path.c_str(), O_WRONLY | O_CLOEXEC);
            dup2(e, 2);
        } else {
            dup2(errp[1], 2);
        }
        execchild(args);
    }
    // A pipe reports its end only when no write end is open anywhere, so keeping these would hold
    // the loop below until the time limit.
    close(outp[1]);
    close(errp[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(outp[0]);
        close(errp[0]);
        return r;
    }

    // Both pipes are watched together: reading one to its end first could block a child that has
    // filled the other.
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_streams = 2;
    // Ends when both streams reach their end, not when the child exits; a process it started that
    // still holds one keeps the loop going until the limit.
    while (open_streams > 0) {
        const double left = start + opt.limit_s - now();
        if (left <= 0) {
            r.timedout = true;
            kill(pid, SIGKILL);
            break;
        }
        const int n = poll(fds, 2, ms(left));
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            // Once a pipe is empty and its writers are gone, POLLHUP can come without POLLIN; the
            // read then returns 0 and the stream is closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so the finished stream can keep
                // its place in the array.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);

    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.seconds = now() - start;
    // A child killed at the limit keeps status -1 and has SIGKILL as its signal.
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

Outcome runser(const std::vector<std::string> &args, const RunOptions &opt)
{
    std::vector<std::string> argv{SER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(target(argv), opt);
}

bool emulated()
{
    return SER_EMULATOR[0] != '\0';
}

std::vector<std::string> target(std::vector<std::string> argv)
{
    std::vector<std::string> words;
    std::string word;
    // Splits at spaces and treats the closing null as one more separator, so the last word is
    // stored too. Repeated spaces add no empty words: "emu  -x" gives "emu" and "-x".
    for (const char *c = SER_EMULATOR;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*c == '\0')
                break;
        } else {
            word += *c;
        }
    }
    argv.insert(argv.begin(), words.begin(), words.end());
    return argv;
}

// The pointers refer to argv's own strings, so argv must outlive the result and stay unchanged.
std::vector<char *> execargs(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

void execchild(const std::vector<char *> &args)
{
    // Where close_range fails, as on a kernel without it, the descriptors from 3 to 4095 are
    // closed one by one.
    if (close_range(3, ~0U, 0) != 0)
        for (int i = 3; i < 4096; ++i)
            close(i);
    execvp(args[0], args.data());
    // Reached only when execvp fails; 127 is also the shell's status for a command not found.
    // _exit leaves alone the exit handlers and stdio buffers copied from the parent.
    _exit(127);
}

int openfds(pid_t pid, int from)
{
    const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    const int own = pid ? -1 : dirfd(d); // reading our own list opens one more
    int n = 0;
    while (dirent *e = readdir(d)) {
        // strtol would turn "." and ".." into 0 and count them as descriptors.
        if (e->d_name[0] == '.')
            continue;
        const long num = strtol(e->d_name, nullptr, 10);
        if (num >= from && num != own)
            ++n;
    }
    closedir(d);
    return n;
}

bool traceable()
{
    return have("strace") && !emulated();
}

std::vector<std::string> straced(const std::string &log, const std::vector<std::string> &options,
                                 const std::vector<std::string> &argv)
{
    // env sets the variable for strace, which hands its environment on to the program it traces.
    std::vector<std::string> all{"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-o",
                                 log};
    all.insert(all.end(), options.begin(), options.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ser-test.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy with its own closing
    // null.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    else
        path = buf.data();
}

TempDir::~TempDir()
{
    if (path.empty())
        return;
    std::vector<std::string> argv{"/bin/rm", "-rf", "--", path};
    run(argv);
}

std::string slurp(const std::string &path)
{
    std::string got;
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return got;
    char buf[4096];
    ssize_t n;
    while ((n = read(f, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(f);
    return got;
}

bool have(const char *program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

Capture::Capture(int stream) : stream_(stream), saved_(-1), file_(-1)
{
    // Text buffered before the switch would otherwise land in the capture file.
    fflush(nullptr);
    char tmpl[] = "/tmp/ser-capture.XXXXXX";
    file_ = mkostemp(tmpl, O_CLOEXEC);
    if (file_ < 0) {
        ADD_FAILURE() << "mkostemp: " << strerror(errno);
        return;
    }
    // The file lives on without a name until its last descriptor closes, so nothing is left to
    // remove.
    unlink(tmpl);
    saved_ = fcntl(stream_, F_DUPFD_CLOEXEC, 10);
    dup2(file_, stream_);
}

std::string Capture::text()
{
    fflush(nullptr);
    std::string got;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // file_ and the caught stream share one file offset after dup2; pread leaves it alone, so
    // later output still goes to the end.
    while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return got;
}

Capture::~Capture()
{
    // Pending text must go to the capture file before the stream is pointed back.
    fflush(nullptr);
    if (saved_ >= 0) {
        dup2(saved_, stream_);
        close(saved_);
    }
    if (file_ >= 0)
        close(file_);
}
