/* SPDX-License-Identifier: MIT */
/*
 * vmprobe - the guest's side of the serial driver tests: puts a port into
 * a known state, reads back its settings and counters, marks the steps of
 * a run on a second UART, and runs a program recording what it did.
 *
 *   vmprobe away PORT LABEL [nocts] [CODE]
 *                              19200 7E2 (or the speed of code CODE),
 *                              hardware flow control (not with nocts), modem
 *                              lines honoured, canonical input with echo,
 *                              changed control characters; then as show
 *   vmprobe canon PORT LABEL [CODE]
 *                              19200 7E2 (or CODE's speed), canonical input
 *                              without echo, CR read as LF, modem lines
 *                              ignored; then as show
 *   vmprobe show PORT LABEL    print the settings and the counters
 *   vmprobe hold PORT CODE     keep PORT open in the background, so that
 *                              marks only change its format; set it to the
 *                              marker format at speed code CODE
 *   vmprobe mark PORT CODE     set PORT to the marker format at speed code
 *                              CODE (a number: the host, which decodes the
 *                              marks, tells each step's)
 *   vmprobe run LABEL PROG...  run PROG, print its status, its time in
 *                              microseconds and its output in hex
 *   vmprobe stop PORT PIDFILE  keep PORT open in the background with its
 *                              output stopped (as an XOFF received would);
 *                              told to end, restart output, wait, close
 *   vmprobe far PORT PIDFILE   play the device on PORT in the background:
 *                              record what arrives, answer "OK" CR LF to
 *                              "AT" CR; told to end, report the bytes
 *   vmprobe end PIDFILE        tell a background vmprobe to end and wait
 *                              until it has
 *   vmprobe monitor MON OUT PIDFILE
 *                              copy usbmon's text MON to OUT in the
 *                              background, marks among it
 *   vmprobe usbmark PIDFILE N  put the mark of step N in that copy, after
 *                              everything queued on the bus so far
 *
 * Every report is one line starting with "@@ LABEL", written at once. The
 * settings are reported as the kernel holds them, in Linux's common
 * encoding (below): flag words in octal with the speed codes in cflag, and
 * the bits that have no place in it; the host reads them.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "../kit/away.h"
#include "vmprobe.h"

static void apply(int fd, const char *port, const struct termios *t)
{
    if (tcsetattr(fd, TCSANOW, t) != 0)
        fail("tcsetattr", port);
}

/* The away speed: 19200, or the speed code given. */
static speed_t awayspeed = B19200;

static void away(int fd, const char *port, int cts)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        fail("tcgetattr", port);
    awayformat(&t, awayspeed);
    awaylines(&t, cts);
    t.c_cflag |= HUPCL;
    t.c_iflag = ICRNL | IXON | IXOFF | INPCK | ISTRIP | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    t.c_cc[VINTR] = 0x05;
    t.c_cc[VERASE] = 0x08;
    t.c_cc[VKILL] = 0x0b;
    t.c_cc[VEOF] = 0x06;
    t.c_cc[VTIME] = 7;
    t.c_cc[VMIN] = 3;
    t.c_cc[VSTART] = 0x0e;
    t.c_cc[VSTOP] = 0x0f;
    apply(fd, port, &t);
}

static void canon(int fd, const char *port)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        fail("tcgetattr", port);
    awayformat(&t, awayspeed);
    t.c_cflag &= ~(tcflag_t)CRTSCTS;
    t.c_cflag |= CLOCAL;
    t.c_iflag = ICRNL;
    t.c_oflag = 0;
    t.c_lflag = ICANON;
    apply(fd, port, &t);
}

/* Marker formats: 5 data bits, odd parity, a speed of its own per step;
 * the port under test never takes 5 data bits. */
static void mark(int fd, const char *port, const char *code)
{
    char *rest = NULL;
    unsigned long speed = strtoul(code, &rest, 0);
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        fail("tcgetattr", port);
    cfmakeraw(&t);
    if (rest == code || *rest || cfsetispeed(&t, (speed_t)speed) != 0 ||
        cfsetospeed(&t, (speed_t)speed) != 0) {
        report("@@ error mark speed code %s", code);
        exit(2);
    }
    t.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | CRTSCTS);
    t.c_cflag |= CS5 | PARENB | PARODD | CLOCAL | CREAD;
    apply(fd, port, &t);
}

/* Read all of fd into buf (up to size bytes); returns the length. */
static size_t slurp(int fd, unsigned char *buf, size_t size)
{
    size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, buf + len, size - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (len += (size_t)n) == size)
            return len;
    }
}

