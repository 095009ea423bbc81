// SPDX-License-Identifier: MIT
// The plug guest's QEMU side: QEMU started with the adapter's far end,
// the agent's UART and the monitor on sockets served here, and the
// requests to the agent and the monitor.
#include "plug.h"

#include "../guest.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vmplug {

using kit::now;

namespace {

// Counted from g.started, which boot sets just before it starts QEMU. pump checks it on each pass,
// so a longer wait asked of pump is cut short here.
constexpr double guestseconds = 150;        // the whole guest, boot to the end
constexpr const char *serial = PLUG_SERIAL; // the adapter plugged at boot

} // namespace

// Reads whatever the sockets have until PRED holds or SECONDS pass; false
// on the deadline, on QEMU's end or past the guest's own deadline.
bool pump(Guest &g, const std::function<bool()> &pred, double seconds)
{
    // Passing this deadline leaves g.error empty, so callers can tell a plain timeout from QEMU's
    // end and word their own message.
    const double deadline = now() + seconds;
    for (;;) {
        // Asked before anything else, so bytes kept from an earlier call can satisfy it without a
        // read. The predicate may change g: those built on takeline remove the line they find.
        if (pred())
            return true;
        // An error stays until someone clears it: while g.error is set, a wait succeeds only if
        // its predicate already holds.
        if (!g.error.empty())
            return false;
        int status;
        if (g.qemu.pid > 0 && waitpid(g.qemu.pid, &status, WNOHANG) == g.qemu.pid) {
            // The child is reaped now and its pid may be reused, so it must not be waited for or
            // killed again.
            g.qemu.pid = -1;
            // The status is waitpid's raw value: an exit code of 1 reads as 256.
            g.error = "QEMU ended (status " + std::to_string(status) +
                      "): " + kit::slurp(g.dir + "/qemu.log");
            return false;
        }
        if (now() > g.started + guestseconds) {
            g.error = "the guest ran past its deadline of " + std::to_string(guestseconds) + " s";
            return false;
        }
        if (now() > deadline)
            return false;
        struct pollfd pf[channels];
        // Each channel polls its listener until QEMU connects, then the connection, so it has one
        // peer at a time.
        for (int c = 0; c < channels; c++)
            pf[c] = {g.conn[c].fd >= 0 ? g.conn[c].fd : g.listener[c].fd, POLLIN, 0};
        // The 50 ms bound how long a quiet guest keeps the predicate, the deadlines and QEMU's end
        // from being looked at again. An interrupted poll just goes round once more.
        if (poll(pf, channels, 50) <= 0)
            continue;
        for (int c = 0; c < channels; c++) {
            // A hangup or error is let through too, as the read below is what notices the end and
            // drops the connection.
            if (!(pf[c].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // Accepting is all this pass does for the channel; its first bytes are read on a later
            // one. A failed accept leaves fd negative, and the listener is polled again.
            if (g.conn[c].fd < 0) {
                g.conn[c].reset(accept4(g.listener[c].fd, nullptr, nullptr, SOCK_CLOEXEC));
                continue;
            }
            char buf[4096];
            const ssize_t n = read(g.conn[c].fd, buf, sizeof buf);
            // Only the connection goes: what came before stays in g.in, and the listener is polled
            // again.
            if (n <= 0)
                g.conn[c].reset();
            else
                g.in[c].append(buf, static_cast<size_t>(n));
        }
    }
}

bool send(Guest &g, int channel, const std::string &text)
{
    // QEMU's connection is accepted inside pump, so the first send to a channel may have to run
    // it.
    if (g.conn[channel].fd < 0 && !pump(
                                      g, [&] { return g.conn[channel].fd >= 0; }, 10)) {
        g.error = "QEMU did not connect its " +
                  std::string(channel == agent ? "agent" : "monitor") + " socket";
        return false;
    }
    return write(g.conn[channel].fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The first complete line of a channel that starts with PREFIX and holds
// each of WITH, taken out of what came (the prefix dropped); other lines
// stay.
bool takeline(std::string &in, const std::string &prefix, std::string &line,
              const std::vector<std::string> &with)
{
    size_t at = 0;
    // Only text up to a newline is looked at; an unfinished last line stays for the next call.
    for (size_t end; (end = in.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string l = in.substr(at, end - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        bool all = l.compare(0, prefix.size(), prefix) == 0;
        for (const std::string &w : with)
            all = all && l.find(w) != std::string::npos;
        if (all) {
            line = l.substr(prefix.size());
            // The newline goes with the line. With "a\n@@ X 1\n" and the prefix "@@ X ", at is 2
            // and end is 8: 7 characters go, "a\n" stays and line is "1".
            in.erase(at, end + 1 - at);
            return true;
        }
    }
    return false;
}

// One request to the agent and its answer: "@@ VERB ..." for "VERB ...".
std::string ask(Guest &g, const std::string &request, double seconds)
{
    // Without a space find gives npos, and the whole request is the verb. The answer needs a space
    // after the verb, which also keeps a longer verb from matching.
    const std::string verb = request.substr(0, request.find(' '));
    std::string line;
    if (!send(g, agent, request + "\n") ||
        !pump(
            g, [&] { return takeline(g.in[agent], "@@ " + verb + " ", line); }, seconds)) {
        // An error pump has set, such as QEMU's end with its log, says more than a timeout and is
        // kept.
        if (g.error.empty())
            g.error = "the agent did not answer \"" + request + "\" within " +
                      std::to_string(static_cast<int>(seconds)) + " s";
        return "";
    }
    return line;
}

// One QMP command; its "return" line, or "" with the error kept.
std::string qmp(Guest &g, const std::string &command)
{
    std::string line;
    if (!send(g, monitor, command + "\n") ||
        !pump(
            g,
            [&] {
                // Events that arrive before the reply match neither prefix and stay in g.in for
                // qmpevent to find later.
                return takeline(g.in[monitor], "{\"return\"", line) ||
                       takeline(g.in[monitor], "{\"error\"", line);
            },
            20)) {
        if (g.error.empty())
            g.error = "QEMU's monitor did not answer " + command;
        return "";
    }
    // takeline dropped the prefix that told the two replies apart, so an error is known by its
    // "class" member. An empty return still leaves ": {}}", which is never mistaken for failure.
    if (line.find("\"class\"") != std::string::npos) {
        g.error = "QEMU refused " + command + ": " + line;
        return "";
    }
    return line;
}

// The QMP event NAME, as for a device its DEVICE_DELETED.
bool qmpevent(Guest &g, const std::string &name, const std::string &what)
{
    // An event's line starts with its timestamp.
    std::string line;
    if (pump(
            g,
            [&] {
                // Both strings must be on the same line, so the same event for another device is
                // passed over and kept.
                return takeline(g.in[monitor], "{\"timestamp\"", line,
                                {"\"event\": \"" + name + "\"", what});
            },
            20))
        return true;
    if (g.error.empty())
        g.error = "no QMP event " + name + " for " + what;
    return false;
}

std::string adapter(const std::string &id, const std::string &serialnumber)
{
    // The bus and chardev are those boot creates under these ids. The arguments go into the JSON
    // unescaped, so they must hold no quotes or backslashes.
    return "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"id\":\"" + id +
           "\",\"bus\":\"xhci.0\",\"chardev\":\"port\",\"serial\":\"" + serialnumber + "\"}}";
}

bool boot(Guest &g, const std::string &cache, const std::string &image, bool plugged)
{
    static const char *names[channels] = {"port", "agent", "monitor"};
    // The sockets must be listening before QEMU starts, since with server=off it is the side that
    // connects. The names are indexed by channel and must match the paths given to QEMU below.
    for (int c = 0; c < channels; c++) {
        g.listener[c].reset(vmguest::listenat(g.dir + "/" + names[c] + ".sock", g.error));
        if (g.listener[c].fd < 0)
            return false;
    }
    std::vector<std::string> args = vmguest::qemucommand(
        "qemu-system-x86_64", 512, cache + "/amd64/vmlinux", image + "/initrd.cpio");
    // The order of the two -serial options matters: the first is the guest's ttyS0, where the
    // kernel's console goes, the second the agent's UART. The port's chardev is made even with no
    // adapter plugged, for a later device_add to use. With snapshot=on the guest's writes never
    // reach root.ext4.
    args.insert(
        args.end(),
        {
            "-append",
            "console=ttyS0,115200 panic=-1",
            "-drive",
            "file=" + image + "/root.ext4,format=raw,if=virtio,snapshot=on",
            "-chardev",
            "file,id=con,path=" + g.dir + "/console.log",
            "-serial",
            "chardev:con",
            "-chardev",
            "socket,id=agent,path=" + g.dir + "/agent.sock,server=off",
            "-serial",
            "chardev:agent",
            "-chardev",
            "socket,id=mon,path=" + g.dir + "/monitor.sock,server=off",
            "-mon",
            "chardev=mon,mode=control",
            "-chardev",
            "socket,id=port,path=" + g.dir + "/port.sock,server=off,logfile=" + g.dir + "/port.log",
            "-device",
            "qemu-xhci,id=xhci",
            "-trace",
            "enable=usb_serial_set_baud",
            "-trace",
            "enable=usb_serial_set_data",
            "-D",
            g.dir + "/trace.log",
        });
    if (plugged) {
        args.push_back("-device");
        args.push_back(std::string("usb-serial,id=u1,bus=xhci.0,chardev=port,serial=") + serial);
    }
    g.started = now();
    g.qemu.pid = vmguest::startqemu(args, g.dir + "/qemu.log");
    if (g.qemu.pid < 0) {
        g.error = std::string("cannot start QEMU: ") + strerror(errno);
        return false;
    }
    std::string greeting;
    // QMP greets first and takes no other command until qmp_capabilities is done, so both must
    // succeed before boot returns.
    if (!pump(
            g, [&] { return takeline(g.in[monitor], "{\"QMP\"", greeting); }, 20) ||
        qmp(g, "{\"execute\":\"qmp_capabilities\"}").empty()) {
        if (g.error.empty())
            g.error = "QEMU's monitor did not greet";
        return false;
    }
    return true;
}

} // namespace vmplug
