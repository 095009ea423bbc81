// SPDX-License-Identifier: MIT
// The guest's image: its init script, made from the table of steps, and
// the initramfs that holds it with busybox, the C library, the programs
// under test and the kernel modules.
#include "harness.h"

#include <kit/kit.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <utility>

namespace vmharness {

namespace {

// The lines of each step on a UART, in the order of Step. A placeholder is
// a word in braces, filled from the target (expand).
constexpr struct {
    Step step;
    const char *lines;
} steplines[] = {
    {Step::away, "vmprobe away {port} away{awayoptions}\n"},
    {Step::tool, "{consolerun}vmprobe run tool /bin/ser {force}{port}\n"},
    {Step::aftertool, "vmprobe show {port} aftertool\n"
                      "vmprobe canon {port} canon{canonoptions}\n"},
    {Step::lib, "vmlib {port}\n"},
    {Step::afterlib, "vmprobe show {port} afterlib\n"},
    {Step::bad, "vmprobe run noarg /bin/ser\n"
                "vmprobe run missing /bin/ser /nonexistent\n"
                "vmprobe run directory /bin/ser /\n"
                "vmprobe run null /bin/ser /dev/null\n"},
    {Step::afterbad, "vmprobe show {port} afterbad\n"},
    {Step::held, "vmprobe stop {port} /tmp/held\n"
                 "vmprobe run held /bin/ser {port}\n"
                 "vmprobe show {port} heldrun\n"
                 "vmprobe end /tmp/held\n"
                 "vmprobe show {port} released\n"},
    {Step::flowing, "vmprobe run flowing /bin/ser {port}\n"},
    {Step::afterflowing, "vmprobe show {port} afterflowing\n"},
};

constexpr bool inorder()
{
    int i = 0;
    for (const auto &s : steplines)
        if (static_cast<int>(s.step) != i++)
            return false;
    return i == static_cast<int>(Step::end);
}
static_assert(inorder(), "steplines holds every step once, in the order of Step");

// The start of init: the modules loaded, the devices waited for, the
// console opened, the time Linux has been up.
constexpr const char *preamble = R"(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin LD_LIBRARY_PATH=/lib
mount -t devtmpfs dev /dev
exec </dev/null >/dev/null 2>&1
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t debugfs debug /sys/kernel/debug
for m in $(cat /modules/order); do insmod /modules/$m.ko; done
for d in {devices}; do
  i=0
  while [ ! -e $d ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
done
# A virtio console may be there before it can be opened.
i=0
while ! (: >{console}) 2>/dev/null && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
exec >{console} 2>&1
echo "@@ begin"
read up idle </proc/uptime
echo "@@ boot up seconds=$up"
for d in {devices}; do [ -e $d ] || echo "@@ error no device $d"; done
)";

// The suite on pseudo-terminals of the guest's kernel, its output a line
// each on the console; then the example program.
constexpr const char *suitelines = R"(mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
cd /tmp
HOME=/tmp TMPDIR=/tmp {suite}/tests/ser_tests --gtest_color=no >/tmp/suite.log 2>&1
echo "@@ suite result status=$?"
sed 's/^/@@ suite| /' /tmp/suite.log
vmprobe run example {suite}/tests/c_caller
)";

using Values = std::map<std::string, std::string>;

// text with each placeholder, a lower-case word in braces, replaced by its
// value, in one pass: a value is never read again. A placeholder without a
// value is an error, said in error.
std::string expand(const std::string &text, const Values &values, std::string &error)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('{', at), close = text.find('}', open);
        if (open == std::string::npos || close == std::string::npos) {
            out += text.substr(at);
            break;
        }
        const std::string word = text.substr(open + 1, close - open - 1);
        bool placeholder = !word.empty();
        for (const char c : word)
            placeholder = placeholder && c >= 'a' && c <= 'z';
        out += text.substr(at, open - at);
        if (!placeholder) {
            out += '{';
            at = open + 1;
            continue;
        }
        const auto it = values.find(word);
        if (it == values.end()) {
            error = "the guest's script has no value for {" + word + "}";
            return "";
        }
        out += it->second;
        at = close + 1;
    }
    return out;
}

// Where the suite build of a target lies.
std::string suitedir(const Target &t)
{
    return std::string(VM_BIN_DIR) + "/suite-" + t.suite;
}

