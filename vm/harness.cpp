// SPDX-License-Identifier: MIT
// The host's side of the serial driver tests. Boots one guest under QEMU
// with the port under test wired to a Unix socket that this program serves
// (it records every byte and plays the device, answering "OK" CR LF to
// "AT" CR), lets the guest run ser, the library program and the bad-input
// runs, and then checks what the guest reported, what arrived on the
// socket and what QEMU traced of the emulated chip's line format.
//
// Usage: ser_vm_tests TARGET CACHEDIR [gtest options], TARGET being
// uart16550, ftdi or pl011. Exits 77 (skipped) when QEMU or the guest's
// parts are missing outside CI; under CI=true that is a failure.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr int skipped = 77;
constexpr int bootseconds = 150; // the whole guest run, boot to power-off

// ---------------------------------------------------------------- targets

struct file {
    std::string host, guest;
};

struct target {
    const char *name;
    const char *qemu;
    const char *arch;                    // the cache's subdirectory
    const char *kernel;                  // file in it
    const char *console, *port, *marker; // guest devices
    const char *append;
    std::vector<std::string> devices; // QEMU options wiring the ports
    std::vector<file> files;          // guest programs and their C library
};

std::vector<file> guestfiles(const std::string &ser, const std::string &probe,
                             const std::string &lib, std::vector<file> libc)
{
    libc.push_back({ser, "bin/ser"});
    libc.push_back({probe, "bin/vmprobe"});
    libc.push_back({lib, "bin/vmlib"});
    return libc;
}

std::vector<file> x86libc()
{
    return {
        {"/lib/x86_64-linux-gnu/libc.so.6", "lib/x86_64-linux-gnu/libc.so.6"},
        {"/lib64/ld-linux-x86-64.so.2", "lib64/ld-linux-x86-64.so.2"},
        {"/bin/busybox", "bin/busybox"},
    };
}

// QEMU options: "@" stands for the run's directory.
target maketarget(const std::string &name, const std::string &cache)
{
    const std::string x86ser = VM_X86_SER, x86probe = VM_X86_PROBE, x86lib = VM_X86_LIB;
    const std::string port = "socket,id=port,path=@/port.sock,server=off,logfile=@/port.log";
    if (name == "uart16550")
        return {"uart16550",
                "qemu-system-x86_64",
                "amd64",
                "vmlinux",
                "/dev/ttyS0",
                "/dev/ttyS1",
                "/dev/ttyS2",
                "console=ttyS0,115200",
                {"-M", "pc", "-chardev", "file,id=con,path=@/console.log", "-serial", "chardev:con",
                 "-chardev", port, "-serial", "chardev:port", "-chardev", "null,id=mark", "-serial",
                 "chardev:mark"},
                guestfiles(x86ser, x86probe, x86lib, x86libc())};
    if (name == "ftdi")
        return {"ftdi",
                "qemu-system-x86_64",
                "amd64",
                "vmlinux",
                "/dev/ttyS0",
                "/dev/ttyUSB0",
                "/dev/ttyS1",
                "console=ttyS0,115200",
                {"-M", "pc", "-chardev", "file,id=con,path=@/console.log", "-serial", "chardev:con",
                 "-chardev", "null,id=mark", "-serial", "chardev:mark", "-device", "qemu-xhci",
                 "-chardev", port, "-device", "usb-serial,chardev=port"},
                guestfiles(x86ser, x86probe, x86lib, x86libc())};
    if (name == "pl011")
        return {"pl011",
                "qemu-system-aarch64",
                "arm64",
                "vmlinuz",
                "/dev/hvc0",
                "/dev/ttyAMA0",
                "/dev/ttyS0",
                "console=hvc0",
                {"-M", "virt", "-cpu", "cortex-a57", "-chardev", port, "-serial", "chardev:port",
                 "-device", "virtio-serial-device", "-chardev", "file,id=con,path=@/console.log",
                 "-device", "virtconsole,chardev=con", "-chardev", "null,id=mark", "-device",
                 "pci-serial,chardev=mark"},
                guestfiles(VM_A64_SER, VM_A64_PROBE, VM_A64_LIB,
                           {{"/usr/aarch64-linux-gnu/lib/libc.so.6", "lib/libc.so.6"},
                            {"/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1",
                             "lib/ld-linux-aarch64.so.1"},
                            {cache + "/arm64/busybox", "bin/busybox"}})};
    return {};
}

