// SPDX-License-Identifier: MIT
// ser-bench - compare builds of ser with each other, with /bin/true and
// with the shell one-liner a user would write instead, on
// pseudo-terminals that this program makes and plays the far end of.
//
//   ser-bench [-n RUNS] [-p PORTS,...] [-l ENTRIES,...] [-t SECONDS] [NAME=]SER...
//
// Each SER is a ser binary (as it would be installed: stripped), NAME its
// column's heading. Every program runs RUNS times, interleaved, with a
// clean environment (the one-liner gets PATH alone). Printed per program:
// the file's size; user-space instructions of one run (callgrind, when
// valgrind is installed); the system calls of one run (strace -f -c, when
// strace is installed); the peak resident memory (VmHWM, read while the
// process is stopped at its exit under ptrace); medians per run of the CPU
// time (user + system of the process and everything it waited for), the
// time from start to the byte arriving and the wall time beyond the
// half-second wait; and, for each ser, that many ports at once, each run
// on its own port: every port must get its one carriage return. Then the
// wall time of each ser against a lock directory full of crafted entries,
// in a mount namespace of its own with a tmpfs on the lock directory
// (-l ENTRIES,..., at most -t SECONDS of runs for each ser and count).
// Last come each ser's requests on the port, from one traced run.

#include <kit/kit.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kit::now;

constexpr int maxports = 2048;
constexpr long maxentries = 1000000;
constexpr const char *oneliner = "stty -F \"$1\" 9600 cs8 -parenb -cstopb clocal cread"
                                 " && printf '\\r' > \"$1\" && sleep 0.5";

char *cleanenv[] = {nullptr};
char shpath[] = "PATH=/usr/bin:/bin";
char *shenv[] = {shpath, nullptr};

double seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double cputime(const rusage &ru)
{
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// One program in the comparison.
struct Prog {
    const char *name;
    std::vector<char *> argv; // ending in nullptr
    char **envp;
    bool sends; // whether it sends the carriage return
    long size = -1, instructions = -1, calls = -1, peakkib = -1;
    std::vector<double> cpu, tobyte, beyond; // per run
    double cpumedian = -1, tobytemedian = -1, beyondmedian = -1;
    std::vector<double> portcpu, portbeyond; // per count of ports at once
    // Per count of crafted lock-directory entries (the first: none).
    std::vector<double> lockwall, locktobyte; // medians, -1 for none
    std::vector<size_t> lockmade;             // runs made
    std::vector<bool> lockstopped;            // a run passed the limit
};

Prog prog(const char *name, std::vector<char *> argv, char **envp, bool sends)
{
    Prog p{};
    p.name = name;
    p.argv = std::move(argv);
    p.envp = envp;
    p.sends = sends;
    return p;
}

struct Sample {
    double cpu, tobyte, beyond;
};

// Waits for pid, retrying on signals; its wait status, or -1.
int reap(pid_t pid, rusage *ru)
{
    int status = 0;
    while (wait4(pid, &status, 0, ru) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

bool succeeded(int status)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the program, waits for the carriage return on master (when it
// sends one) and for the child.
bool measure(const Prog &p, int master, Sample &s)
{
    // posix_spawn, so that copying this harness is not counted as the
    // child's work.
    const double start = now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, p.argv[0], nullptr, nullptr, p.argv.data(), p.envp) != 0)
        return false;
    s.tobyte = 0;
    if (p.sends) {
        s.tobyte = -1;
        pollfd pf{master, POLLIN, 0};
        if (poll(&pf, 1, 5000) > 0) {
            s.tobyte = now() - start;
            char buf[64];
            if (read(master, buf, sizeof buf) != 1 || buf[0] != '\r')
                s.tobyte = -1;
        }
    }
    rusage ru{};
    const int status = reap(pid, &ru);
    s.beyond = now() - start - 0.5;
    s.cpu = cputime(ru);
    return succeeded(status) && s.tobyte >= 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The program run under tool with its options, the tool's log in a fresh
// temporary file; the log's text, or "" when the run failed.
std::string wrapped(const char *tool, const std::vector<std::string> &opts, const Prog &p,
                    int master)
{
    kit::TempDir dir;
    const std::string log = dir.path + "/log";
    std::vector<std::string> argv{tool};
    if (strcmp(tool, "strace") == 0)
        argv.insert(argv.end(), {"-o", log});
    else
        argv.push_back("--log-file=" + log);
    argv.insert(argv.end(), opts.begin(), opts.end());
    for (size_t i = 0; p.argv[i]; ++i)
        argv.emplace_back(p.argv[i]);
    // The tool gets the program's environment and hands it on unchanged.
    kit::RunOptions opt;
    opt.limit = 120;
    opt.env.emplace();
    for (char **e = p.envp; *e; ++e)
        opt.env->emplace_back(*e);
    const kit::Outcome r = kit::run(argv, opt);
    const bool sent = kit::drain(master) == "\r";
    if (r.status != 0 || sent != p.sends) {
        fprintf(stderr, "ser-bench: %s on %s failed\n", tool, p.name);
        return "";
    }
    return kit::slurp(log);
}

// The whole number in the digits of the field after key, on the line of
// text that holds key (digit groups as callgrind prints them: 1,363), or -1.
long findnumber(const std::string &text, const char *key)
{
    long found = -1;
    for (const std::string &line : kit::lines(text)) {
        size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        at = line.find_first_not_of(" \t:", at + strlen(key));
        std::string digits;
        for (; at < line.size() && !strchr(" \t:", line[at]); ++at)
            if (line[at] >= '0' && line[at] <= '9')
                digits += line[at];
        if (!digits.empty())
            found = strtol(digits.c_str(), nullptr, 10);
    }
    return found;
}

// The system calls of one run under strace -f: the summary's total.
long countcalls(const Prog &p, int master)
{
    // The summary's last line: "100.00  SECONDS  USECS/CALL  CALLS  [ERRORS]  total".
    long total = -1;
    for (std::string line : kit::lines(wrapped("strace", {"-f", "-c"}, p, master))) {
        if (line.find(" total") == std::string::npos)
            continue;
        char *field = strtok(line.data(), " \t");
        for (int i = 1; field && i < 4; ++i)
            field = strtok(nullptr, " \t");
        if (field)
            total = strtol(field, nullptr, 10);
    }
    return total;
}

// The user-space instructions of one run, counted by callgrind.
long countinstructions(const Prog &p, int master)
{
    return findnumber(
        wrapped("valgrind", {"--tool=callgrind", "--callgrind-out-file=/dev/null"}, p, master),
        "Collected");
}

// The peak resident memory of one run in KiB: VmHWM, read from /proc while
// the process is stopped at its exit under ptrace, its memory still
// mapped. (The rusage of a process this small reports 0.)
long peakresident(const Prog &p, int master)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(p.argv[0], p.argv.data(), p.envp); // stops here for the tracer
        _exit(127);
    }
    long kib = -1;
    int status = 0;
    bool first = true;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int deliver = 0;
        if (first) {
            // Stopped after the exec: ask to stop again at the exit.
            // (ptrace takes its data as a variadic argument: a long has
            // the pointer's width on Linux.)
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, long{PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL});
            first = false;
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            kib = findnumber(kit::slurp("/proc/" + std::to_string(pid) + "/status"), "VmHWM");
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, long{deliver});
    }
    if (p.sends)
        kit::drain(master);
    return succeeded(WIFEXITED(status) ? status : -1) ? kib : -1;
}

// Prints the system calls a ser makes on the port, from one traced run:
// the open, then each call on its descriptor, with an ioctl's or fcntl's
// request.
void portcalls(const Prog &p, const std::string &path, int master)
{
    const std::string log = wrapped("strace", {}, p, master);
    if (log.empty())
        return;
    const std::vector<kit::Call> calls = kit::portcalls(log, path);
    printf("%s:", p.name);
    for (const kit::Call &c : calls) {
        if (&c != &calls.front() && c.fd != calls.front().result)
            continue; // a sleep
        printf(" %s", c.name.c_str());
        if (c.name == "ioctl" || c.name.rfind("fcntl", 0) == 0)
            printf("(%s)", c.request.c_str());
    }
    printf("\n");
}

