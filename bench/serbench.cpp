// SPDX-License-Identifier: MIT
// ser-bench - compare builds of ser with each other, with /bin/true and
// with the shell one-liner a user would write instead, on
// pseudo-terminals that this program makes and plays the far end of.
//
//   ser-bench [-n RUNS] [-p PORTS,...] [NAME=]SER...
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
// on its own port: every port must get its one carriage return. Last come
// each ser's requests on the port, from one traced run.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int maxruns = 1000;
constexpr int maxsers = 4;
constexpr int maxprogs = maxsers + 2; // the sers, /bin/true, the one-liner
constexpr int maxbatches = 4;
constexpr int maxports = 2048;
constexpr char tracename[] = "/tmp/ser-bench.XXXXXX"; // mkstemp's template
constexpr const char *oneliner = "stty -F \"$1\" 9600 cs8 -parenb -cstopb clocal cread"
                                 " && printf '\\r' > \"$1\" && sleep 0.5";

char *cleanenv[] = {nullptr};
char shpath[] = "PATH=/usr/bin:/bin";
char *shenv[] = {shpath, nullptr};

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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
    char **argv;
    char **envp;
    bool sends; // whether it sends the carriage return
    long size = -1, instructions = -1, calls = -1, peakkib = -1;
    double cpu[maxruns] = {}, tobyte[maxruns] = {}, beyond[maxruns] = {};
    double portcpu[maxbatches] = {}, portbeyond[maxbatches] = {};
};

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

// Starts argv with envp, waits for the carriage return on master (when it
// sends one) and for the child.
bool measure(char *const argv[], char *const envp[], bool sends, int master, Sample &s)
{
    // posix_spawn, so that copying this harness is not counted as the
    // child's work.
    const double start = now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, envp) != 0)
        return false;
    s.tobyte = 0;
    if (sends) {
        s.tobyte = -1;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 5000) > 0) {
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

double median(double *v, int n)
{
    std::sort(v, v + n);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs tool with its options (nullptr-terminated), then argv, with the
// program's environment; the tool's output goes to out, a fresh temporary
// file the caller unlinks. False when none could be made or the tool
// failed.
bool wrapped(const char *tool, const char *const opts[], const Prog &p, int master,
             char (&out)[sizeof tracename])
{
    memcpy(out, tracename, sizeof tracename);
    const int f = mkstemp(out);
    if (f < 0)
        return false;
    close(f);
    char logopt[sizeof tracename + 16];
    snprintf(logopt, sizeof logopt, "--log-file=%s", out);
    char *args[32] = {const_cast<char *>(tool)};
    int n = 1;
    if (strcmp(tool, "strace") == 0) {
        args[n++] = const_cast<char *>("-o");
        args[n++] = out;
    } else {
        args[n++] = logopt;
    }
    for (int i = 0; opts[i] && n < 16; ++i)
        args[n++] = const_cast<char *>(opts[i]);
    for (int i = 0; p.argv[i] && n < 31; ++i)
        args[n++] = p.argv[i];
    args[n] = nullptr;
    Sample ignored{};
    // The tool gets the program's environment and hands it on unchanged.
    const bool ok = measure(args, p.envp, p.sends, master, ignored);
    if (!ok)
        fprintf(stderr, "ser-bench: %s on %s failed\n", tool, p.name);
    return ok;
}

// The number in the line of file that holds key, in the field after it
// (after skip more fields), or -1.
long findnumber(const char *path, const char *key, int skip)
{
    long found = -1;
    FILE *fp = fopen(path, "r");
    if (!fp)
        return -1;
    char line[512];
    while (fgets(line, sizeof line, fp)) {
        char *at = strstr(line, key);
        if (!at)
            continue;
        char *field = strtok(at + strlen(key), " \t:");
        for (int i = 0; field && i < skip; ++i)
            field = strtok(nullptr, " \t:");
        if (field) {
            // Digit groups as callgrind prints them: 1,363.
            char digits[32];
            size_t d = 0;
            for (const char *c = field; *c && d + 1 < sizeof digits; ++c)
                if (*c >= '0' && *c <= '9')
                    digits[d++] = *c;
            digits[d] = '\0';
            if (d)
                found = strtol(digits, nullptr, 10);
        }
    }
    fclose(fp);
    return found;
}

// The system calls of one run under strace -f: the summary's total.
long countcalls(const Prog &p, int master)
{
    const char *const opts[] = {"-f", "-c", nullptr};
    char out[sizeof tracename];
    if (!wrapped("strace", opts, p, master, out))
        return -1;
    // The summary's last line: "100.00  SECONDS  USECS/CALL  CALLS  [ERRORS]  total".
    long total = -1;
    if (FILE *fp = fopen(out, "r")) {
        char line[256];
        while (fgets(line, sizeof line, fp)) {
            if (!strstr(line, " total"))
                continue;
            char *field = strtok(line, " \t");
            for (int i = 1; field && i < 4; ++i)
                field = strtok(nullptr, " \t");
            if (field)
                total = strtol(field, nullptr, 10);
        }
        fclose(fp);
    }
    unlink(out);
    return total;
}

// The user-space instructions of one run, counted by callgrind.
long countinstructions(const Prog &p, int master)
{
    const char *const opts[] = {"--tool=callgrind", "--callgrind-out-file=/dev/null", nullptr};
    char out[sizeof tracename];
    if (!wrapped("valgrind", opts, p, master, out))
        return -1;
    const long n = findnumber(out, "Collected", 0);
    unlink(out);
    return n;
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
        execve(p.argv[0], p.argv, p.envp); // stops here for the tracer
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
            char path[64];
            snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
            kib = findnumber(path, "VmHWM", 0);
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, long{deliver});
    }
    if (p.sends) {
        char buf[64];
        pollfd pf{master, POLLIN, 0};
        if (poll(&pf, 1, 1000) > 0 && read(master, buf, sizeof buf) < 0)
            perror("ser-bench: read");
    }
    return succeeded(WIFEXITED(status) ? status : -1) ? kib : -1;
}