// ---------------------------------------------------------------- helpers

bool readfile(const std::string &path, std::string &out)
{
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool writefile(const std::string &path, const std::string &data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

bool onpath(const std::string &program)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", c);
        out += b;
    }
    return out.empty() ? "(none)" : out;
}

std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// ---------------------------------------------------------------- initramfs

// One newc archive entry.
void cpioentry(std::string &out, const std::string &name, unsigned mode, const std::string &data,
               unsigned rmajor = 0, unsigned rminor = 0)
{
    static unsigned ino = 1;
    char head[111];
    snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino++,
             mode, 0U, 0U, 1U, 0U, static_cast<unsigned>(data.size()), 0U, 0U, rmajor, rminor,
             static_cast<unsigned>(name.size() + 1), 0U);
    out += head;
    out += name;
    out += '\0';
    out.append((4 - out.size() % 4) % 4, '\0');
    out += data;
    out.append((4 - out.size() % 4) % 4, '\0');
}

// The guest's init: load the modules, wait for the devices, then run the
// steps, each between two marks on the marker UART.
std::string initscript(const target &t)
{
    std::string s = R"(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
exec </dev/null >/dev/null 2>&1
mount -t proc proc /proc
mount -t sysfs sys /sys
for m in $(cat /modules/order); do insmod /modules/$m.ko; done
for d in CONSOLE PORT MARK; do
  i=0
  while [ ! -e $d ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
done
exec >CONSOLE 2>&1
echo "@@ begin"
for d in PORT MARK; do [ -e $d ] || echo "@@ error no device $d"; done
vmprobe hold MARK
vmprobe mark MARK 1
vmprobe away PORT away
vmprobe mark MARK 2
vmprobe run tool /bin/ser PORT
vmprobe mark MARK 3
vmprobe show PORT aftertool
vmprobe canon PORT canon
vmprobe mark MARK 4
vmprobe run lib /bin/vmlib PORT
vmprobe mark MARK 5
vmprobe show PORT afterlib
vmprobe mark MARK 6
vmprobe run noarg /bin/ser
vmprobe run missing /bin/ser /nonexistent
vmprobe run directory /bin/ser /
vmprobe run null /bin/ser /dev/null
vmprobe mark MARK 7
vmprobe show PORT afterbad
echo "@@ end"
poweroff -f
)";
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"CONSOLE", t.console},
                                     {"PORT", t.port},
                                     {"MARK", t.marker}}) {
        size_t at;
        while ((at = s.find(key)) != std::string::npos)
            s.replace(at, key.size(), value);
    }
    return s;
}