static void run(const char *label, char **argv)
{
    char outname[] = "/tmp/outXXXXXX", errname[] = "/tmp/errXXXXXX";
    int out = mkstemp(outname), err = mkstemp(errname);
    if (out < 0 || err < 0)
        fail("mkstemp", "/tmp");
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0)
        fail("fork", argv[0]);
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long long us = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
    unsigned char o[512], e[512];
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    size_t olen = slurp(out, o, sizeof o), elen = slurp(err, e, sizeof e);
    char ohex[2 * sizeof o + 1], ehex[2 * sizeof e + 1];
    hex(ohex, o, olen);
    hex(ehex, e, elen);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    report("@@ %s run status=%d us=%lld out=%s err=%s", label, code, us, ohex, ehex);
    unlink(outname);
    unlink(errname);
}

static volatile sig_atomic_t ending;

static void onterm(int sig)
{
    (void)sig;
    ending = 1;
}

/* Run the rest of this program in a child that ends when told (SIGTERM),
 * with its pid in pidfile; the parent returns at once. */
static void background(const char *pidfile)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onterm;
    sigaction(SIGTERM, &sa, NULL);
    pid_t pid = fork();
    if (pid < 0)
        fail("fork", pidfile);
    if (pid > 0) {
        FILE *f = fopen(pidfile, "w");
        if (!f || fprintf(f, "%d\n", (int)pid) < 0 || fclose(f) != 0)
            fail("write", pidfile);
        exit(0);
    }
}

static void sleepms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Ends the process once told to. */
__attribute__((noreturn)) static void stopped(int fd, const char *port, const char *pidfile)
{
    if (tcflow(fd, TCOOFF) != 0)
        fail("tcflow TCOOFF", port);
    background(pidfile);
    while (!ending)
        pause();
    if (tcflow(fd, TCOON) != 0)
        fail("tcflow TCOON", port);
    /* Time for a byte still held to leave at any speed the port may have. */
    sleepms(300);
    unlink(pidfile);
    exit(0);
}

/* Ends the process once told to, with the report of the bytes. */
__attribute__((noreturn)) static void far(int fd, const char *port, const char *pidfile)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        fail("tcgetattr", port);
    cfmakeraw(&t);
    apply(fd, port, &t);
    background(pidfile);
    static unsigned char got[4096];
    size_t len = 0;
    int answered = 0;
    while (!ending) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(fd, got + len, sizeof got - len);
        if (n <= 0)
            continue;
        len += (size_t)n;
        if (!answered && len >= 3 && memcmp(got + len - 3, "AT\r", 3) == 0)
            answered = write(fd, "OK\r\n", 4) == 4;
        if (len == sizeof got)
            break;
    }
    static char h[2 * sizeof got + 1];
    hex(h, got, len);
    report("@@ far bytes %s", h);
    unlink(pidfile);
    exit(0);
}

static volatile sig_atomic_t marking;

static void onmark(int sig)
{
    (void)sig;
    marking = 1;
}

/* Copy what the kernel has queued in the usbmon reader, up to the first
 * read that would wait. */
static void drain(int in, int out)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n)
            _exit(2);
}

/* usbmon queues each request as it is submitted, so when a step's program
 * has ended, all its requests are in the reader's queue: a mark written
 * after draining the queue follows every one of them. The mark's text is
 * in PIDFILE.mark; it is removed once written. Ends the process once told
 * to. */