// Prints the system calls a ser makes on the port, from one traced run.
void portcalls(const Prog &p, const char *path, int master)
{
    const char *const opts[] = {nullptr};
    char out[sizeof tracename];
    if (!wrapped("strace", opts, p, master, out))
        return;
    FILE *fp = fopen(out, "r");
    if (!fp) {
        unlink(out);
        return;
    }
    printf("%s:", p.name);
    char line[512];
    char fdtext[16] = "", closetext[24] = "";
    while (fgets(line, sizeof line, fp)) {
        // A C library opens with open or openat.
        if (!*fdtext && (strncmp(line, "openat(", 7) == 0 || strncmp(line, "open(", 5) == 0) &&
            strstr(line, path)) {
            const char *eq = strrchr(line, '=');
            if (eq) {
                printf(" %.*s", static_cast<int>(strcspn(line, "(")), line);
                const long portfd = strtol(eq + 1, nullptr, 10);
                snprintf(fdtext, sizeof fdtext, "(%ld,", portfd);
                snprintf(closetext, sizeof closetext, "close(%ld)", portfd);
            }
            continue;
        }
        if (*fdtext && (strstr(line, fdtext) || strncmp(line, closetext, strlen(closetext)) == 0)) {
            const size_t name = strcspn(line, "(");
            const char *arg = line + name + strlen(fdtext);
            printf(" %.*s", static_cast<int>(name), line);
            if (strncmp(line, "ioctl", 5) == 0 || strncmp(line, "fcntl", 5) == 0) {
                // strace names TCSETS's number twice; only TCSETS is meant.
                const char *req = arg + 1;
                constexpr char twice[] = "SNDCTL_TMR_START or ";
                if (strncmp(req, twice, sizeof twice - 1) == 0)
                    req += sizeof twice - 1;
                printf("(%.*s)", static_cast<int>(strcspn(req, ",)")), req);
            }
        }
    }
    printf("\n");
    fclose(fp);
    unlink(out);
}

// Pseudo-terminals for the runs on many ports at once; each keeps its
// port side open, so the line stays up between runs.
struct Line {
    int master = -1, port = -1;
    char path[32] = "";
};

Line lines[maxports];

bool openline(Line &l)
{
    if (openpty(&l.master, &l.port, nullptr, nullptr, nullptr) != 0 ||
        ttyname_r(l.port, l.path, sizeof l.path) != 0)
        return false;
    fcntl(l.master, F_SETFD, FD_CLOEXEC);
    fcntl(l.port, F_SETFD, FD_CLOEXEC);
    return true;
}

