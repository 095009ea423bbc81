// SPDX-License-Identifier: MIT
// Wake on plug, under a real systemd and udev: boots the guest that root
// made (Debian 12, ser installed from its packages, the example unit and
// rule in place) and plugs a USB FTDI adapter into it through QEMU's
// monitor, the adapter's far end a socket served here. An agent in the
// guest answers on its second UART what systemd made of each plug.
//
//   hotplug: plug, the by-id instance started by hand, ser under lock files
//            named after the adapter's other names, unplug, plug again,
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

#include "plug.h"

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

using namespace vmplug;
using kit::now;
using vmguest::fields;
using vmguest::get;
using vmguest::hex;
using vmguest::number;
using vmguest::unhex;
constexpr double bootseconds = 100; // until the agent is up
constexpr double wakeseconds = 20;  // from a plug to the carriage return
constexpr double runseconds = 20;   // from the CR until the instance is done
constexpr double quietseconds = 3;  // how long nothing must come after the other adapter

constexpr const char *serial = PLUG_SERIAL; // the one the rule names
constexpr const char *otherserial = "OTHER0001";
constexpr const char *unit = "ser@ttyUSB0.service";

// The adapter's link under /dev, as udev names it for QEMU's FTDI model.
std::string byid()
{
    return std::string("serial/by-id/usb-QEMU_QEMU_USB_SERIAL_") + serial + "-if00-port0";
}

// ---------------------------------------------------------------- the steps

// What one step saw: the bytes the adapter sent, the chip's programming
// QEMU traced, and the agent's answers about the instance.
struct Step {
    std::string name;
    bool done = false;                   // the step ran to its end
    std::string bytes, trace;            // during the step
    vmguest::Fields before, after;       // "show" of the instance
    std::string started;                 // a by-hand start: its answer
    std::vector<vmguest::Fields> locked; // runs under a lock file: the agent's answers
    double wake = -1;                    // seconds from the plug to the first byte
};

struct GuestRun {
    std::string error, console;
    double ready = -1, uptime = -1, total = 0;
    std::string exposure;
    std::vector<Step> steps;
};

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
    steps.resize(7);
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
    {
        // ser on one of the adapter's names while a lock file of root's,
        // named after another of them, claims it: the kernel's name and
        // udev's by-id link, each way round.
        Step &s = steps[2];
        s.name = "lock files under udev's names";
        Recorder rec(g, s);
        std::string below = byid();
        std::replace(below.begin(), below.end(), '/', '_');
        const std::string last = byid().substr(byid().rfind('/') + 1);
        for (const std::string &request :
             {below + " /dev/ttyUSB0", last + " /dev/ttyUSB0", "ttyUSB0 /dev/" + byid()})
            s.locked.push_back(fields(ask(g, "locked " + request)));
        s.done = g.error.empty();
    }
    unplugstep(g, steps[3], "unplug");
    if (!plugstep(g, steps[4], "second plug"))
        return;
    unplugstep(g, steps[5], "second unplug");
    {
        // Another adapter of the same kind: the device appears, udev and
        // systemd are done with it, and some seconds more pass.
        Step &s = steps[6];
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

const Step *find(const GuestRun &r, const std::string &name)
{
    for (const Step &s : r.steps)
        if (s.name.compare(0, name.size(), name) == 0)
            return &s;
    return nullptr;
}

std::string journal(const Step &s)
{
    return "its journal:\n" + unhex(get(s.after, "log") == "(missing)" ? "" : get(s.after, "log"));
}

// A check of the run, as one test; it stands once the guest ran.
using Check = void (*)(const GuestRun &);

class Plug : public testing::Test {
  public:
    Plug(const GuestRun &run, Check check) : run_(run), check_(check) {}

  protected:
    void SetUp() override { ASSERT_EQ(run_.error, "") << "the guest's console:\n" << run_.console; }
    void TestBody() override { check_(run_); }

  private:
    const GuestRun &run_;
    Check check_;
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

void eachplugwakes(const GuestRun &r)
{
    for (const char *name : {"first plug", "second plug", "boot with the adapter plugged"}) {
        const Step *s = find(r, name);
        if (s)
            expectwoken(*s, true);
    }
}

void byidwakes(const GuestRun &r)
{
    const Step *s = find(r, "by-id");
    if (!s)
        GTEST_SKIP() << "not part of this scenario";
    EXPECT_EQ(get(fields(s->started), "status"), "0") << s->started;
    expectwoken(*s, false);
}

void lockfilesunderudevsnames(const GuestRun &r)
{
    const Step *s = find(r, "lock files");
    if (!s)
        GTEST_SKIP() << "not part of this scenario";
    ASSERT_TRUE(s->done);
    ASSERT_EQ(s->locked.size(), 3U);
    for (const vmguest::Fields &locked : s->locked) {
        const std::string err = unhex(get(locked, "err"));
        EXPECT_EQ(get(locked, "status"), "1") << err;
        EXPECT_EQ(err.rfind("***UNABLE TO OPEN PORT: in use by another program (lock file "
                            "/var/lock/LCK..",
                            0),
                  0U)
            << err;
    }
    EXPECT_EQ(hex(s->bytes), "(none)") << "what the adapter sent under the lock files";
}

void unplugsendsnothing(const GuestRun &r)
{
    for (const char *name : {"unplug", "second unplug"}) {
        const Step *s = find(r, name);
        if (!s)
            continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(s->done);
        EXPECT_EQ(hex(s->bytes), "(none)");
        EXPECT_EQ(list(chip(s->trace)), "never programmed");
    }
}

void anotherleftalone(const GuestRun &r)
{
    const Step *s = find(r, "adapter with serial number");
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

// The tests, each of the run it is given.
constexpr struct {
    const char *name;
    Check check;
} checks[] = {
    {"EachPlugWakesTheDeviceOnce", eachplugwakes},
    {"TheByIdInstanceWakesItToo", byidwakes},
    {"LockFilesUnderUdevsNamesAreFound", lockfilesunderudevsnames},
    {"UnplugSendsNothing", unplugsendsnothing},
    {"AnotherAdapterIsLeftAlone", anotherleftalone},
};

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
    GuestRun r;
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
    for (const auto &c : checks)
        testing::RegisterTest("Plug", c.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&r, &c]() -> testing::Test * { return new Plug(r, c.check); });
    const int status = RUN_ALL_TESTS();
    vmguest::finish(dir);
    return status;
}
