// SPDX-License-Identifier: MIT
#include "suite.h"
#include "emulator.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <map>
#include <mutex>

// Runs the target's programs, natively or behind the emulator, whose words stand in a
// null-terminated list. runser() and errtext() both send their command through target() to run(),
// so the two programs start in the same way. Tracing is offered only when that list is empty and
// strace is found.
std::vector<std::string> target(std::vector<std::string> argv)
{
    std::vector<std::string> words;
    for (const char *const *w = emulator; *w; ++w)
        words.emplace_back(*w);
    argv.insert(argv.begin(), words.begin(), words.end());
    return argv;
}

bool emulated()
{
    return emulator[0] != nullptr;
}

Outcome runser(const std::vector<std::string> &args, const RunOptions &opt)
{
    std::vector<std::string> argv{SER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(target(argv), opt);
}

bool traceable()
{
    return have("strace") && !emulated();
}

std::vector<std::string> straced(const std::string &log, const std::vector<std::string> &options,
                                 const std::vector<std::string> &argv)
{
    std::vector<std::string> all{"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-o",
                                 log};
    all.insert(all.end(), options.begin(), options.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string errtext(int err)
{
    if (SER_ERRTEXT[0] == '\0')
        return strerror(err);
    // One run of the program per error number; tests may ask from threads.
    static std::mutex lock;
    static std::map<int, std::string> known;
    // Held while the program runs, so a second thread asking for the same number waits and then
    // finds the text in the map.
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = known.find(err);
    if (found != known.end())
        return found->second;
    const Outcome r = run(target({SER_ERRTEXT, std::to_string(err)}));
    std::string text = r.out;
    // A failed run is not stored in the map, so the next call for that number tries again.
    if (r.status != 0 || text.empty() || text.back() != '\n') {
        ADD_FAILURE() << SER_ERRTEXT << " " << err << ": status " << r.status << ", printed \""
                      << r.out << "\"" << r.err;
        return "(no text for error " + std::to_string(err) + ")";
    }
    text.pop_back();
    known[err] = text;
    return text;
}

bool dynamic(const std::string &path)
{
    const std::string elf = slurp(path);
    if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, SELFMAG, ELFMAG) != 0)
        return false;
    const auto interp = [&](auto ehdr, auto phdr) {
        memcpy(&ehdr, elf.data(), sizeof ehdr);
        for (size_t i = 0; i < ehdr.e_phnum; ++i) {
            // In 64 bits: a 64-bit file's offsets are wider than a 32-bit
            // size_t.
            const uint64_t at = uint64_t{ehdr.e_phoff} + i * sizeof phdr;
            if (at + sizeof phdr > elf.size())
                return false;
            memcpy(&phdr, elf.data() + static_cast<size_t>(at), sizeof phdr);
            if (phdr.p_type == PT_INTERP)
                return true;
        }
        return false;
    };
    return elf[EI_CLASS] == ELFCLASS64 ? interp(Elf64_Ehdr{}, Elf64_Phdr{})
                                       : interp(Elf32_Ehdr{}, Elf32_Phdr{});
}

namespace {

std::string failed(const std::string &what)
{
    return "needs a lock directory of its own: " + what + ": " + strerror(errno);
}

// The directory link leads to, through its links, whether it is there or
// not (a build root's /run may be empty): what the skip names.
std::filesystem::path lockdirtarget(const std::filesystem::path &link)
{
    namespace fs = std::filesystem;
    fs::path p = link;
    std::error_code ec;
    for (int hops = 0; hops < 8 && fs::is_symlink(p, ec); ++hops) {
        const fs::path to = fs::read_symlink(p, ec);
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p.lexically_normal();
}

// Why no lock directory can be mounted for link: the directory it leads
// to is missing (named); "" when it is there.
std::string lockdirmissing(const std::string &link)
{
    const std::filesystem::path dir = lockdirtarget(link);
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return "";
    return "needs a lock directory of its own: no directory " + dir.string() +
           (dir == link ? "" : " (where " + link + " leads)") + " to mount one on";
}

// Whether the mount at path is shared with other mount namespaces, as
// /proc/self/mountinfo tells (its optional fields hold "shared:N"); true
// also when that cannot be read.
bool sharedmount(const std::string &path)
{
    const std::string info = slurp("/proc/self/mountinfo");
    if (info.empty())
        return true;
    bool shared = false;
    for (const std::string &line : lines(info)) {
        // mount id, parent id, major:minor, root, mount point, options,
        // optional fields up to " - ".
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field)
            at = line.find(' ', at + 1);
        if (at == std::string::npos)
            continue;
        const size_t end = line.find(' ', at + 1);
        if (line.compare(at + 1, end - at - 1, path) == 0)
            shared = line.find(" shared:", end) < line.find(" - ", end); // the last one counts
    }
    return shared;
}

// Makes this process root in a user namespace of its own, with a mount
// namespace of its own: its user and group ids map to 0 there.
bool userns()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    const auto put = [](const char *file, const std::string &text) {
        const int f = open(file, O_WRONLY | O_CLOEXEC);
        const bool ok =
            f >= 0 && write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (f >= 0)
            close(f);
        return ok;
    };
    return put("/proc/self/setgroups", "deny") &&
           put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

std::string mountprivatelocks()
{
    // Nothing to mount on: no namespace is made for nothing.
    if (std::string why = lockdirmissing("/var/lock"); !why.empty())
        return why;
    // As root, a mount namespace; otherwise one owned by a user namespace
    // of this process's own, in which it is root. The kernel gives no user
    // namespace to a process in a chroot (EPERM), whatever the system
    // allows: there only root has one.
    if (unshare(CLONE_NEWNS) != 0 && !(errno == EPERM && userns()))
        return failed("unshare(CLONE_NEWNS)") +
               (geteuid() != 0
                    ? " (run as root, or allow user namespaces; in a chroot, which can make "
                      "none, run as root)"
                    : "");
    // Private, so that the mount below never reaches the machine's own
    // namespace. In a chroot "/" is no mount point (EINVAL): whoever made
    // the chroot's namespace decided, and the new mount is checked below.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && errno != EINVAL)
        return failed("making the mounts private");
    return mountlockdir("/var/lock");
}

} // namespace

std::string mountlockdir(const std::string &link)
{
    namespace fs = std::filesystem;
    // On the directory itself, never on one on its way: a tmpfs there would
    // hide everything else below that one (a guest's /var, and the build
    // tree in /var/tmp) for the rest of the process.
    if (std::string why = lockdirmissing(link); !why.empty())
        return why;
    std::error_code ec;
    const std::string dir = fs::canonical(link, ec).string();
    if (ec) {
        errno = ec.value();
        return failed("finding where " + link + " leads");
    }
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed("mounting a tmpfs on " + dir);
    if (sharedmount(dir)) {
        umount(dir.c_str());
        errno = EPERM;
        return failed("the mount at " + dir + " would be shared with other namespaces");
    }
    if (access((link + "/.").c_str(), W_OK) != 0)
        return failed("writing " + link);
    return "";
}

std::string suitebinary()
{
    // Read before the mount namespace is made: in a chroot, the path read
    // back afterwards is the one outside it.
    static const std::string path = [] {
        char self[4096];
        const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        return len > 0 ? std::string(self, static_cast<size_t>(len)) : std::string();
    }();
    return path;
}

std::string privatelocks()
{
    static const std::string why = (suitebinary(), mountprivatelocks());
    return why;
}

std::string lockfile(const std::string &path)
{
    std::string name =
        path.rfind("/dev/", 0) == 0 ? path.substr(5) : path.substr(path.rfind('/') + 1);
    for (char &c : name)
        c = c == '/' ? '_' : c;
    return "/var/lock/LCK.." + name;
}

LockFile::LockFile(std::string p, const std::string &content) : path(std::move(p))
{
    const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    made = f >= 0;
    if (!made) {
        ADD_FAILURE() << "cannot make " << path << ": " << strerror(errno);
        return;
    }
    EXPECT_EQ(write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(f);
}

LockFile::~LockFile()
{
    if (made)
        unlink(path.c_str());
}

std::string lockcontent(pid_t pid)
{
    char text[16];
    snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

Sleeper::Sleeper() : child(fork())
{
    if (child.pid == 0) {
        for (;;)
            pause();
    }
}

pid_t deadpid()
{
    Child gone(fork());
    if (gone.pid == 0)
        _exit(0);
    const pid_t pid = gone.pid;
    gone.wait(5);
    return pid;
}