// Runs ser on ports lines at once, each on a line of its own, and checks
// that each got exactly one carriage return. CPU is the sum over the runs.
bool manyports(const Prog &p, int ports, double &cpu, double &beyond)
{
    static pid_t pids[maxports];
    const double start = now();
    for (int i = 0; i < ports; ++i) {
        char *argv[] = {p.argv[0], lines[i].path, nullptr};
        if (posix_spawn(&pids[i], argv[0], nullptr, nullptr, argv, p.envp) != 0) {
            fprintf(stderr, "ser-bench: %s: start %d of %d failed\n", p.name, i + 1, ports);
            for (int k = 0; k < i; ++k)
                reap(pids[k], nullptr);
            return false;
        }
    }
    bool ok = true;
    cpu = 0;
    for (int i = 0; i < ports; ++i) {
        rusage ru{};
        if (!succeeded(reap(pids[i], &ru))) {
            fprintf(stderr, "ser-bench: %s: run on %s failed\n", p.name, lines[i].path);
            ok = false;
        }
        cpu += cputime(ru);
    }
    beyond = now() - start - 0.5;
    for (int i = 0; i < ports; ++i) {
        char buf[64];
        ssize_t got = 0;
        pollfd pf{lines[i].master, POLLIN, 0};
        if (poll(&pf, 1, 2000) > 0)
            got = read(lines[i].master, buf, sizeof buf);
        if (got != 1 || buf[0] != '\r') {
            fprintf(stderr, "ser-bench: %s: %s got %zd bytes instead of one carriage return\n",
                    p.name, lines[i].path, got);
            ok = false;
        }
    }
    return ok;
}

void row(const char *label, Prog *progs, int n, long Prog::*field)
{
    printf("%-36s", label);
    for (int k = 0; k < n; ++k) {
        if (progs[k].*field >= 0)
            printf(" %14ld", progs[k].*field);
        else
            printf(" %14s", "-");
    }
    printf("\n");
}

// A row of values made by value(prog), "-" where it gives a negative.
template <class Value> void rowof(const char *label, Prog *progs, int n, Value value)
{
    printf("%-36s", label);
    for (int k = 0; k < n; ++k) {
        const double v = value(progs[k]);
        if (v >= 0)
            printf(" %14.3f", v);
        else
            printf(" %14s", "-");
    }
    printf("\n");
}