// The line that marks the start of a step (or the end of the last): the
// marker UART at the step's speed, which the chip's trace shows; a line
// in the copy of the usbmon text after every request queued so far; or,
// with neither, nothing.
std::string markline(const Target &t, int mark)
{
    if (t.board.marker)
        return "vmprobe mark {marker} " +
               std::to_string(kit::speedcode(vmtrace::markspeed(t.board.chip, mark))) + "\n";
    if (t.board.chip == Chip::usbmon)
        return "vmprobe usbmark /tmp/mon.pid " + std::to_string(mark) + "\n";
    return "";
}

bool writefile(const std::string &path, const std::string &data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

// A newc archive, its entries numbered from 1.
struct Cpio {
    std::string out;
    unsigned ino = 1;

    void entry(const std::string &name, unsigned mode, const std::string &data, unsigned rmajor = 0,
               unsigned rminor = 0)
    {
        char head[111];
        snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                 ino++, mode, 0U, 0U, 1U, 0U, static_cast<unsigned>(data.size()), 0U, 0U, rmajor,
                 rminor, static_cast<unsigned>(name.size() + 1), 0U);
        out += head;
        out += name;
        out += '\0';
        out.append((4 - out.size() % 4) % 4, '\0');
        out += data;
        out.append((4 - out.size() % 4) % 4, '\0');
    }
};

} // namespace

int markof(Step step)
{
    return static_cast<int>(step) + 1;
}

int markafter(Step step)
{
    return markof(step) + 1;
}

std::vector<File> guestfiles(const Target &t, const std::string &cache)
{
    const Build &b = *t.build;
    const std::string dir = b.dir;
    std::vector<File> files = {{cache + "/" + t.board.arch + "/busybox", "bin/busybox"},
                               {dir + "/ser", "bin/ser"},
                               {dir + "/vm/vmprobe", "bin/vmprobe"},
                               {dir + "/vm/vmlib", "bin/vmlib"}};
    if (b.glibc) {
        const std::string root = b.libc;
        files.push_back({root + "/" + b.glibc, b.glibc});
        files.push_back({root + "/" + b.loader, b.interp ? b.interp : b.loader});
        if (t.suite)
            for (const char *lib : {"lib/libm.so.6", "lib/libstdc++.so.6", "lib/libgcc_s.so.1"})
                files.push_back({root + "/" + lib, lib});
    }
    if (t.suite) {
        // strace for the suite's own architecture, which the build's
        // name is; its tests trace ser.
        if (t.board.strace)
            files.push_back({cache + "/" + t.suite + "/strace", "bin/strace"});
        // The suite's programs lie at the paths they have here, which the
        // suite has compiled in, with the C++ library beside the C library.
        const std::string top = suitedir(t);
        files.push_back({top + "/tests/ser_tests", (top + "/tests/ser_tests").substr(1)});
        // The programs and preloaded libraries the suite starts.
        std::error_code ec;
        for (const std::string sub : {"", "/tests"})
            for (const auto &e : std::filesystem::directory_iterator(top + sub, ec)) {
                const std::string path = e.path().string();
                const auto perms = e.status(ec).permissions();
                if (e.is_regular_file(ec) && path != top + "/tests/ser_tests" &&
                    (perms & std::filesystem::perms::owner_exec) != std::filesystem::perms::none)
                    files.push_back({path, path.substr(1)});
            }
    }
    return files;
}

