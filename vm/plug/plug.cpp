// SPDX-License-Identifier: MIT
// Wake on plug, under a real systemd and udev: boots the guest that root
// made (Debian 12, ser installed from its packages, the example unit and
// rule in place) and plugs a USB FTDI adapter into it through QEMU's
// monitor, the adapter's far end a socket served here. An agent in the
// guest answers on its second UART what systemd made of each plug.
//
//   hotplug: plug, the by-id instance started by hand, unplug, plug again,
//            unplug, then an adapter with another serial number
//   boot:    the adapter already plugged when the guest boots
//
// Each plug of the adapter the rule names must bring exactly one carriage
// return, the chip at 9600 8N1 (QEMU's usb_serial_set_baud and
// usb_serial_set_data trace events) coming from the 19200 7E2 that a rule
// of the test's own sets each new port to while udev handles the plug,
// and one more run of the instance
// that succeeded and is no longer active; the other adapter nothing.
//
// Usage: ser_vm_plug hotplug|boot CACHEDIR GUESTFILE [gtest options]
// GUESTFILE names the directory with the guest's image (vm.plug.root
// writes it). Exits 77 (skipped) when a part is missing outside CI; under
// CI=true that is a failure.

#include "../guest.h"
#include "../trace.h"

#include <kit/kit.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kit::now;
using vmguest::fields;
using vmguest::get;
using vmguest::hex;
using vmguest::number;
using vmguest::unhex;
constexpr double guestseconds = 150; // the whole guest, boot to the end
constexpr double bootseconds = 100;  // until the agent is up
constexpr double wakeseconds = 20;   // from a plug to the carriage return
constexpr double runseconds = 20;    // from the CR until the instance is done
constexpr double quietseconds = 3;   // how long nothing must come after the other adapter

constexpr const char *serial = PLUG_SERIAL; // the one the rule names
constexpr const char *otherserial = "OTHER0001";
constexpr const char *unit = "ser@ttyUSB0.service";

// The adapter's link under /dev, as udev names it for QEMU's FTDI model.
std::string byid()
{
    return std::string("serial/by-id/usb-QEMU_QEMU_USB_SERIAL_") + serial + "-if00-port0";
}

// ---------------------------------------------------------------- helpers

// ---------------------------------------------------------------- the guest

// The three sockets QEMU connects to: the adapter's far end, the agent's
// UART and the monitor (QMP).
enum { port, agent, monitor, channels };

struct Guest {
    std::string dir, error;
    kit::Child qemu; // killed and reaped at the end if still running
    kit::Fd listener[channels], conn[channels];
    std::string in[channels]; // what came, the port's bytes all kept
    double started = 0;
};