int usage()
{
    fputs("usage: ser-bench [-n RUNS] [-p PORTS,...] [NAME=]SER...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    int runs = 20;
    int batches[maxbatches] = {64, 256, 1024};
    int nbatches = 3;
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
        if (strcmp(argv[a], "-n") == 0) {
            runs =
                static_cast<int>(std::clamp(strtol(argv[a + 1], nullptr, 10), 1L, long{maxruns}));
        } else if (strcmp(argv[a], "-p") == 0) {
            nbatches = 0;
            for (char *s = argv[a + 1]; *s && nbatches < maxbatches;) {
                char *end = nullptr;
                const long v = strtol(s, &end, 10);
                if (end == s || v < 0 || v > maxports)
                    return usage();
                if (v > 0)
                    batches[nbatches++] = static_cast<int>(v);
                s = *end == ',' ? end + 1 : end;
            }
        } else {
            return usage();
        }
    }
    const int nsers = argc - a;
    if (nsers < 1 || nsers > maxsers)
        return usage();

    int master = -1, port = -1; // the port is held open to keep the line up
    char path[128];
    if (openpty(&master, &port, nullptr, nullptr, nullptr) != 0 ||
        ttyname_r(port, path, sizeof path) != 0) {
        perror("ser-bench: pseudo-terminal");
        return 1;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(port, F_SETFD, FD_CLOEXEC);

    Prog progs[maxprogs] = {}; // about 150 KB, well within the stack
    char *serargv[maxsers][3] = {};
    char truepath[] = "/bin/true";
    char *trueargv[] = {truepath, nullptr};
    char *shargv[] = {const_cast<char *>("/bin/sh"),
                      const_cast<char *>("-c"),
                      const_cast<char *>(oneliner),
                      const_cast<char *>("sh"),
                      path,
                      nullptr};
    int n = 0;
    for (int k = 0; k < nsers; ++k, ++n) {
        char *arg = argv[a + k];
        char *eq = strchr(arg, '=');
        char *file = eq ? eq + 1 : arg;
        if (eq)
            *eq = '\0';
        serargv[k][0] = file;
        serargv[k][1] = path;
        serargv[k][2] = nullptr;
        progs[n].name = eq ? arg : "ser";
        progs[n].argv = serargv[k];
        progs[n].envp = cleanenv;
        progs[n].sends = true;
        struct stat st {};
        if (stat(file, &st) != 0) {
            perror(file);
            return 1;
        }
        progs[n].size = st.st_size;
    }
    progs[n].name = "/bin/true";
    progs[n].argv = trueargv;
    progs[n].envp = cleanenv;
    progs[n].sends = false;
    const int truek = n++;
    progs[n].name = "one-liner";
    progs[n].argv = shargv;
    progs[n].envp = shenv;
    progs[n].sends = true;
    const int shk = n++;

    // The timed runs, interleaved: each round starts one program later.
    for (int i = 0; i < runs; ++i) {
        for (int j = 0; j < n; ++j) {
            Prog &p = progs[(i + j) % n];
            Sample s{};
            if (!measure(p.argv, p.envp, p.sends, master, s)) {
                fprintf(stderr, "ser-bench: run %d of %s failed\n", i + 1, p.name);
                return 1;
            }
            p.cpu[i] = s.cpu;
            p.tobyte[i] = s.tobyte;
            p.beyond[i] = s.beyond;
        }
    }

    const bool strace = access("/usr/bin/strace", X_OK) == 0;
    const bool valgrind = access("/usr/bin/valgrind", X_OK) == 0;
    for (int k = 0; k < n; ++k) {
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
    int most = 0;
    for (int b = 0; b < nbatches; ++b)
        most = std::max(most, batches[b]);
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    const rlim_t need = static_cast<rlim_t>(most) * 2 + 16;
    if (nofile.rlim_cur < need && nofile.rlim_max >= need) {
        nofile.rlim_cur = need;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    for (int i = 0; i < most; ++i) {
        if (!openline(lines[i])) {
            fprintf(stderr, "ser-bench: pseudo-terminal %d of %d: %s\n", i + 1, most,
                    strerror(errno));
            return 1;
        }
    }
    bool allok = true;
    for (int b = 0; b < nbatches; ++b)
        for (int k = 0; k < nsers; ++k)
            allok = manyports(progs[k], batches[b], progs[k].portcpu[b], progs[k].portbeyond[b]) &&
                    allok;

    printf("%d runs each on %s, interleaved, clean environment; medians per run\n", runs, path);
    printf("%-36s", "");
    for (int k = 0; k < n; ++k)
        printf(" %14s", progs[k].name);
    printf("\n");
    row("size of the file (bytes)", progs, nsers, &Prog::size);
    row("user-space instructions", progs, n, &Prog::instructions);
    row("system calls", progs, n, &Prog::calls);
    row("peak resident memory (KiB)", progs, n, &Prog::peakkib);
    for (int k = 0; k < n; ++k) {
        Prog &p = progs[k];
        p.cpu[0] = median(p.cpu, runs);
        p.tobyte[0] = p.sends ? median(p.tobyte, runs) : -1;
        p.beyond[0] = median(p.beyond, runs);
    }
    const double truecpu = progs[truek].cpu[0], shcpu = progs[shk].cpu[0];
    rowof("CPU time, user+system (ms)", progs, n, [](const Prog &p) { return p.cpu[0] * 1e3; });
    rowof("CPU against /bin/true", progs, n,
          [&](const Prog &p) { return truecpu > 0 ? p.cpu[0] / truecpu : -1; });
    rowof("CPU against the one-liner", progs, n,
          [&](const Prog &p) { return shcpu > 0 ? p.cpu[0] / shcpu : -1; });
    rowof("start to byte (ms)", progs, n,
          [](const Prog &p) { return p.sends ? p.tobyte[0] * 1e3 : -1; });
    rowof("wall beyond 0.5 s (ms)", progs, n,
          [](const Prog &p) { return p.sends ? p.beyond[0] * 1e3 : -1; });
    for (int b = 0; b < nbatches; ++b) {
        char label[64];
        const int ports = batches[b];
        snprintf(label, sizeof label, "%d ports at once: CPU/port (ms)", ports);
        rowof(label, progs, nsers, [&](const Prog &p) { return p.portcpu[b] / ports * 1e3; });
        snprintf(label, sizeof label, "%d ports at once: beyond 0.5 s (ms)", ports);
        rowof(label, progs, nsers, [&](const Prog &p) { return p.portbeyond[b] * 1e3; });
    }
    if (nbatches > 1) {
        // Linear growth keeps the CPU per port the same: a ratio near 1.
        const int first = batches[0], last = batches[nbatches - 1];
        char label[64];
        snprintf(label, sizeof label, "CPU/port, %d against %d ports", last, first);
        rowof(label, progs, nsers, [&](const Prog &p) {
            return p.portcpu[0] > 0 ? p.portcpu[nbatches - 1] / last / (p.portcpu[0] / first) : -1;
        });
    }
    if (nbatches)
        printf("every port got %s one carriage return\n", allok ? "its" : "NOT its");

    if (strace) {
        printf("requests on the port:\n");
        for (int k = 0; k < nsers; ++k)
            portcalls(progs[k], path, master);
    }

    for (int i = 0; i < most; ++i) {
        close(lines[i].port);
        close(lines[i].master);
    }
    close(port);
    close(master);
    return allok ? 0 : 1;
}