bool initramfs(const target &t, const std::string &cache, const std::string &path,
               std::string &error)
{
    std::string out, data;
    for (const char *dir :
         {"bin", "dev", "proc", "sys", "tmp", "lib", "lib64", "lib/x86_64-linux-gnu", "modules"})
        cpioentry(out, dir, S_IFDIR | 0755, "");
    cpioentry(out, "dev/console", S_IFCHR | 0600, "", 5, 1);
    cpioentry(out, "init", S_IFREG | 0755, initscript(t));
    for (const file &f : t.files) {
        if (!readfile(f.host, data)) {
            error = "cannot read " + f.host;
            return false;
        }
        cpioentry(out, f.guest, S_IFREG | 0755, data);
    }
    const std::string modules = cache + "/" + t.arch + "/modules/";
    std::string order;
    if (!readfile(modules + "order", order)) {
        error = "cannot read " + modules + "order";
        return false;
    }
    cpioentry(out, "modules/order", S_IFREG | 0644, order);
    for (size_t at = 0, end; (end = order.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string name = order.substr(at, end - at) + ".ko", ko = modules + name;
        if (!readfile(ko, data)) {
            error = "cannot read " + ko;
            return false;
        }
        cpioentry(out, "modules/" + name, S_IFREG | 0644, data);
    }
    cpioentry(out, "TRAILER!!!", 0, "");
    if (!writefile(path, out)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the run

struct format {
    long baud = 0;
    char parity = '?';
    int data = 0, stop = 0;
};

bool operator==(const format &a, const format &b)
{
    return a.baud == b.baud && a.parity == b.parity && a.data == b.data && a.stop == b.stop;
}

std::ostream &operator<<(std::ostream &os, const format &f)
{
    return os << f.baud << " baud " << f.data << f.parity << f.stop;
}

// One traced event: a mark on the marker UART (step >= 0), or the port
// under test being programmed, with the chip's format after it.
struct event {
    int step = -1;
    format chip;
};

struct outcome {
    std::string error;                                                 // why the run did not happen
    std::map<std::string, std::map<std::string, std::string>> reports; // "label kind"
    std::vector<std::string> guesterrors;
    bool ended = false;
    std::string capture, logfile, console;
    std::vector<event> events;
};

// The one run of this program, for the tests to check.
outcome &result()
{
    static outcome r;
    return r;
}

// Key=value fields of a report line.
std::map<std::string, std::string> fields(const std::string &text)
{
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(at, end - at);
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            out[word.substr(0, eq)] = word.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

void parseconsole(outcome &r)
{
    size_t at = 0;
    while (at < r.console.size()) {
        size_t end = r.console.find('\n', at);
        if (end == std::string::npos)
            end = r.console.size();
        std::string line = r.console.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t tag = line.find("@@ ");
        if (tag == std::string::npos)
            continue;
        line = line.substr(tag + 3);
        if (line == "end") {
            r.ended = true;
            continue;
        }
        if (line.compare(0, 6, "error ") == 0) {
            r.guesterrors.push_back(line);
            continue;
        }
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos)
            continue;
        r.reports[line.substr(0, sp2)] = fields(line.substr(sp2 + 1));
    }
}

// The marker formats of vmprobe: 5 data bits, odd parity, one speed a step.
int markstep(const format &f)
{
    static const long speeds[] = {50, 150, 200, 300, 600, 1200, 1800, 2400, 4800};
    if (f.data != 5 || f.parity != 'O')
        return -2;
    for (int i = 0; i < 9; i++)
        if (speeds[i] == f.baud)
            return i;
    return -2; // an intermediate state while the divisor is written
}

// The number after KEY in a trace line, or -1 when there is none.
long after(const std::string &line, const char *key, int base = 10)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return -1;
    const char *start = line.c_str() + at + strlen(key);
    char *end = nullptr;
    errno = 0;
    const long value = strtol(start, &end, base);
    return end == start || errno != 0 ? -1 : value;
}

// The character after KEY in a trace line, or '?'.
char charafter(const std::string &line, const char *key)
{
    const size_t at = line.find(key);
    return at == std::string::npos || at + strlen(key) >= line.size() ? '?'
                                                                      : line[at + strlen(key)];
}

void parsetrace(const std::string &trace, const std::string &targetname, outcome &r)
{
    format ftdi;
    unsigned long pl011[0x30 / 4] = {};
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        if (line.find("serial_update_parameters ") != std::string::npos) {
            const format f = {after(line, "baudrate="), charafter(line, "parity='"),
                              static_cast<int>(after(line, "data=")),
                              static_cast<int>(after(line, "stop="))};
            if (f.baud < 0 || f.data < 0 || f.stop < 0)
                continue;
            const int step = markstep(f);
            if (step >= 0)
                r.events.push_back({step, {}});
            else if (targetname == "uart16550" && !(f.data == 5 && f.parity == 'O'))
                r.events.push_back({-1, f});
        } else if (line.find("usb_serial_set_baud ") != std::string::npos) {
            ftdi.baud = after(line, "baud rate ");
            r.events.push_back({-1, ftdi});
        } else if (line.find("usb_serial_set_data ") != std::string::npos) {
            ftdi.parity = charafter(line, "parity ");
            ftdi.data = static_cast<int>(after(line, "data bits "));
            ftdi.stop = static_cast<int>(after(line, "stop bits "));
            r.events.push_back({-1, ftdi});
        } else if (line.find("pl011_write ") != std::string::npos) {
            const long addr = after(line, "addr 0x", 16), value = after(line, "value 0x", 16);
            if (addr < 0 || value < 0)
                continue;
            if (addr < 0x30)
                pl011[addr / 4] = static_cast<unsigned long>(value);
            // The virt board's UART clock is 24 MHz; the divisor is
            // IBRD + FBRD / 64 of 16 clocks.
            const unsigned long ibrd = pl011[0x24 / 4], fbrd = pl011[0x28 / 4],
                                lcrh = pl011[0x2c / 4];
            const unsigned long div = 64UL * ibrd + fbrd;
            format f;
            f.baud = div ? static_cast<long>((96000000UL + div / 2) / div) : 0;
            f.parity = !(lcrh & 2) ? 'N' : (lcrh & 0x80) ? 'S' : (lcrh & 4) ? 'E' : 'O';
            f.data = 5 + static_cast<int>((lcrh >> 5) & 3);
            f.stop = (lcrh & 8) ? 2 : 1;
            r.events.push_back({-1, f});
        }
    }
}

// Index of the first mark of step after the mark of step - 1; npos if none.
size_t boundary(const std::vector<event> &events, int step)
{
    size_t from = 0;
    for (int s = 1; s <= step; s++) {
        while (from < events.size() && events[from].step != s)
            from++;
        if (from == events.size())
            return std::string::npos;
    }
    return from;
}

// The chip's format at the mark of step: the last programming before it.
bool formatat(const std::vector<event> &events, int step, format &out)
{
    const size_t end = boundary(events, step);
    if (end == std::string::npos)
        return false;
    for (size_t i = end; i-- > 0;)
        if (events[i].step < 0) {
            out = events[i].chip;
            return true;
        }
    return false;
}

// How often the port was programmed between the marks of two steps.
int programmed(const std::vector<event> &events, int from, int to)
{
    const size_t a = boundary(events, from), b = boundary(events, to);
    if (a == std::string::npos || b == std::string::npos)
        return -1;
    int n = 0;
    for (size_t i = a; i < b; i++)
        n += events[i].step < 0;
    return n;
}

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Boots the guest with the socket served, until it powers off or the
// deadline passes; QEMU is killed by its PID in every case.
void boot(const target &t, const std::string &cache, const std::string &dir, outcome &r)
{
    const std::string sock = dir + "/port.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (sock.size() >= sizeof sa.sun_path) {
        r.error = "socket path too long: " + sock;
        return;
    }
    memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listener, 1) != 0) {
        r.error = "cannot listen on " + sock + ": " + strerror(errno);
        return;
    }

    std::vector<std::string> args = {t.qemu,
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     "256",
                                     "-smp",
                                     "1",
                                     "-nodefaults",
                                     "-no-user-config",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-kernel",
                                     cache + "/" + t.arch + "/" + t.kernel,
                                     "-initrd",
                                     dir + "/initramfs.cpio",
                                     "-append",
                                     std::string(t.append) + " loglevel=1 panic=-1",
                                     "-trace",
                                     "enable=serial_update_parameters",
                                     "-trace",
                                     "enable=usb_serial_set_*",
                                     "-trace",
                                     "enable=pl011_write",
                                     "-D",
                                     dir + "/trace.log"};
    for (std::string a : t.devices) {
        size_t at;
        while ((at = a.find('@')) != std::string::npos)
            a.replace(at, 1, dir);
        args.push_back(a);
    }
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // QEMU dies with this program, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = open((dir + "/qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        r.error = std::string("cannot start QEMU: ") + strerror(errno);
        close(listener);
        return;
    }

    const double deadline = now() + bootseconds;
    int conn = -1, status = 0;
    bool answered = false, exited = false;
    while (!exited) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        if (now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.error = "the guest did not power off within " + std::to_string(bootseconds) + " s";
            break;
        }
        struct pollfd pf = {conn >= 0 ? conn : listener, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0)
            continue;
        if (conn < 0) {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        char buf[256];
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) {
            close(conn);
            conn = -1;
            continue;
        }
        r.capture.append(buf, static_cast<size_t>(n));
        // Play the device: the command "AT" with its carriage return gets
        // the reply "OK" CR LF, once.
        if (!answered && r.capture.size() >= 3 &&
            r.capture.compare(r.capture.size() - 3, 3, "AT\r") == 0) {
            answered = write(conn, "OK\r\n", 4) == 4;
        }
    }
    if (conn >= 0)
        close(conn);
    close(listener);
    if (exited && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::string log;
        readfile(dir + "/qemu.log", log);
        r.error = "QEMU failed (status " + std::to_string(status) + "): " + log;
    }
    readfile(dir + "/console.log", r.console);
    readfile(dir + "/port.log", r.logfile);
    std::string trace;
    readfile(dir + "/trace.log", trace);
    parseconsole(r);
    parsetrace(trace, t.name, r);
}