// Runs ser on that many ports at once, each on a line of its own, and
// checks that each got exactly one carriage return. CPU is the sum over
// the runs.
bool manyports(const Prog &p, const std::vector<kit::Pty> &lines, size_t ports, double &cpu,
               double &beyond)
{
    std::vector<pid_t> pids(ports);
    const double start = now();
    for (size_t i = 0; i < ports; ++i) {
        char *argv[] = {p.argv[0], const_cast<char *>(lines[i].path.c_str()), nullptr};
        if (posix_spawn(&pids[i], argv[0], nullptr, nullptr, argv, p.envp) != 0) {
            fprintf(stderr, "ser-bench: %s: start %zu of %zu failed\n", p.name, i + 1, ports);
            for (size_t k = 0; k < i; ++k)
                reap(pids[k], nullptr);
            return false;
        }
    }
    bool ok = true;
    cpu = 0;
    for (size_t i = 0; i < ports; ++i) {
        rusage ru{};
        if (!succeeded(reap(pids[i], &ru))) {
            fprintf(stderr, "ser-bench: %s: run on %s failed\n", p.name, lines[i].path.c_str());
            ok = false;
        }
        cpu += cputime(ru);
    }
    beyond = now() - start - 0.5;
    for (size_t i = 0; i < ports; ++i) {
        kit::waitreadable(lines[i].master, 1, 2);
        const std::string got = kit::drain(lines[i].master, 0);
        if (got != "\r") {
            fprintf(stderr, "ser-bench: %s: %s got %zu bytes instead of one carriage return\n",
                    p.name, lines[i].path.c_str(), got.size());
            ok = false;
        }
    }
    return ok;
}

void row(const char *label, const std::vector<Prog> &progs, size_t n, long Prog::*field)
{
    printf("%-36s", label);
    for (size_t k = 0; k < n; ++k) {
        if (progs[k].*field >= 0)
            printf(" %14ld", progs[k].*field);
        else
            printf(" %14s", "-");
    }
    printf("\n");
}

// A row of values made by value(prog), "-" where it gives a negative.
template <class Value>
void rowof(const char *label, const std::vector<Prog> &progs, size_t n, Value value)
{
    printf("%-36s", label);
    for (size_t k = 0; k < n; ++k) {
        const double v = value(progs[k]);
        if (v >= 0)
            printf(" %14.3f", v);
        else
            printf(" %14s", "-");
    }
    printf("\n");
}

void complaint(const std::string &what)
{
    fprintf(stderr, "ser-bench: %s\n", what.c_str());
}

// ---------------------------------------------------------------- lock directory
// Any user may make entries in the lock directory, so ser's cost must stay
// a small constant per entry, whatever their names. The runs below are
// made against a directory of crafted entries, none of which names the
// port, in a mount namespace of this process's own with a tmpfs on the
// lock directory: the machine's own directory is never touched.

// The directory /var/lock leads to, through its links; "" when there is
// none.
std::string lockdirtarget()
{
    char real[PATH_MAX];
    struct stat st {};
    if (realpath("/var/lock", real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode) ||
        strcmp(real, "/") == 0)
        return "";
    return real;
}

// Whether the mount that path lies on is shared with other mount
// namespaces, as /proc/self/mountinfo tells (its optional fields hold
// "shared:N"); true also when that cannot be read.
bool sharedmount(const std::string &path)
{
    const std::string info = kit::slurp("/proc/self/mountinfo");
    bool shared = true;
    size_t longest = 0;
    for (const std::string &line : kit::lines(info)) {
        // mount id, parent id, major:minor, root, mount point, options,
        // optional fields up to " - ".
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field)
            at = line.find(' ', at + 1);
        if (at == std::string::npos)
            continue;
        const size_t end = line.find(' ', at + 1);
        const std::string point = line.substr(at + 1, end - at - 1);
        const bool holds = point == "/" || path == point ||
                           (path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
        // The last of those on the longest mount point is the one on top.
        if (holds && point.size() >= longest) {
            longest = point.size();
            shared = line.find(" shared:", end) < line.find(" - ", end);
        }
    }
    return shared;
}