__attribute__((noreturn)) static void monitor(const char *mon, const char *outname,
                                              const char *pidfile)
{
    int in = open(mon, O_RDONLY | O_NONBLOCK);
    if (in < 0)
        fail("open", mon);
    int out = open(outname, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (out < 0)
        fail("open", outname);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onmark;
    sigaction(SIGUSR1, &sa, NULL);
    background(pidfile);
    char markname[256];
    snprintf(markname, sizeof markname, "%s.mark", pidfile);
    while (!ending) {
        if (marking) {
            marking = 0;
            drain(in, out);
            char text[64];
            int m = open(markname, O_RDONLY);
            ssize_t n = m < 0 ? -1 : read(m, text, sizeof text);
            if (m >= 0)
                close(m);
            if (n > 0 && write(out, text, (size_t)n) != n)
                _exit(2);
            unlink(markname);
            continue;
        }
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            drain(in, out);
    }
    drain(in, out);
    unlink(pidfile);
    exit(0);
}

static long readpid(const char *pidfile)
{
    FILE *f = fopen(pidfile, "r");
    char line[32] = "";
    if (!f || !fgets(line, sizeof line, f))
        fail("read", pidfile);
    fclose(f);
    return strtol(line, NULL, 10);
}

/* Signal the background vmprobe whose pid is in pidfile, and wait up to
 * 5 s for it to remove file, which it does once it has done as told. */
static void tell(const char *pidfile, int sig, const char *file, const char *what)
{
    long pid = readpid(pidfile);
    if (pid <= 0 || kill((pid_t)pid, sig) != 0)
        fail("kill", pidfile);
    for (int i = 0; i < 200 && access(file, F_OK) == 0; i++)
        sleepms(25);
    if (access(file, F_OK) == 0) {
        report("@@ error %s", what);
        exit(2);
    }
}

static void usbmark(const char *pidfile, const char *step)
{
    char markname[256], what[64];
    snprintf(markname, sizeof markname, "%s.mark", pidfile);
    FILE *f = fopen(markname, "w");
    if (!f || fprintf(f, "mark %s\n", step) < 0 || fclose(f) != 0)
        fail("write", markname);
    snprintf(what, sizeof what, "mark %s not written", step);
    tell(pidfile, SIGUSR1, markname, what);
}

static void end(const char *pidfile)
{
    char what[300];
    snprintf(what, sizeof what, "%s did not end", pidfile);
    tell(pidfile, SIGTERM, pidfile, what);
}

static int badarguments(void)
{
    fputs("vmprobe: bad arguments\n", stderr);
    return 2;
}

/* The commands, each given the whole command line (argv[1] its name, the
 * words after it, ending in NULL). */

static int endcommand(char **argv)
{
    end(argv[2]);
    return 0;
}

__attribute__((noreturn)) static int monitorcommand(char **argv)
{
    monitor(argv[2], argv[3], argv[4]);
}

static int usbmarkcommand(char **argv)
{
    usbmark(argv[2], argv[3]);
    return 0;
}

static int runcommand(char **argv)
{
    run(argv[2], argv + 3);
    return 0;
}

/* The commands on a port (argv[2]), which main has opened as fd. */

static int holdcommand(int fd, char **argv)
{
    mark(fd, argv[2], argv[3]);
    pid_t pid = fork();
    if (pid == 0)
        for (;;)
            pause();
    return pid < 0 ? 2 : 0;
}

__attribute__((noreturn)) static int stopcommand(int fd, char **argv)
{
    stopped(fd, argv[2], argv[3]);
}

__attribute__((noreturn)) static int farcommand(int fd, char **argv)
{
    far(fd, argv[2], argv[3]);
}

static int markcommand(int fd, char **argv)
{
    mark(fd, argv[2], argv[3]);
    close(fd);
    return 0;
}

static int showcommand(int fd, char **argv)
{
    show(fd, argv[2], argv[3]);
    close(fd);
    return 0;
}

/* The options after away's or canon's label: nocts (where cts is given:
 * away's), a speed code (the last one counts). Whether they are good. */
static int speedoptions(char **argv, int *cts)
{
    for (char **option = argv + 4; *option; option++) {
        char *rest = NULL;
        if (cts && strcmp(*option, "nocts") == 0) {
            *cts = 0;
            continue;
        }
        awayspeed = (speed_t)strtoul(*option, &rest, 0);
        if (rest == *option || *rest)
            return 0;
    }
    return 1;
}

static int awaycommand(int fd, char **argv)
{
    int cts = 1;
    if (!speedoptions(argv, &cts))
        return badarguments();
    away(fd, argv[2], cts);
    return showcommand(fd, argv);
}

static int canoncommand(int fd, char **argv)
{
    if (!speedoptions(argv, NULL))
        return badarguments();
    canon(fd, argv[2]);
    return showcommand(fd, argv);
}

/* A command: its name, how many words follow it (or at least that many,
 * with more), and what runs it: on its own, or on the port its first word
 * names, opened first. */
struct Command {
    const char *name;
    int words, more;
    int (*alone)(char **argv);
    int (*onport)(int fd, char **argv);
};

/* clang-format off */
static const struct Command commands[] = {
    {"end",     1, 0, endcommand,     NULL},
    {"monitor", 3, 0, monitorcommand, NULL},
    {"usbmark", 2, 0, usbmarkcommand, NULL},
    {"run",     2, 1, runcommand,     NULL},
    {"hold",    2, 0, NULL,           holdcommand},
    {"stop",    2, 0, NULL,           stopcommand},
    {"far",     2, 0, NULL,           farcommand},
    {"mark",    2, 0, NULL,           markcommand},
    {"away",    2, 1, NULL,           awaycommand},
    {"canon",   2, 1, NULL,           canoncommand},
    {"show",    2, 0, NULL,           showcommand},
};
/* clang-format on */

/* The row of the command line's command with as many words as it has, or
 * NULL. */
static const struct Command *findcommand(int argc, char **argv)
{
    const int words = argc - 2;
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; i++) {
        const struct Command *c = &commands[i];
        if (strcmp(argv[1], c->name) == 0 && (words == c->words || (c->more && words > c->words)))
            return c;
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: vmprobe away|canon|show PORT LABEL | hold|mark PORT CODE | run LABEL "
              "PROG... | stop|far PORT PIDFILE | end PIDFILE | monitor MON OUT PIDFILE | usbmark "
              "PIDFILE N\n",
              stderr);
        return 2;
    }
    const struct Command *c = findcommand(argc, argv);
    if (c && c->alone)
        return c->alone(argv);
    /* Any other command line is taken to name a port first: the port is
     * opened (and its failure reported) before the arguments are found
     * bad. */
    int fd = openport(argv[2]);
    if (!c)
        return badarguments();
    return c->onport(fd, argv);
}
