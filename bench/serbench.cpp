// SPDX-License-Identifier: MIT
// ser-bench - compare ser with the shell one-liner a user would write
// instead, on a pseudo-terminal that this program makes and plays the far
// end of.
//
//   ser-bench [-n RUNS] SER
//
// Runs both RUNS times, interleaved, and prints per run (medians): CPU time
// (user + system, the child and everything it waited for), the time from
// start to the byte arriving, the wall time beyond the half-second wait,
// and, from one traced run each (when strace is installed), the number of
// system calls and ser's requests on the port.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int maxruns = 1000;
constexpr char tracename[] = "/tmp/ser-bench.XXXXXX"; // mkstemp's template
constexpr const char *oneliner = "stty -F \"$1\" 9600 cs8 -parenb -cstopb clocal cread"
                                 " && printf '\\r' > \"$1\" && sleep 0.5";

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

struct Sample {
    double cpu, tobyte, beyond;
};

// Starts argv, waits for the carriage return on master and for the child.
bool measure(char *const argv[], int master, Sample &s)
{
    // posix_spawn, so that copying this harness is not counted as the
    // child's work.
    const double start = now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return false;
    s.tobyte = -1;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 5000) > 0) {
        s.tobyte = now() - start;
        char buf[64];
        if (read(master, buf, sizeof buf) != 1 || buf[0] != '\r')
            s.tobyte = -1;
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    s.beyond = now() - start - 0.5;
    s.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && s.tobyte >= 0;
}

double median(double *v, int n)
{
    std::sort(v, v + n);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs argv under strace with opts (nullptr-terminated), the trace going to
// out, a fresh temporary file the caller unlinks; false when none could be
// made.
bool traced(const char *const opts[], char *const argv[], int master, char (&out)[sizeof tracename])
{
    memcpy(out, tracename, sizeof tracename);
    const int f = mkstemp(out);
    if (f < 0)
        return false;
    close(f);
    char *args[24] = {const_cast<char *>("strace"), const_cast<char *>("-o"), out};
    int n = 3;
    for (int i = 0; opts[i] && n < 12; ++i)
        args[n++] = const_cast<char *>(opts[i]);
    for (int i = 0; argv[i] && n < 23; ++i)
        args[n++] = argv[i];
    args[n] = nullptr;
    Sample ignored{};
    measure(args, master, ignored);
    return true;
}

// Runs argv under strace -f; the summary's total call count, or -1.
long countcalls(char *const argv[], int master)
{
    const char *const opts[] = {"-f", "-c", nullptr};
    char out[sizeof tracename];
    if (!traced(opts, argv, master, out))
        return -1;
    long total = -1;
    if (FILE *fp = fopen(out, "r")) {
        char line[256];
        // The summary's last line: "100.00  SECONDS  USECS/CALL  CALLS  [ERRORS]  total".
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

// Prints the system calls ser makes on the port, from one traced run.
void portcalls(char *const serargv[], const char *path, int master)
{
    const char *const opts[] = {nullptr};
    char out[sizeof tracename];
    if (!traced(opts, serargv, master, out))
        return;
    FILE *fp = fopen(out, "r");
    if (!fp) {
        unlink(out);
        return;
    }
    printf("ser's requests on the port:");
    char line[512];
    char fdtext[16] = "", closetext[24] = "";
    while (fgets(line, sizeof line, fp)) {
        if (!*fdtext && strncmp(line, "openat(", 7) == 0 && strstr(line, path)) {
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

} // namespace

int main(int argc, char *argv[])
{
    int runs = 20;
    int a = 1;
    if (argc >= 3 && strcmp(argv[1], "-n") == 0) {
        runs = static_cast<int>(std::clamp(strtol(argv[2], nullptr, 10), 1L, long{maxruns}));
        a = 3;
    }
    if (a >= argc) {
        fputs("usage: ser-bench [-n RUNS] SER\n", stderr);
        return 2;
    }
    char *ser = argv[a];

    int master = -1, port = -1; // the port is held open to keep the line up
    char path[128];
    if (openpty(&master, &port, nullptr, nullptr, nullptr) != 0 ||
        ttyname_r(port, path, sizeof path) != 0) {
        perror("ser-bench: pseudo-terminal");
        return 1;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(port, F_SETFD, FD_CLOEXEC);

    char *serargv[] = {ser, path, nullptr};
    char *shargv[] = {const_cast<char *>("/bin/sh"),
                      const_cast<char *>("-c"),
                      const_cast<char *>(oneliner),
                      const_cast<char *>("sh"),
                      path,
                      nullptr};

    static double cpu[2][maxruns], tobyte[2][maxruns], beyond[2][maxruns];
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int which = (i % 2) ^ k; // alternate which goes first
            Sample s{};
            if (!measure(which == 0 ? serargv : shargv, master, s)) {
                fprintf(stderr, "ser-bench: run %d of %s failed\n", i + 1,
                        which == 0 ? "ser" : "the one-liner");
                return 1;
            }
            cpu[which][i] = s.cpu;
            tobyte[which][i] = s.tobyte;
            beyond[which][i] = s.beyond;
        }
    }

    const double c0 = median(cpu[0], runs) * 1e3, c1 = median(cpu[1], runs) * 1e3;
    const double t0 = median(tobyte[0], runs) * 1e3, t1 = median(tobyte[1], runs) * 1e3;
    const double b0 = median(beyond[0], runs) * 1e3, b1 = median(beyond[1], runs) * 1e3;
    const long s0 = countcalls(serargv, master), s1 = countcalls(shargv, master);

    printf("%d runs each on %s, interleaved; medians per run\n", runs, path);
    printf("%-28s %12s %12s %8s\n", "", "ser", "one-liner", "ratio");
    printf("%-28s %12.3f %12.3f %8.3f\n", "CPU time, user+system (ms)", c0, c1, c0 / c1);
    if (s0 > 0 && s1 > 0)
        printf("%-28s %12ld %12ld %8.3f\n", "system calls", s0, s1,
               static_cast<double>(s0) / static_cast<double>(s1));
    else
        printf("%-28s %12s %12s\n", "system calls", "n/a", "n/a");
    printf("%-28s %12.3f %12.3f %8.3f\n", "start to byte (ms)", t0, t1, t0 / t1);
    printf("%-28s %12.3f %12.3f %8.3f\n", "wall beyond 0.5 s (ms)", b0, b1, b0 / b1);
    if (s0 > 0)
        portcalls(serargv, path, master);

    close(port);
    close(master);
    return 0;
}