// Writes text to a file of /proc.
bool put(const char *file, const std::string &text)
{
    const kit::Fd f(open(file, O_WRONLY | O_CLOEXEC));
    return f.fd >= 0 && write(f.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Makes this process root in a user namespace of its own, with a mount
// namespace of its own: its user and group ids map to 0 there.
bool userns()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
           put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

std::string failed(const std::string &what)
{
    return what + ": " + strerror(errno) +
           (geteuid() != 0 ? " (run as root, or allow user namespaces)" : "");
}

// Gives this process, and every program it starts, an empty lock directory
// of its own: a mount namespace of its own, its mounts private, and a tmpfs
// on dir (the directory /var/lock leads to) and nowhere else. "" when it
// is so; otherwise why it cannot be.
std::string privatelockdir(const std::string &dir)
{
    if (dir.empty())
        return "/var/lock leads to no directory to mount one on";
    // As root, a mount namespace; otherwise one owned by a user namespace
    // of this process's own, in which it is root.
    if (unshare(CLONE_NEWNS) != 0) {
        const int why = errno;
        if (why != EPERM || !userns()) {
            errno = why;
            return failed("unshare(CLONE_NEWNS)");
        }
    }
    // Private, so that the mount below never reaches the machine's own
    // namespace. In a chroot "/" is no mount point (EINVAL): the mount that
    // dir lies on is checked instead, before anything is mounted.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && errno != EINVAL)
        return failed("making the mounts private");
    if (sharedmount(dir))
        return dir + " lies on a mount shared with other namespaces";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0)
        return failed("mounting a tmpfs on " + dir);
    if (sharedmount(dir)) {
        umount(dir.c_str());
        return "the tmpfs on " + dir + " would be shared with other namespaces";
    }
    return "";
}

// A process id as lock files hold it: ten characters and a line feed.
std::string pidline(pid_t pid)
{
    char text[16];
    snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// prefix, then as many copies of piece as leave room for the tag and a
// name of NAME_MAX bytes, then tag.
std::string filled(const std::string &prefix, const char *piece, const std::string &tag)
{
    std::string name = prefix;
    const size_t len = strlen(piece);
    while (name.size() + len + tag.size() <= NAME_MAX)
        name += piece;
    return name + tag;
}

// A link's target of 4,095 bytes, the most a link may hold, that leads
// nowhere.
std::string longtarget()
{
    std::string target = "/nonexistent";
    while (target.size() + 2 <= PATH_MAX - 1)
        target += "/x";
    return target + std::string(PATH_MAX - 1 - target.size(), 'x');
}

// Makes the crafted entries numbered from up to to in the directory dir.
// None names the port, whose number below /dev/pts is not above 999,999:
// regular files empty or naming live processes (pid 1 and live, this
// harness), in text and in the older binary form; names of many "_" below
// the real directories /dev/pts and /dev/shm, the kind that costs a
// look-up for each "_" when every reading of them is tried; names that
// climb out of /dev or lead below a directory that is not there; links
// (every thousandth with a target of 4,095 bytes); one directory and one
// FIFO. false, with why, when one cannot be made.
bool craft(int dir, size_t from, size_t to, pid_t live)
{
    static const std::string longlink = longtarget();
    for (size_t i = from; i < to; ++i) {
        const std::string n = std::to_string(i);
        const std::string pid = pidline(i % 4 == 1 ? 1 : live);
        std::string name, content;
        int made = 0;
        if (i == 0) {
            name = "LCK..ttyUSB0";
            made = mkdirat(dir, name.c_str(), 0755);
        } else if (i == 1) {
            name = "LCK..ttyS101";
            made = mkfifoat(dir, name.c_str(), 0644);
        } else if (i % 10 == 6) {
            name = "LCK..ttyACM" + n;
            const std::string target = i % 1000 == 6 ? longlink
                                       : i % 20 == 6 ? "LCK..ttyUSB" + std::to_string(i - 6)
                                                     : "/dev/null";
            made = symlinkat(target.c_str(), dir, name.c_str());
        } else {
            switch (i % 10) {
            case 0: name = "LCK..ttyUSB" + n; break;
            case 1:
                name = "LCK..ttyS" + std::to_string(i + 100);
                content = pid;
                break;
            case 2: name = filled("LCK..pts_", "_a", n); break;
            case 3:
                name = filled("LCK..pts_", "_", n);
                content = pid;
                break;
            case 4: name = "LCK..pts_.._.._tmp_x" + n; break;
            case 5:
                name = "LCK..shm_x" + n + "_y";
                content = pid;
                break;
            case 7:
                name = "LCK..serial_by-id_usb-Crafted_" + n + "-if00-port0";
                content = pid;
                break;
            case 8: {
                // The older form: the process id in binary.
                name = "LCK..pts_" + std::to_string(1000000 + i);
                const int32_t binary = live;
                content.assign(reinterpret_cast<const char *>(&binary), sizeof binary);
                break;
            }
            default:
                name = filled("LCK..shm_", "a_", n);
                content = pid.substr(0, 10) + " ser-bench\n";
                break;
            }
            const kit::Fd f(openat(dir, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
            made = f.fd >= 0 && write(f.fd, content.data(), content.size()) ==
                                    static_cast<ssize_t>(content.size())
                       ? 0
                       : -1;
        }
        if (made != 0) {
            fprintf(stderr, "ser-bench: cannot make the lock directory's entry %s: %s\n",
                    name.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has none.
int pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// How one run within a time limit went.
enum class Ran { ok, failed, late };

// Starts the program and waits at most limit seconds for its carriage
// return on master and for its end: the wall time of the whole run and the
// time to the byte. A run that passes the limit is killed.
Ran timedrun(const Prog &p, int master, double limit, double &wall, double &tobyte)
{
    const double start = now();
    const double end = start + limit;
    pid_t pid = -1;
    if (posix_spawn(&pid, p.argv[0], nullptr, nullptr, p.argv.data(), p.envp) != 0)
        return Ran::failed;
    kit::Child child(pid);
    const kit::Fd done(pidfd(pid));
    // The byte, unless the program ends first.
    pollfd pf[2] = {{master, POLLIN, 0}, {done.fd, POLLIN, 0}};
    const nfds_t watched = done.fd >= 0 ? 2 : 1;
    tobyte = -1;
    for (;;) {
        const int left = kit::pollms(end - now());
        if (left == 0)
            return Ran::late;
        const int ready = poll(pf, watched, left);
        if (ready < 0 && errno != EINTR)
            return Ran::failed;
        if (ready > 0 && (pf[0].revents & POLLIN) != 0) {
            tobyte = now() - start;
            char buf[64];
            if (read(master, buf, sizeof buf) != 1 || buf[0] != '\r')
                return Ran::failed;
            break;
        }
        if (ready > 0 && pf[1].revents != 0)
            return Ran::failed; // ended without sending
    }
    // Its end: on the descriptor, at once; without one, child.wait looks
    // every millisecond.
    if (done.fd >= 0) {
        pollfd pe{done.fd, POLLIN, 0};
        int ready;
        while ((ready = poll(&pe, 1, kit::pollms(end - now()))) < 0 && errno == EINTR) {
        }
        if (ready == 0)
            return Ran::late;
    }
    const int status = child.wait(end - now());
    if (status < 0 && now() >= end)
        return Ran::late;
    wall = now() - start;
    return succeeded(status) ? Ran::ok : Ran::failed;
}

// In a process of its own: the runs of each ser against the empty lock
// directory, then with each count of crafted entries in it, interleaved,
// and their table. Each ser has limit seconds of runs for each count (the
// first run at least); one that passes it is stopped and left out of the
// larger counts. Returns the exit status.
int lockdirruns(std::vector<Prog> &progs, size_t nsers, int master, std::vector<size_t> sizes,
                size_t runs, double limit, pid_t live)
{
    const std::string dir = lockdirtarget();
    const std::string why = privatelockdir(dir);
    if (!why.empty()) {
        printf("crafted lock directory entries: left out: %s\n", why.c_str());
        return 0;
    }
    const kit::Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) {
        perror(dir.c_str());
        return 1;
    }
    sizes.insert(sizes.begin(), 0);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    for (size_t k = 0; k < nsers; ++k) {
        progs[k].lockwall.assign(sizes.size(), -1);
        progs[k].locktobyte.assign(sizes.size(), -1);
        progs[k].lockmade.assign(sizes.size(), 0);
        progs[k].lockstopped.assign(sizes.size(), false);
    }
    size_t made = 0;
    for (size_t c = 0; c < sizes.size(); ++c) {
        if (!craft(d.fd, made, sizes[c], live))
            return 1;
        made = sizes[c];
        std::vector<std::vector<double>> walls(nsers), tobytes(nsers);
        std::vector<double> spent(nsers, 0);
        for (size_t i = 0; i < runs; ++i) {
            for (size_t j = 0; j < nsers; ++j) {
                const size_t k = (i + j) % nsers;
                Prog &p = progs[k];
                if (spent[k] > limit || p.lockstopped[c] || (c > 0 && p.lockmade[c - 1] == 0))
                    continue;
                double wall = 0, tobyte = 0;
                const Ran ran = timedrun(p, master, limit, wall, tobyte);
                if (ran == Ran::late) {
                    p.lockstopped[c] = true;
                    kit::drain(master, 0);
                    continue;
                }
                if (ran == Ran::failed) {
                    fprintf(stderr, "ser-bench: %s with %zu entries in the lock directory failed\n",
                            p.name, sizes[c]);
                    return 1;
                }
                walls[k].push_back(wall);
                tobytes[k].push_back(tobyte);
                spent[k] += wall;
            }
        }
        for (size_t k = 0; k < nsers; ++k) {
            Prog &p = progs[k];
            p.lockmade[c] = walls[k].size();
            if (!walls[k].empty()) {
                p.lockwall[c] = median(walls[k]);
                p.locktobyte[c] = median(tobytes[k]);
            }
        }
    }

    printf("crafted lock directory entries, on a tmpfs at %s of this run's own;"
           " medians of up to %zu runs\n",
           dir.c_str(), runs);
    printf("%-36s", "");
    for (size_t k = 0; k < nsers; ++k)
        printf(" %14s", progs[k].name);
    printf("\n");
    const auto against = [](double v, double base) { return v >= 0 && base > 0 ? v / base : -1; };
    for (size_t c = 0; c < sizes.size(); ++c) {
        char label[64];
        char what[32];
        if (c == 0)
            snprintf(what, sizeof what, "empty");
        else
            snprintf(what, sizeof what, "%zu entries", sizes[c]);
        snprintf(label, sizeof label, "%s: whole run (ms)", what);
        rowof(label, progs, nsers, [&](const Prog &p) { return p.lockwall[c] * 1e3; });
        if (c > 0) {
            snprintf(label, sizeof label, "%s: whole run / empty", what);
            rowof(label, progs, nsers,
                  [&](const Prog &p) { return against(p.lockwall[c], p.lockwall[0]); });
        }
        snprintf(label, sizeof label, "%s: start to byte (ms)", what);
        rowof(label, progs, nsers, [&](const Prog &p) { return p.locktobyte[c] * 1e3; });
        if (c > 0) {
            snprintf(label, sizeof label, "%s: to byte / empty", what);
            rowof(label, progs, nsers,
                  [&](const Prog &p) { return against(p.locktobyte[c], p.locktobyte[0]); });
        }
        bool fewer = false;
        for (size_t k = 0; k < nsers; ++k)
            fewer = fewer || progs[k].lockmade[c] < runs;
        if (fewer) {
            snprintf(label, sizeof label, "%s: runs made", what);
            printf("%-36s", label);
            for (size_t k = 0; k < nsers; ++k)
                printf(" %14zu", progs[k].lockmade[c]);
            printf("\n");
        }
    }
    for (size_t c = 0; c < sizes.size(); ++c)
        for (size_t k = 0; k < nsers; ++k)
            if (progs[k].lockstopped[c])
                printf("%s: a run with %zu entries passed %g s and was stopped\n", progs[k].name,
                       sizes[c], limit);
    return 0;
}

// Runs lockdirruns in a child process, so that its mount namespace ends
// with it and the rest of the harness sees the machine's own directory.
bool crowdedlockdir(std::vector<Prog> &progs, size_t nsers, int master,
                    const std::vector<size_t> &sizes, size_t runs, double limit)
{
    fflush(nullptr);
    const pid_t live = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return false;
    }
    if (pid == 0) {
        const int status = lockdirruns(progs, nsers, master, sizes, runs, limit, live);
        fflush(nullptr);
        _exit(status);
    }
    return succeeded(reap(pid, nullptr));
}

int usage()
{
    fputs("usage: ser-bench [-n RUNS] [-p PORTS,...] [-l ENTRIES,...] [-t SECONDS] [NAME=]SER...\n",
          stderr);
    return 2;
}

// A list of counts such as 64,256,1024 into to, each at most most; the
// zeros are left out. false when it is no such list.
bool counts(char *s, long most, std::vector<size_t> &to)
{
    to.clear();
    while (*s) {
        char *end = nullptr;
        const long v = strtol(s, &end, 10);
        if (end == s || v < 0 || v > most)
            return false;
        if (v > 0)
            to.push_back(static_cast<size_t>(v));
        s = *end == ',' ? end + 1 : end;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    size_t runs = 20;
    std::vector<size_t> batches{64, 256, 1024};
    std::vector<size_t> entries{10000, 100000};
    double locklimit = 60;
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
        if (strcmp(argv[a], "-n") == 0) {
            runs = static_cast<size_t>(std::max(strtol(argv[a + 1], nullptr, 10), 1L));
        } else if (strcmp(argv[a], "-p") == 0) {
            if (!counts(argv[a + 1], maxports, batches))
                return usage();
        } else if (strcmp(argv[a], "-l") == 0) {
            if (!counts(argv[a + 1], maxentries, entries))
                return usage();
        } else if (strcmp(argv[a], "-t") == 0) {
            locklimit = strtod(argv[a + 1], nullptr);
            if (!(locklimit > 0))
                return usage();
        } else {
            return usage();
        }
    }
    const size_t nsers = static_cast<size_t>(argc - a);
    if (nsers < 1)
        return usage();

    kit::complain = complaint;
    kit::Pty line; // its port side is held open to keep the line up
    if (!line.ok())
        return 1;
    const int master = line.master;
    char *path = const_cast<char *>(line.path.c_str());

    std::vector<Prog> progs;
    for (size_t k = 0; k < nsers; ++k) {
        char *arg = argv[static_cast<size_t>(a) + k];
        char *eq = strchr(arg, '=');
        char *file = eq ? eq + 1 : arg;
        if (eq)
            *eq = '\0';
        struct stat st {};
        if (stat(file, &st) != 0) {
            perror(file);
            return 1;
        }
        progs.push_back(prog(eq ? arg : "ser", {file, path, nullptr}, cleanenv, true));
        progs.back().size = st.st_size;
    }
    char truepath[] = "/bin/true";
    progs.push_back(prog("/bin/true", {truepath, nullptr}, cleanenv, false));
    const size_t truek = progs.size() - 1;
    char shell[] = "/bin/sh", dashc[] = "-c", zero[] = "sh";
    progs.push_back(prog("one-liner",
                         {shell, dashc, const_cast<char *>(oneliner), zero, path, nullptr}, shenv,
                         true));
    const size_t shk = progs.size() - 1;
    const size_t n = progs.size();
    for (Prog &p : progs) {
        p.cpu.resize(runs);
        p.tobyte.resize(runs);
        p.beyond.resize(runs);
        p.portcpu.resize(batches.size());
        p.portbeyond.resize(batches.size());
    }

    // The timed runs, interleaved: each round starts one program later.
    for (size_t i = 0; i < runs; ++i) {
        for (size_t j = 0; j < n; ++j) {
            Prog &p = progs[(i + j) % n];
            Sample s{};
            if (!measure(p, master, s)) {
                fprintf(stderr, "ser-bench: run %zu of %s failed\n", i + 1, p.name);
                return 1;
            }
            p.cpu[i] = s.cpu;
            p.tobyte[i] = s.tobyte;
            p.beyond[i] = s.beyond;
        }
    }

    const bool strace = kit::have("strace");
    const bool valgrind = kit::have("valgrind");
    for (size_t k = 0; k < n; ++k) {
        Prog &p = progs[k];
        if (strace)
            p.calls = countcalls(p, master);
        // The one-liner's instructions and memory are spread over the
        // processes it starts; they are left out.
        if (k == shk)
            continue;
        if (valgrind)
            p.instructions = countinstructions(p, master);
        p.peakkib = peakresident(p, master);
    }

    // Many ports at once, for each ser.
    const size_t most = batches.empty() ? 0 : *std::max_element(batches.begin(), batches.end());
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    const rlim_t need = static_cast<rlim_t>(most) * 2 + 16;
    if (nofile.rlim_cur < need && nofile.rlim_max >= need) {
        nofile.rlim_cur = need;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    std::vector<kit::Pty> lines(most);
    for (size_t i = 0; i < most; ++i) {
        if (!lines[i].ok()) {
            fprintf(stderr, "ser-bench: pseudo-terminal %zu of %zu could not be made\n", i + 1,
                    most);
            return 1;
        }
    }
    bool allok = true;
    for (size_t b = 0; b < batches.size(); ++b)
        for (size_t k = 0; k < nsers; ++k)
            allok = manyports(progs[k], lines, batches[b], progs[k].portcpu[b],
                              progs[k].portbeyond[b]) &&
                    allok;

    printf("%zu runs each on %s, interleaved, clean environment; medians per run\n", runs, path);
    printf("%-36s", "");
    for (const Prog &p : progs)
        printf(" %14s", p.name);
    printf("\n");
    row("size of the file (bytes)", progs, nsers, &Prog::size);
    row("user-space instructions", progs, n, &Prog::instructions);
    row("system calls", progs, n, &Prog::calls);
    row("peak resident memory (KiB)", progs, n, &Prog::peakkib);
    for (Prog &p : progs) {
        p.cpumedian = median(p.cpu);
        p.tobytemedian = p.sends ? median(p.tobyte) : -1;
        p.beyondmedian = median(p.beyond);
    }
    const double truecpu = progs[truek].cpumedian, shcpu = progs[shk].cpumedian;
    rowof("CPU time, user+system (ms)", progs, n, [](const Prog &p) { return p.cpumedian * 1e3; });
    rowof("CPU against /bin/true", progs, n,
          [&](const Prog &p) { return truecpu > 0 ? p.cpumedian / truecpu : -1; });
    rowof("CPU against the one-liner", progs, n,
          [&](const Prog &p) { return shcpu > 0 ? p.cpumedian / shcpu : -1; });
    rowof("start to byte (ms)", progs, n,
          [](const Prog &p) { return p.sends ? p.tobytemedian * 1e3 : -1; });
    rowof("wall beyond 0.5 s (ms)", progs, n,
          [](const Prog &p) { return p.sends ? p.beyondmedian * 1e3 : -1; });
    for (size_t b = 0; b < batches.size(); ++b) {
        char label[64];
        const double ports = static_cast<double>(batches[b]);
        snprintf(label, sizeof label, "%zu ports at once: CPU/port (ms)", batches[b]);
        rowof(label, progs, nsers, [&](const Prog &p) { return p.portcpu[b] / ports * 1e3; });
        snprintf(label, sizeof label, "%zu ports at once: beyond 0.5 s (ms)", batches[b]);
        rowof(label, progs, nsers, [&](const Prog &p) { return p.portbeyond[b] * 1e3; });
    }
    if (batches.size() > 1) {
        // Linear growth keeps the CPU per port the same: a ratio near 1.
        const size_t last = batches.size() - 1;
        const double firstn = static_cast<double>(batches[0]);
        const double lastn = static_cast<double>(batches[last]);
        char label[64];
        snprintf(label, sizeof label, "CPU/port, %zu against %zu ports", batches[last], batches[0]);
        rowof(label, progs, nsers, [&](const Prog &p) {
            return p.portcpu[0] > 0 ? p.portcpu[last] / lastn / (p.portcpu[0] / firstn) : -1;
        });
    }
    if (!batches.empty())
        printf("every port got %s one carriage return\n", allok ? "its" : "NOT its");

    if (!entries.empty() && !crowdedlockdir(progs, nsers, master, entries, runs, locklimit))
        allok = false;

    if (strace) {
        printf("requests on the port:\n");
        for (size_t k = 0; k < nsers; ++k)
            portcalls(progs[k], line.path, master);
    }
    return allok ? 0 : 1;
}