// Reads whatever the sockets have until PRED holds or SECONDS pass; false
// on the deadline, on QEMU's end or past the guest's own deadline.
bool pump(Guest &g, const std::function<bool()> &pred, double seconds)
{
    const double deadline = now() + seconds;
    for (;;) {
        if (pred())
            return true;
        if (!g.error.empty())
            return false;
        int status;
        if (g.qemu.pid > 0 && waitpid(g.qemu.pid, &status, WNOHANG) == g.qemu.pid) {
            g.qemu.pid = -1;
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
        for (int c = 0; c < channels; c++)
            pf[c] = {g.conn[c].fd >= 0 ? g.conn[c].fd : g.listener[c].fd, POLLIN, 0};
        if (poll(pf, channels, 50) <= 0)
            continue;
        for (int c = 0; c < channels; c++) {
            if (!(pf[c].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (g.conn[c].fd < 0) {
                g.conn[c].reset(accept4(g.listener[c].fd, nullptr, nullptr, SOCK_CLOEXEC));
                continue;
            }
            char buf[4096];
            const ssize_t n = read(g.conn[c].fd, buf, sizeof buf);
            if (n <= 0)
                g.conn[c].reset();
            else
                g.in[c].append(buf, static_cast<size_t>(n));
        }
    }
}

bool send(Guest &g, int channel, const std::string &text)
{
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
              const std::vector<std::string> &with = {})
{
    size_t at = 0;
    for (size_t end; (end = in.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string l = in.substr(at, end - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        bool all = l.compare(0, prefix.size(), prefix) == 0;
        for (const std::string &w : with)
            all = all && l.find(w) != std::string::npos;
        if (all) {
            line = l.substr(prefix.size());
            in.erase(at, end + 1 - at);
            return true;
        }
    }
    return false;
}

// One request to the agent and its answer: "@@ VERB ..." for "VERB ...".
std::string ask(Guest &g, const std::string &request, double seconds = 30)
{
    const std::string verb = request.substr(0, request.find(' '));
    std::string line;
    if (!send(g, agent, request + "\n") ||
        !pump(
            g, [&] { return takeline(g.in[agent], "@@ " + verb + " ", line); }, seconds)) {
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
                return takeline(g.in[monitor], "{\"return\"", line) ||
                       takeline(g.in[monitor], "{\"error\"", line);
            },
            20)) {
        if (g.error.empty())
            g.error = "QEMU's monitor did not answer " + command;
        return "";
    }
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
    return "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"id\":\"" + id +
           "\",\"bus\":\"xhci.0\",\"chardev\":\"port\",\"serial\":\"" + serialnumber + "\"}}";
}

bool boot(Guest &g, const std::string &cache, const std::string &image, bool plugged)
{
    static const char *names[channels] = {"port", "agent", "monitor"};
    for (int c = 0; c < channels; c++) {
        g.listener[c].reset(vmguest::listenat(g.dir + "/" + names[c] + ".sock", g.error));
        if (g.listener[c].fd < 0)
            return false;
    }
    std::vector<std::string> args = vmguest::qemucommand(
        "qemu-system-x86_64", 512, cache + "/amd64/vmlinux", image + "/initrd.cpio");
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
    if (!pump(
            g, [&] { return takeline(g.in[monitor], "{\"QMP\"", greeting); }, 20) ||
        qmp(g, "{\"execute\":\"qmp_capabilities\"}").empty()) {
        if (g.error.empty())
            g.error = "QEMU's monitor did not greet";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the steps

// What one step saw: the bytes the adapter sent, the chip's programming
// QEMU traced, and the agent's answers about the instance.
struct Step {
    std::string name;
    bool done = false;             // the step ran to its end
    std::string bytes, trace;      // during the step
    vmguest::Fields before, after; // "show" of the instance
    std::string started;           // a by-hand start: its answer
    double wake = -1;              // seconds from the plug to the first byte
};

struct GuestRun {
    std::string error, console;
    double ready = -1, uptime = -1, total = 0;
    std::string exposure;
    std::vector<Step> steps;
};

GuestRun &result()
{
    static GuestRun r;
    return r;
}

vmguest::Fields show(Guest &g, const std::string &name)
{
    return fields(ask(g, "show " + name));
}

bool active(const vmguest::Fields &s)
{
    const std::string state = get(s, "ActiveState");
    return state == "active" || state == "activating" || state == "deactivating" ||
           state == "reloading";
}

// The instance once it ran more often than BEFORE says and is no longer
// running, or as it is at the deadline.
vmguest::Fields settled(Guest &g, const std::string &name, const vmguest::Fields &before)
{
    vmguest::Fields s;
    const double deadline = now() + runseconds;
    do {
        s = show(g, name);
        if (!g.error.empty() || (number(s, "runs") > number(before, "runs") && !active(s)))
            break;
        pump(
            g, [] { return false; }, 0.3);
    } while (now() < deadline);
    return s;
}

struct Recorder {
    Guest &g;
    Step &s;
    size_t from;
    std::string tracefrom;
    // From now, or from the guest's start.
    Recorder(Guest &gg, Step &ss, bool fromstart = false)
        : g(gg), s(ss), from(fromstart ? 0 : gg.in[port].size())
    {
        if (!fromstart)
            tracefrom = kit::slurp(g.dir + "/trace.log");
    }
    ~Recorder()
    {
        s.bytes = g.in[port].substr(from);
        const std::string trace = kit::slurp(g.dir + "/trace.log");
        s.trace = trace.size() > tracefrom.size() ? trace.substr(tracefrom.size()) : "";
    }
};

// A plug (or a boot with the adapter there): the CR, then the instance done.
void woken(Guest &g, Step &s, const std::string &name, double plugged)
{
    const size_t from = g.in[port].size();
    if (pump(
            g, [&] { return g.in[port].size() > from; }, wakeseconds))
        s.wake = now() - plugged;
    if (!g.error.empty())
        return;
    // Without a byte, what systemd made of the plug is all there is to see.
    s.after = s.wake >= 0 ? settled(g, name, s.before) : show(g, name);
    s.done = g.error.empty();
}

bool unplug(Guest &g, const std::string &id)
{
    if (qmp(g, "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"" + id + "\"}}").empty() ||
        !qmpevent(g, "DEVICE_DELETED", "\"device\": \"" + id + "\""))
        return false;
    // Gone for systemd too, so that the next plug is a new device.
    const double deadline = now() + 20;
    while (ask(g, "device ttyUSB0").find("ActiveState=active") != std::string::npos) {
        if (now() > deadline) {
            g.error = "/dev/ttyUSB0 still there 20 s after device_del";
            return false;
        }
        pump(
            g, [] { return false; }, 0.3);
    }
    return g.error.empty();
}

// A plug of the adapter the rule names; false when QEMU refused it.
bool plugstep(Guest &g, Step &s, const char *name)
{
    s.name = name;
    Recorder rec(g, s);
    s.before = show(g, unit);
    const double t = now();
    if (qmp(g, adapter("u1", serial)).empty())
        return false;
    woken(g, s, unit, t);
    return true;
}

void unplugstep(Guest &g, Step &s, const char *name)
{
    s.name = name;
    Recorder rec(g, s);
    s.done = unplug(g, "u1");
}

void hotplug(Guest &g, GuestRun &r)
{
    auto &steps = r.steps;
    steps.resize(6);
    if (!plugstep(g, steps[0], "first plug"))
        return;
    {
        Step &s = steps[1];
        s.name = "by-id instance started by hand";
        Recorder rec(g, s);
        s.started = ask(g, "start " + byid());
        const std::string byidunit = s.started.substr(0, s.started.find(' '));
        s.before = {{"runs", "0"}, {"succeeded", "0"}};
        s.after = settled(g, byidunit, s.before);
        s.done = g.error.empty();
        r.exposure = get(fields(ask(g, std::string("security ") + unit)), "exposure");
    }
    unplugstep(g, steps[2], "unplug");
    if (!plugstep(g, steps[3], "second plug"))
        return;
    unplugstep(g, steps[4], "second unplug");
    {
        // Another adapter of the same kind: the device appears, udev and
        // systemd are done with it, and some seconds more pass.
        Step &s = steps[5];
        s.name = std::string("adapter with serial number ") + otherserial;
        Recorder rec(g, s);
        s.before = show(g, unit);
        if (qmp(g, adapter("u2", otherserial)).empty())
            return;
        const double deadline = now() + wakeseconds;
        while (ask(g, "device ttyUSB0").find("ActiveState=active") == std::string::npos) {
            if (!g.error.empty())
                return;
            if (now() > deadline) {
                g.error = "the other adapter did not show up as /dev/ttyUSB0";
                return;
            }
            pump(
                g, [] { return false; }, 0.3);
        }
        ask(g, "idle");
        pump(
            g, [] { return false; }, quietseconds);
        s.after = show(g, unit);
        s.done = g.error.empty();
    }
}

void plugged(Guest &g, GuestRun &r)
{
    r.steps.resize(1);
    Step &s = r.steps[0];
    s.name = "boot with the adapter plugged";
    Recorder rec(g, s, true);
    s.before = {{"runs", "0"}, {"succeeded", "0"}};
    // The CR may have come during the boot already.
    if (pump(
            g, [&] { return !g.in[port].empty(); }, wakeseconds))
        s.wake = now() - g.started;
    if (!g.error.empty())
        return;
    s.after = s.wake >= 0 ? settled(g, unit, s.before) : show(g, unit);
    s.done = g.error.empty();
}

void run(const std::string &scenario, const std::string &cache, const std::string &image,
         const std::string &dir, GuestRun &r)
{
    Guest g;
    g.dir = dir;
    if (boot(g, cache, image, scenario == "boot")) {
        std::string line;
        if (pump(
                g, [&] { return takeline(g.in[agent], "@@ ready ", line); }, bootseconds)) {
            r.ready = now() - g.started;
            r.uptime = strtod(get(fields(line), "uptime").c_str(), nullptr);
            if (scenario == "boot")
                plugged(g, r);
            else
                hotplug(g, r);
        } else if (g.error.empty()) {
            g.error = "the guest's agent did not say it was ready within " +
                      std::to_string(static_cast<int>(bootseconds)) + " s";
        }
        if (g.qemu.pid > 0 && g.error.empty())
            qmp(g, "{\"execute\":\"quit\"}");
    }
    r.total = now() - g.started;
    r.error = g.error;
    r.console = kit::slurp(dir + "/console.log");
}

// ---------------------------------------------------------------- checks

// The chip's format after each request of a step that programmed it,
// once both the speed and the data format were seen; "never programmed"
// when nothing was.
std::vector<std::string> chip(const std::string &trace)
{
    std::vector<std::string> out;
    for (const vmtrace::Event &e : vmtrace::parse(trace, vmtrace::Chip::ftdi)) {
        std::ostringstream f;
        f << e.chip;
        out.push_back(e.chip.baud > 0 && e.chip.data > 0 ? f.str() : "partly programmed");
    }
    if (out.empty())
        out.push_back("never programmed");
    return out;
}

std::string list(const std::vector<std::string> &formats)
{
    std::string out;
    for (const std::string &f : formats)
        out += (out.empty() ? "" : ", ") + f;
    return out;
}

const Step *find(const std::string &name)
{
    for (const Step &s : result().steps)
        if (s.name.compare(0, name.size(), name) == 0)
            return &s;
    return nullptr;
}

std::string journal(const Step &s)
{
    return "its journal:\n" + unhex(get(s.after, "log") == "(missing)" ? "" : get(s.after, "log"));
}

class Plug : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(result().error, "") << "the guest's console:\n" << result().console;
    }
};

// One wake: one CR, the chip at 9600 8N1 (after a plug, from the 19200
// 7E2 the test's rule set), one more run of the instance, successful and
// over.
void expectwoken(const Step &s, bool away = false)
{
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.done) << "the step did not finish";
    EXPECT_EQ(hex(s.bytes), "0d") << "what the adapter sent";
    const std::vector<std::string> formats = chip(s.trace);
    EXPECT_EQ(formats.back(), "9600 baud 8N1")
        << "the chip's format at the end; on the way: " << list(formats);
    if (away) {
        EXPECT_NE(std::find(formats.begin(), formats.end(), "19200 baud 7E2"), formats.end())
            << "the port did not start at 19200 7E2 (the test's udev rule); on the way: "
            << list(formats);
    }
    EXPECT_EQ(number(s.after, "runs") - number(s.before, "runs"), 1)
        << "runs of the instance: before " << number(s.before, "runs") << ", after "
        << number(s.after, "runs") << "; " << journal(s);
    EXPECT_EQ(number(s.after, "succeeded") - number(s.before, "succeeded"), 1)
        << "successful runs; " << journal(s);
    EXPECT_EQ(number(s.after, "failed"), 0) << journal(s);
    EXPECT_EQ(get(s.after, "ActiveState"), "inactive") << "the instance is left active";
    EXPECT_EQ(get(s.after, "Result"), "success") << journal(s);
    EXPECT_EQ(get(s.after, "ExecMainStatus"), "0") << journal(s);
}

TEST_F(Plug, EachPlugWakesTheDeviceOnce)
{
    for (const char *name : {"first plug", "second plug", "boot with the adapter plugged"}) {
        const Step *s = find(name);
        if (s)
            expectwoken(*s, true);
    }
}

TEST_F(Plug, TheByIdInstanceWakesItToo)
{
    const Step *s = find("by-id");
    if (!s)
        GTEST_SKIP() << "not part of this scenario";
    EXPECT_EQ(get(fields(s->started), "status"), "0") << s->started;
    expectwoken(*s, false);
}

TEST_F(Plug, UnplugSendsNothing)
{
    for (const char *name : {"unplug", "second unplug"}) {
        const Step *s = find(name);
        if (!s)
            continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(s->done);
        EXPECT_EQ(hex(s->bytes), "(none)");
        EXPECT_EQ(list(chip(s->trace)), "never programmed");
    }
}

TEST_F(Plug, AnotherAdapterIsLeftAlone)
{
    const Step *s = find("adapter with serial number");
    if (!s)
        GTEST_SKIP() << "not part of this scenario";
    ASSERT_TRUE(s->done);
    EXPECT_EQ(hex(s->bytes), "(none)") << "what the other adapter sent";
    // Left where the test's rule put it: udev handled it, and nothing else
    // opened it.
    EXPECT_EQ(chip(s->trace).back(), "19200 baud 7E2")
        << "the other adapter's chip; on the way: " << list(chip(s->trace));
    EXPECT_EQ(number(s->after, "runs"), number(s->before, "runs"))
        << "runs of " << unit << "; " << journal(*s);
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 4 || (strcmp(argv[1], "hotplug") != 0 && strcmp(argv[1], "boot") != 0)) {
        fputs("usage: ser_vm_plug hotplug|boot CACHEDIR GUESTFILE [gtest options]\n", stderr);
        return 2;
    }
    const std::string scenario = argv[1], cache = argv[2];

    std::string image, missing;
    if (!kit::have("qemu-system-x86_64"))
        missing = "qemu-system-x86_64 not found: install Debian's qemu-system-x86";
    else if (access((cache + "/amd64/vmlinux").c_str(), R_OK) != 0)
        missing = "the amd64 kernel is not in " + cache + ": vm/fetch " + cache +
                  " fills it from Debian's archive";
    else if ((image = kit::slurp(argv[3])).empty())
        missing = std::string("no guest named in ") + argv[3] +
                  ": the test vm.plug.root makes it (see its output)";
    else {
        image.erase(image.find_last_not_of('\n') + 1);
        if (access((image + "/ready").c_str(), R_OK) != 0)
            missing = "the guest in " + image + " is not complete: vm.plug.root makes it again";
    }
    if (!missing.empty())
        return vmguest::unprepared("plug", missing);

    char dir[] = "/tmp/ser-plug.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    GuestRun &r = result();
    run(scenario, cache, image, dir, r);
    printf("%s guest: agent up %.1f s after QEMU started (guest uptime %.1f s), whole run %.1f s\n",
           scenario.c_str(), r.ready, r.uptime, r.total);
    for (const Step &s : r.steps)
        if (s.wake >= 0)
            printf("  %s: first byte %.1f s after %s\n", s.name.c_str(), s.wake,
                   scenario == "boot" ? "QEMU started" : "the plug");
    if (!r.exposure.empty())
        printf("  systemd-analyze security %s in the guest: exposure %s\n", unit,
               r.exposure.c_str());
    const int status = RUN_ALL_TESTS();
    vmguest::finish(dir);
    return status;
}
