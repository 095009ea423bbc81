// SPDX-License-Identifier: MIT
// Programs and files: runs with deadlines, children that are always
// reaped, threads that are always joined, temporary directories, caught
// streams.

#include "kit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace kit {

namespace {

// Runs programs under a deadline, in the foreground, on a thread or detached, and offers file,
// descriptor, temporary directory and stream capture helpers beside them. run() forks, collects
// both output pipes and leaves reaping to Child, whose pid counts as owned until it is set to -1.
// Background calls run() on a thread and learns the pid through the started callback, so that
// stop() and resume() can signal the program meanwhile. Failed system calls that are reported go
// through the replaceable complain pointer.
void tostderr(const std::string &what)
{
    fprintf(stderr, "%s\n", what.c_str());
}

// Kills pid and waits for it.
void killreap(pid_t pid)
{
    kill(pid, SIGKILL);
    // A wait interrupted by a signal is taken up again, else the killed child would stay a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

void (*complain)(const std::string &what) = tostderr;

// Monotonic, so that setting the system's clock cannot stretch or cut a deadline.
double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Fd::~Fd()
{
    reset();
}

void Fd::reset(int to)
{
    if (fd >= 0)
        close(fd);
    fd = to;
}

// Rounds up: 0.0004 s gives 1 ms, not 0, so a poll loop does not spin through the last fraction of
// a millisecond.
int pollms(double seconds)
{
    return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000) + 1;
}

bool have(const char *program)
{
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    // The test is <=, so that a trailing colon still yields its empty entry: "/bin:" tries /bin,
    // then, with at equal to the size 5, the current directory.
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        const std::string file = dir + "/" + program;
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// An unreadable file and an empty one both give "".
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

// A final newline adds no empty line, but empty lines between are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> all;
    for (size_t at = 0, eol; at < text.size(); at = eol + 1) {
        eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        all.push_back(text.substr(at, eol - at));
    }
    return all;
}

Outcome run(const std::vector<std::string> &argv, const RunOptions &opt)
{
    Outcome r;
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
        complain(std::string("pipe: ") + strerror(errno));
        return r;
    }
    // Built before the fork: Background calls this on a thread, and in the child of a threaded
    // process an allocation could hang on a lock that another thread held.
    const std::vector<char *> args = execargs(argv);
    const std::vector<char *> env = opt.env ? execargs(*opt.env) : std::vector<char *>();
    const rlimit nofile{static_cast<rlim_t>(opt.nofile), static_cast<rlim_t>(opt.nofile)};

    const double start = now();
    Child child(fork());
    if (child.pid == 0) {
        // A new session: the child has no controlling terminal, as under
        // cron or a service manager.
        setsid();
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        if (opt.closestderr) {
            close(2);
        } else if (!opt.stderrpath.empty()) {
            int e = open(opt.stderrpath.c_str(), O_WRONLY | O_CLOEXEC);
            dup2(e, 2);
        } else {
            dup2(errp[1], 2);
        }
        if (opt.closestdin)
            close(0);
        if (opt.closestdout)
            close(1);
        // Set after the opens and dup2 calls above, which a low limit could make fail.
        if (opt.nofile > 0)
            setrlimit(RLIMIT_NOFILE, &nofile);
        execchild(args, opt.env ? env.data() : nullptr);
    }
    // The parent's write ends must go, or the reads below would never see the end of the streams.
    close(outp[1]);
    close(errp[1]);
    if (child.pid < 0) {
        complain(std::string("fork: ") + strerror(errno));
        close(outp[0]);
        close(errp[0]);
        return r;
    }
    // The child has not been waited for yet, so its pid cannot have passed to another process.
    if (opt.started)
        opt.started(child.pid);

    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int streams = 2;
    // Ends when both streams close or time runs out. A grandchild that keeps a pipe open holds the
    // loop until the deadline, yet the child's own status is still collected if it has ended.
    while (streams > 0) {
        const double left = start + opt.limit - now();
        if (left <= 0)
            break;
        const int n = poll(fds, 2, pollms(left));
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read too: what is left in the pipe comes first, and only then the 0
            // that closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll() passes over negative descriptors.
                fds[i].fd = -1;
                --streams;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);