// ---------------------------------------------------------------- checks

const std::map<std::string, std::string> &report(const std::string &key)
{
    static const std::map<std::string, std::string> none;
    const auto it = result().reports.find(key);
    return it == result().reports.end() ? none : it->second;
}

unsigned long octal(const std::map<std::string, std::string> &rep, const char *key)
{
    const auto it = rep.find(key);
    return it == rep.end() ? ~0UL : strtoul(it->second.c_str(), nullptr, 8);
}

// A speed code as bits per second, for readable failures.
long bps(unsigned long code)
{
    static const struct {
        speed_t code;
        long bps;
    } speeds[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
                  {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    for (const auto &s : speeds)
        if (s.code == code)
            return s.bps;
    return -static_cast<long>(code);
}

// A flag word in octal, as the termios headers write the flags.
std::string oct(unsigned long flags)
{
    char b[32];
    snprintf(b, sizeof b, "0%lo", flags);
    return b;
}

int databits(unsigned long cflag)
{
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

long number(const std::map<std::string, std::string> &rep, const char *key)
{
    const auto it = rep.find(key);
    return it == rep.end() ? -1 : strtol(it->second.c_str(), nullptr, 10);
}

// How many bytes the driver sent between two counter reports.
long sent(const char *from, const char *to)
{
    return number(report(std::string(to) + " icount"), "tx") -
           number(report(std::string(from) + " icount"), "tx");
}

// The host's capture split between the programs by the driver's counts:
// the bytes the tool sent, then those the library sent.
std::string share(const char *program)
{
    const long tool = sent("away", "aftertool");
    const size_t toolbytes = tool > 0 ? static_cast<size_t>(tool) : 0;
    if (strcmp(program, "tool") == 0)
        return result().capture.substr(0, toolbytes);
    return toolbytes < result().capture.size() ? result().capture.substr(toolbytes) : "";
}

std::string text(const std::map<std::string, std::string> &rep, const char *key)
{
    const auto it = rep.find(key);
    return it == rep.end() ? "(missing)" : unhex(it->second);
}

class Guest : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(result().error, "");
        ASSERT_TRUE(result().guesterrors.empty()) << result().guesterrors.front();
        ASSERT_TRUE(result().ended) << "the guest did not finish its steps; its console:\n"
                                    << result().console;
    }
};

// The chip's own format as QEMU traced it at the step before a program
// ran (7E2 at 19200, as the guest set the port) and at the step after it
// (9600 8N1).
void expectchipformats(int before, int after, const char *who)
{
    format chip;
    ASSERT_TRUE(formatat(result().events, before, chip)) << "no chip format traced before " << who;
    EXPECT_EQ(chip, (format{19200, 'E', 7, 2})) << "the chip before " << who;
    ASSERT_TRUE(formatat(result().events, after, chip)) << "no chip format traced after " << who;
    EXPECT_EQ(chip, (format{9600, 'N', 8, 1})) << "the chip after " << who;
}

// The bits a settings request of ser may change, with the speed bits.
constexpr tcflag_t formatbits = CBAUD | CBAUDEX | CIBAUD | CSIZE | PARENB | CSTOPB | CLOCAL | CREAD;

TEST_F(Guest, ToolPutsTheLineTo9600_8N1AndSendsOneCarriageReturn)
{
    const auto &before = report("away termios"), &after = report("aftertool termios");
    const auto &run = report("tool run");

    // The port really started away from the format.
    EXPECT_EQ(bps(octal(before, "ispeed")), 19200) << "ispeed before ser";
    EXPECT_EQ(bps(octal(before, "ospeed")), 19200) << "ospeed before ser";
    EXPECT_EQ(oct(octal(before, "cflag") & (CSIZE | PARENB | CSTOPB | CLOCAL | CRTSCTS)),
              oct(CS7 | PARENB | CSTOPB | CRTSCTS))
        << "7E2, modem lines honoured, before ser";

    EXPECT_EQ(number(run, "status"), 0);
    EXPECT_EQ(hex(text(run, "out")), "(none)") << "ser printed on standard output";
    EXPECT_EQ(text(run, "err"), "") << "ser printed on standard error";
    EXPECT_GE(number(run, "us"), 500000) << "ser did not wait half a second";

    EXPECT_EQ(bps(octal(after, "ispeed")), 9600) << "ispeed after ser";
    EXPECT_EQ(bps(octal(after, "ospeed")), 9600) << "ospeed after ser";
    const unsigned long cflag = octal(after, "cflag");
    EXPECT_EQ(databits(cflag), 8) << "data bits after ser";
    EXPECT_EQ(cflag & PARENB, 0UL) << "parity left on";
    EXPECT_EQ(cflag & CSTOPB, 0UL) << "two stop bits left on";
    EXPECT_EQ(oct(cflag & (CLOCAL | CREAD)), oct(CLOCAL | CREAD)) << "clocal and cread after ser";
    EXPECT_EQ(oct(cflag & ~formatbits), oct(octal(before, "cflag") & ~formatbits))
        << "control flags beyond the format changed";
    for (const char *key : {"iflag", "oflag", "lflag", "line", "cc"})
        EXPECT_EQ(after.count(key) ? after.at(key) : "", before.count(key) ? before.at(key) : "-")
            << key << " changed";

    EXPECT_EQ(sent("away", "aftertool"), 1) << "the driver's transmit count for ser";
    EXPECT_EQ(hex(share("tool")), "0d") << "what the host received from ser";

    expectchipformats(2, 3, "ser");
}

TEST_F(Guest, LibraryExchangesATAndOK)
{
    const auto &run = report("lib run");
    const std::string line = text(run, "out");
    const auto lib = fields(line.compare(0, 7, "@@ lib ") == 0 ? line.substr(7) : "");
    EXPECT_EQ(number(run, "status"), 0) << text(run, "err");
    EXPECT_EQ(number(lib, "init"), 1);
    EXPECT_EQ(number(lib, "write"), 1);
    EXPECT_EQ(number(lib, "read"), 1);
    EXPECT_EQ(number(lib, "baud"), 9600);
    EXPECT_EQ(text(lib, "reply"), "OK");
    EXPECT_EQ(sent("aftertool", "afterlib"), 3) << "the driver's transmit count for the library";
    EXPECT_EQ(hex(share("lib")), "41 54 0d") << "what the host received from the library";

    expectchipformats(4, 5, "the library");
}

TEST_F(Guest, BadInputReportsAndTouchesNoUart)
{
    const struct {
        const char *label, *line;
    } cases[] = {
        {"noarg", "***UNABLE TO OPEN PORT: no device given (usage: ser DEVICE)\n"},
        {"missing", "***UNABLE TO OPEN PORT: No such file or directory\n"},
        {"directory", "***UNABLE TO OPEN PORT: Is a directory\n"},
        {"null", "***UNABLE TO OPEN PORT: not a terminal device\n"},
    };
    for (const auto &c : cases) {
        const auto &run = report(std::string(c.label) + " run");
        EXPECT_EQ(number(run, "status"), 1) << c.label;
        EXPECT_EQ(text(run, "err"), c.line) << c.label;
        EXPECT_EQ(text(run, "out"), "") << c.label;
    }
    EXPECT_EQ(programmed(result().events, 6, 7), 0) << "the port was programmed during bad input";
    EXPECT_EQ(sent("afterlib", "afterbad"), 0) << "the port transmitted during bad input";
    EXPECT_EQ(hex(result().capture), "0d 41 54 0d") << "all that reached the host";
    EXPECT_EQ(hex(result().logfile), "0d 41 54 0d") << "QEMU's own copy of what the port sent";
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        fputs("usage: ser_vm_tests uart16550|ftdi|pl011 CACHEDIR [gtest options]\n", stderr);
        return 2;
    }
    const std::string cache = argv[2];
    const target t = maketarget(argv[1], cache);
    if (!t.name) {
        fprintf(stderr, "unknown target %s\n", argv[1]);
        return 2;
    }
    const char *ci = getenv("CI");
    const bool inci = ci && strcmp(ci, "true") == 0;

    // What the guest needs; missing outside CI is a skip that says how to get it.
    std::string missing;
    if (!onpath(t.qemu))
        missing =
            std::string(t.qemu) + " not found: install Debian's " +
            (strcmp(t.qemu, "qemu-system-aarch64") == 0 ? "qemu-system-arm" : "qemu-system-x86");
    else if (access((cache + "/" + t.arch + "/ready").c_str(), R_OK) != 0)
        missing = "the guest's kernel is not in " + cache + ": vm/fetch " + cache +
                  " fills it from Debian's archive";
    for (size_t i = 0; i < t.files.size() && missing.empty(); i++) {
        const std::string &f = t.files[i].host;
        if (access(f.c_str(), R_OK) == 0)
            continue;
        missing = "no " + f + ": ";
        if (f == "/bin/busybox")
            missing += "install Debian's busybox-static";
        else if (f.compare(0, cache.size(), cache) == 0)
            missing += "vm/fetch " + cache + " fills it from Debian's archive";
        else
            missing += "the aarch64 build needs Debian's g++-aarch64-linux-gnu";
    }
    if (!missing.empty()) {
        if (inci) {
            fprintf(stderr, "FAILED: cannot prepare the %s guest: %s\n", t.name, missing.c_str());
            return 1;
        }
        printf("SKIPPED: %s; then run ctest -L vm\n", missing.c_str());
        return skipped;
    }

    char dir[] = "/tmp/ser-vm.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    std::string error;
    const double start = now();
    if (!initramfs(t, cache, std::string(dir) + "/initramfs.cpio", error))
        result().error = "cannot build the initramfs: " + error;
    else
        boot(t, cache, dir, result());
    printf("%s guest: %.1f s\n", t.name, now() - start);
    const int status = RUN_ALL_TESTS();
    if (!getenv("SER_VM_KEEP")) {
        for (const char *f :
             {"initramfs.cpio", "console.log", "port.log", "port.sock", "trace.log", "qemu.log"})
            unlink((std::string(dir) + "/" + f).c_str());
        rmdir(dir);
    } else {
        printf("the run's files are kept in %s\n", dir);
    }
    return status;
}