// The guest's init: load the modules, wait for the devices, then run the
// steps, each after its mark, and power off.
std::string initscript(const Target &t, std::string &error)
{
    const Board &b = t.board;
    std::string devices = std::string(b.console) + " " + b.port;
    std::string s = preamble;
    if (b.marker) {
        devices += std::string(" ") + b.marker;
        // Held open, so that a mark changes only its format.
        s += "vmprobe hold {marker} " +
             std::to_string(kit::speedcode(vmtrace::markspeed(b.chip, 0))) + "\n";
    } else if (b.chip == Chip::usbmon) {
        s += "vmprobe monitor /sys/kernel/debug/usb/usbmon/0u /tmp/mon /tmp/mon.pid\n";
    }
    if (b.gadget) {
        devices += std::string(" ") + b.gadget;
        s += "vmprobe far {gadget} /tmp/far\n";
    }
    // A terminal that keeps no line settings runs the steps up to the
    // library's exchange: what it kept of the away format, ser on it, and
    // the library.
    const Step last = t.steps == Steps::uart   ? Step::afterflowing
                      : t.steps == Steps::sclp ? Step::afterlib
                                               : Step::end;
    for (const auto &step : steplines) {
        if (last == Step::end || step.step > last)
            break;
        s += markline(t, markof(step.step));
        s += step.lines;
    }
    if (b.gadget)
        s += "vmprobe end /tmp/far\n";
    if (b.chip == Chip::usbmon && t.steps == Steps::uart)
        s += markline(t, markof(Step::end)) +
             "vmprobe end /tmp/mon.pid\nsed 's/^/@@ mon /' /tmp/mon\n";
    if (t.suite)
        s += suitelines;
    s += "echo \"@@ end\"\n";
    if (b.late)
        s += "for m in $(cat /late/order); do insmod /late/$m.ko; done\n";
    s += std::string(b.off) + "\n";

    const std::string speed =
        b.away.baud == 19200 ? "" : " " + std::to_string(kit::speedcode(b.away.baud));
    Values values = {
        {"devices", devices},
        {"console", b.console},
        {"port", b.port},
        {"awayoptions", (b.cts ? "" : " nocts") + speed},
        {"canonoptions", speed},
        // A port that is one of the kernel's consoles is refused
        // first, then used all the same.
        {"consolerun",
         b.portconsole ? std::string("vmprobe run console /bin/ser ") + b.port + "\n" : ""},
        {"force", b.portconsole ? "--force " : ""}};
    if (b.marker)
        values["marker"] = b.marker;
    if (b.gadget)
        values["gadget"] = b.gadget;
    if (t.suite)
        values["suite"] = suitedir(t);
    return expand(s, values, error);
}

bool initramfs(const Target &t, const std::string &cache, const std::string &path,
               std::string &error)
{
    const std::string init = initscript(t, error);
    if (init.empty())
        return false;
    Cpio cpio;
    for (const char *dir : {"bin", "dev", "proc", "sys", "tmp", "lib", "lib64",
                            "lib/x86_64-linux-gnu", "modules", "late", "run", "var"})
        cpio.entry(dir, S_IFDIR | 0755, "");
    // The lock directory as Debian has it, writable by all: /run/lock, which
    // /var/lock leads to. ser looks there for lock files, and the suite
    // mounts a lock directory of its own on it, on nothing else.
    cpio.entry("run/lock", S_IFDIR | 01777, "");
    cpio.entry("var/lock", S_IFLNK | 0777, "/run/lock");
    // The suite starts programs as /usr/bin/NAME.
    cpio.entry("usr", S_IFDIR | 0755, "");
    cpio.entry("usr/bin", S_IFLNK | 0777, "../bin");
    cpio.entry("dev/console", S_IFCHR | 0600, "", 5, 1);
    cpio.entry("init", S_IFREG | 0755, init);
    // None of these files is empty: an empty one could not be read. The
    // directories of those deeper down come first.
    std::set<std::string> made = {"bin", "lib", "lib64", "lib/x86_64-linux-gnu", "run", "var"};
    std::string data;
    for (const File &f : guestfiles(t, cache)) {
        if ((data = kit::slurp(f.host)).empty()) {
            error = "cannot read " + f.host;
            return false;
        }
        for (size_t slash = f.guest.find('/'); slash != std::string::npos;
             slash = f.guest.find('/', slash + 1))
            if (made.insert(f.guest.substr(0, slash)).second)
                cpio.entry(f.guest.substr(0, slash), S_IFDIR | 0755, "");
        cpio.entry(f.guest, S_IFREG | 0755, data);
    }
    // The order of the modules to load, none on some boards; the late ones
    // in a directory of their own.
    for (const auto &set : {std::pair<const char *, const char *>{t.board.modules, "modules/"},
                            std::pair<const char *, const char *>{t.board.late, "late/"}}) {
        if (!set.first)
            continue;
        const std::string modules = cache + "/" + t.board.arch + "/" + set.first + "/";
        const std::string order = kit::slurp(modules + "order");
        if (access((modules + "order").c_str(), R_OK) != 0) {
            error = "cannot read " + modules + "order";
            return false;
        }
        cpio.entry(std::string(set.second) + "order", S_IFREG | 0644, order);
        for (const std::string &module : kit::lines(order)) {
            const std::string name = module + ".ko", ko = modules + name;
            if ((data = kit::slurp(ko)).empty()) {
                error = "cannot read " + ko;
                return false;
            }
            cpio.entry(set.second + name, S_IFREG | 0644, data);
        }
    }
    cpio.entry("TRAILER!!!", 0, "");
    if (!writefile(path, cpio.out)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace vmharness
