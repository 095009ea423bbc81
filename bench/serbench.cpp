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

#include <kit/kit.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kit::now;

constexpr int maxports = 2048;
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

int usage()
{
    fputs("usage: ser-bench [-n RUNS] [-p PORTS,...] [NAME=]SER...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    size_t runs = 20;
    std::vector<size_t> batches{64, 256, 1024};
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
        if (strcmp(argv[a], "-n") == 0) {
            runs = static_cast<size_t>(std::max(strtol(argv[a + 1], nullptr, 10), 1L));
        } else if (strcmp(argv[a], "-p") == 0) {
            batches.clear();
            for (char *s = argv[a + 1]; *s;) {
                char *end = nullptr;
                const long v = strtol(s, &end, 10);
                if (end == s || v < 0 || v > maxports)
                    return usage();
                if (v > 0)
                    batches.push_back(static_cast<size_t>(v));
                s = *end == ',' ? end + 1 : end;
            }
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

    if (strace) {
        printf("requests on the port:\n");
        for (size_t k = 0; k < nsers; ++k)
            portcalls(progs[k], line.path, master);
    }
    return allok ? 0 : 1;
}