    // Its streams may close before it ends: the deadline holds for both.
    const int st = child.wait(start + opt.limit - now());
    r.seconds = now() - start;
    // No real wait status is negative, so -1 stands apart from every way a child can end.
    r.timedout = st == -1;
    if (st != -1 && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    if (st != -1 && WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

Child::~Child()
{
    // Only a positive pid names one child: kill() with 0 or -1 would reach whole groups of
    // processes.
    if (pid > 0)
        killreap(pid);
}

int Child::wait(double limit)
{
    const double end = now() + limit;
    for (;;) {
        int st = 0;
        // Asked before the deadline is checked, so even a limit of zero or less collects a child
        // that has already ended.
        const pid_t got = waitpid(pid, &st, WNOHANG);
        if (got == pid) {
            // Once reaped, the number may be reused; -1 keeps the destructor from killing a
            // stranger.
            pid = -1;
            return st;
        }
        if (got < 0 && errno != EINTR) {
            pid = -1;
            return -1;
        }
        if (now() > end) {
            killreap(pid);
            pid = -1;
            return -1;
        }
        usleep(1000);
    }
}

// The caller has to reap the child; -1 means that the fork failed.
pid_t spawn(const std::vector<std::string> &argv)
{
    const std::vector<char *> args = execargs(argv);
    const pid_t pid = fork();
    if (pid == 0)
        execchild(args);
    return pid;
}

// The pointers lead into argv's own strings, so argv must outlive the result and stay unchanged.
std::vector<char *> execargs(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

void execchild(const std::vector<char *> &args, char *const *envp)
{
    // Where close_range() fails, as on kernels without it, descriptors up to 4095 are closed one
    // by one.
    if (close_range(3, ~0U, 0) != 0)
        for (int i = 3; i < 4096; ++i)
            close(i);
    if (envp)
        execvpe(args[0], args.data(), envp);
    else
        execvp(args[0], args.data());
    // Reached only if the exec failed; run() then shows status 127, as shells do for a missing
    // command. _exit() leaves the parent's copied stdio buffers unwritten.
    _exit(127);
}

Threads::~Threads()
{
    // Destroying a std::thread that is still joinable would terminate the program.
    for (const std::thread &t : all)
        if (t.joinable()) {
            stop();
            return;
        }
}

void Threads::stop()
{
    // Comes before the join, which would otherwise wait on threads that are still blocked.
    if (unblock)
        unblock();
    joinall();
}

void Threads::joinall()
{
    for (std::thread &t : all)
        if (t.joinable())
            t.join();
}

namespace {

// The state letter of process pid, as /proc shows it ('T' when stopped,
// 'Z' when it has ended); '\0' when it cannot be read.
char processstate(pid_t pid)
{
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')'); // the program's name may hold anything
    // In "7 (sh) T 1" the last ')' is at 5 and the letter at 7.
    return name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : '\0';
}

// Whether sig went to the process that pidfd stands for.
bool signalled(int pidfd, int sig)
{
    // A pidfd stays with its process, so a reused pid is never hit.
    return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

} // namespace

Background::Background(const std::vector<std::string> &argv, RunOptions opt)
{
    opt.started = [this](pid_t pid) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            complain(std::string("pidfd_open: ") + strerror(errno));
        // Set before pid_, since stop() waits for pid_ and then uses pidfd_.
        pidfd_ = pidfd;
        pid_ = pid;
    };
    // The lambda holds copies of argv and opt, as the thread outlives the constructor's arguments.
    thread_.all.emplace_back([this, argv, opt] {
        outcome_ = run(argv, opt);
        done_ = true;
    });
}

Background::~Background()
{
    // A program left stopped could not end, and the join would last until run()'s deadline.
    resume();
    thread_.joinall();
    if (pidfd_ >= 0)
        close(pidfd_);
}

bool Background::stop(double limit)
{
    const double until = now() + limit;
    // done_ ends the wait too when the fork failed and pid_ never gets set.
    while (pid_ < 0 && !done_ && now() < until)
        usleep(1000);
    if (done_ || !signalled(pidfd_, SIGSTOP))
        return false;
    // Set before the stop is confirmed, so that resume() sends SIGCONT even after a false return.
    stopped_ = true;
    // SIGSTOP takes effect some time after it is sent, hence the look at the state.
    for (; now() < until && !done_; usleep(1000)) {
        const char state = processstate(pid_);
        if (state == 'T')
            return true;
        if (state == 'Z' || state == '\0')
            return false;
    }
    return false;
}

void Background::resume()
{
    if (stopped_)
        signalled(pidfd_, SIGCONT);
    stopped_ = false;
}

Outcome Background::end()
{
    resume();
    thread_.joinall();
    return outcome_;
}

// Counts descriptors numbered from or higher; pid 0 means this process, and -1 that the list could
// not be opened.
int openfds(pid_t pid, int from)
{
    const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    const int own = pid ? -1 : dirfd(d); // reading our own list opens one more
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const long num = strtol(e->d_name, nullptr, 10);
        if (num >= from && num != own)
            ++n;
    }
    closedir(d);
    return n;
}

// Matches by device and inode, so a descriptor opened under another name of the same file counts.
// A failed look-up gives an empty list.
std::vector<int> descriptorsof(pid_t pid, const std::string &path)
{
    std::vector<int> found;
    struct stat file {};
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = stat(path.c_str(), &file) == 0 ? opendir(dir.c_str()) : nullptr;
    if (!d)
        return found;
    while (dirent *e = readdir(d)) {
        struct stat st {};
        if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
            st.st_dev == file.st_dev && st.st_ino == file.st_ino)
            found.push_back(static_cast<int>(strtol(e->d_name, nullptr, 10)));
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ser-test.XXXXXX";
    // mkdtemp() writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        complain(std::string("mkdtemp: ") + strerror(errno));
    else
        path = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

Capture::Capture(int stream) : stream_(stream), saved_(-1), file_(-1)
{
    // Text buffered so far belongs to the original stream and must leave before the switch.
    fflush(nullptr);
    char tmpl[] = "/tmp/ser-capture.XXXXXX";
    file_ = mkostemp(tmpl, O_CLOEXEC);
    if (file_ < 0) {
        complain(std::string("mkostemp: ") + strerror(errno));
        return;
    }
    // The open descriptor keeps the nameless file alive, and closing the last one frees it.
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
    // stream_ shares its file offset with file_; pread() leaves that offset alone, so later output
    // still lands at the end.
    while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return got;
}

Capture::~Capture()
{
    // Flushed while the stream still leads to the file, or captured text would spill into the
    // restored one.
    fflush(nullptr);
    if (saved_ >= 0) {
        dup2(saved_, stream_);
        close(saved_);
    }
    if (file_ >= 0)
        close(file_);
}

} // namespace kit
