// SPDX-License-Identifier: MIT
// A guest's run: QEMU booted with the image, the port's far end served on
// a Unix socket (every byte recorded, the device played: "OK" CR LF for
// "AT" CR), until the guest powers off or its time is up; then what it
// reported on its console, what reached the far end, and what the chip's
// witness traced.
#include "harness.h"

#include <kit/kit.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vmharness {

namespace {

// The guest's report lines ("@@ ..."); the usbmon lines it passed on are
// gathered into monitor.
void parseconsole(GuestRun &r, std::string &monitor)
{
    for (std::string line : kit::lines(r.console)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t tag = line.find("@@ ");
        if (tag == std::string::npos)
            continue;
        line = line.substr(tag + 3);
        if (line == "end") {
            r.ended = true;
        } else if (line.compare(0, 6, "error ") == 0) {
            r.guesterrors.push_back(line);
        } else if (line.compare(0, 7, "suite| ") == 0) {
            r.suite += line.substr(7) + "\n";
        } else if (line == "suite|") {
            r.suite += "\n";
        } else if (line.compare(0, 4, "mon ") == 0) {
            monitor += line.substr(4) + "\n";
        } else if (line.compare(0, 10, "far bytes ") == 0) {
            r.capture = vmguest::unhex(line.substr(10));
        } else {
            const size_t sp1 = line.find(' ');
            const size_t sp2 = line.find(' ', sp1 + 1);
            if (sp1 != std::string::npos && sp2 != std::string::npos)
                r.reports[line.substr(0, sp2)] = vmguest::fields(line.substr(sp2 + 1));
        }
    }
}

// QEMU's command line for the target, its files in dir.
std::vector<std::string> qemuargs(const Board &b, const std::string &cache, const std::string &dir)
{
    const std::string arch = cache + "/" + b.arch + "/";
    std::vector<std::string> args =
        vmguest::qemucommand(b.qemu, 256, arch + b.kernel, dir + "/initramfs.cpio");
    if (b.singlethread)
        for (std::string &a : args)
            if (a == "tcg")
                a = "tcg,thread=single";
    args.insert(args.end(), {"-append", std::string(b.append) + " loglevel=1 panic=-1", "-trace",
                             "enable=serial_update_parameters", "-trace", "enable=usb_serial_set_*",
                             "-trace", "enable=pl011_write", "-D", dir + "/trace.log"});
    if (b.dtb) {
        args.emplace_back("-dtb");
        args.push_back(arch + b.dtb);
    }
    // The run's directory for each "@".
    for (const char *a : b.qemuargs) {
        std::string arg;
        for (const char *c = a; *c; c++)
            arg += *c == '@' ? dir : std::string(1, *c);
        args.push_back(arg);
    }
    return args;
}

// Serves the port's socket while QEMU runs: records what arrives and
// answers "AT" CR with "OK" CR LF, once. Ends when QEMU has, or kills it
// at the deadline; the bytes that came, error set when QEMU failed or was
// killed.
std::string serve(kit::Child &qemu, int listener, int seconds, const std::string &dir,
                  std::string &error)
{
    const double deadline = kit::now() + seconds;
    int conn = -1, status = 0;
    bool answered = false, exited = false;
    std::string bytes;
    while (qemu.pid > 0) {
        if (waitpid(qemu.pid, &status, WNOHANG) == qemu.pid) {
            qemu.pid = -1; // reaped
            exited = true;
            continue;
        }
        if (kit::now() > deadline) {
            qemu.wait(0); // killed and reaped
            error = "the guest did not power off within " + std::to_string(seconds) + " s";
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
        bytes.append(buf, static_cast<size_t>(n));
        if (!answered && bytes.size() >= 3 && bytes.compare(bytes.size() - 3, 3, "AT\r") == 0)
            answered = write(conn, "OK\r\n", 4) == 4;
    }
    if (conn >= 0)
        close(conn);
    if (exited && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        error =
            "QEMU failed (status " + std::to_string(status) + "): " + kit::slurp(dir + "/qemu.log");
    return bytes;
}

} // namespace

void boot(const Target &t, const std::string &cache, const std::string &dir, GuestRun &r)
{
    const Board &b = t.board;
    const int listener = vmguest::listenat(dir + "/port.sock", r.error);
    if (listener < 0)
        return;
    kit::Child qemu(vmguest::startqemu(qemuargs(b, cache, dir), dir + "/qemu.log"));
    if (qemu.pid < 0) {
        r.error = std::string("cannot start QEMU: ") + strerror(errno);
        close(listener);
        return;
    }
    const std::string sockbytes = serve(qemu, listener, t.seconds, dir, r.error);
    close(listener);

    r.console = kit::slurp(dir + "/console.log");
    std::string monitor;
    parseconsole(r, monitor);
    if (b.chip == Chip::usbmon) {
        r.events = vmtrace::parse(monitor, Chip::usbmon);
        r.logfile = vmtrace::sent(r.events, markof(Step::away), markof(Step::end));
    } else {
        r.capture = sockbytes;
        r.logfile = kit::slurp(dir + "/port.log");
        r.events = vmtrace::parse(kit::slurp(dir + "/trace.log"), b.chip);
        // QEMU's mini UART sends the divisor's bytes out as data, which
        // the chip does not (the trace shows them as stray bytes).
        if (b.chip == Chip::rpi3mini) {
            r.capture = vmtrace::chipbytes(r.events, r.capture);
            r.logfile = vmtrace::chipbytes(r.events, r.logfile);
        }
    }
    // Firmware that writes on the port before Linux starts (OpenSBI's
    // banner, s390's boot loader's word on KASLR, ending in a line feed) is
    // not the programs' doing.
    if (b.banner) {
        for (std::string *bytes : {&r.capture, &r.logfile}) {
            const size_t lf = bytes->rfind('\n');
            if (lf != std::string::npos)
                bytes->erase(0, lf + 1);
        }
    }
}

} // namespace vmharness
