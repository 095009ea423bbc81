// SPDX-License-Identifier: MIT
// A port that another program is using: ser leaves it exactly as it is,
// whichever way the other program claimed it, and claims the port itself
// for its run. The other programs are a small holder process and the
// terminal programs people run on serial ports.

#include "suite.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

namespace {

const std::string inuse = "***UNABLE TO OPEN PORT: in use by another program";

// Those of the cases below that make or read lock files get a lock
// directory of their own, /var/lock inside this process's mount namespace.
const std::string lockdir = "/var/lock";

enum class Claim { flock, exclusive, lockfile, console };

// What the refusal names as the sign of the claim, after "in use by
// another program".
std::string shownby(Claim claim, const std::string &lockpath = "", pid_t pid = 0)
{
    return claim == Claim::flock       ? " (the device is locked)"
           : claim == Claim::exclusive ? " (exclusive mode)"
           : claim == Claim::console
               ? " (the kernel's console)"
               : " (lock file " + lockpath + ", process " + std::to_string(pid) + ")";
}

// Whether another open of path is refused the advisory lock.
bool flocked(const std::string &path)
{
    const int f = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0)
        return false;
    const bool taken = flock(f, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(f);
    return taken;
}

bool exclusive(int port)
{
    int on = 0;
    return ioctl(port, TIOCGEXCL, &on) == 0 && on;
}

// Whether exclusive mode can be asked for here: user-mode emulation does
// not carry TIOCGEXCL to the kernel, for the test or for ser.
bool exclusiveknown(int port)
{
    int on = 0;
    return ioctl(port, TIOCGEXCL, &on) == 0;
}

// Takes the port out of exclusive mode at the end: the mode belongs to the
// terminal, which the test's own hold keeps, and outlives the process
// that set it.
struct NotExclusive {
    int port;
    ~NotExclusive() { ioctl(port, TIOCNXCL); }
};

// As root the kernel lets ser through a port in exclusive mode, and the
// refusal is then ser's own; otherwise (root in a user namespace too) the
// kernel refuses the open.
bool refusedbykernel(const Pty &p, Claim claim)
{
    if (claim != Claim::exclusive)
        return false;
    const int f = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f >= 0)
        close(f);
    return f < 0;
}

// A list of the kernel's consoles of this test's own, bound over the
// kernel's for as long as it lives: the names given, as the kernel lists
// them (below /dev, blanks between). Where /sys is an empty directory (a
// build root that mounts none), the list goes on a tmpfs of its own
// there. In the mount namespace of privatelocks; why is "" when it is in
// place.
struct Consoles {
    static constexpr const char *list = "/sys/class/tty/console/active";
    TempDir dir;
    std::string why;
    std::string mounted; // what the destructor unmounts
    explicit Consoles(const std::string &names)
    {
        const std::string own = dir.path + "/active";
        const Fd f(open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        const std::string text = names + "\n";
        EXPECT_EQ(write(f.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        why = privatelocks();
        if (!why.empty())
            return;
        std::error_code ec;
        const bool emptysys = std::filesystem::is_empty("/sys", ec) && !ec;
        if (emptysys && mount("tmpfs", "/sys", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
            mounted = "/sys";
            std::filesystem::create_directories("/sys/class/tty/console", ec);
            std::filesystem::copy_file(own, list, ec);
            if (ec)
                why = "cannot make a list of consoles in a /sys of its own: " + ec.message();
        } else if (access(list, R_OK) != 0) {
            why = std::string("needs the kernel's list of consoles, ") + list;
        } else if (mount(own.c_str(), list, nullptr, MS_BIND, nullptr) == 0) {
            mounted = list;
        } else {
            why =
                std::string("cannot bind a list of consoles over ") + list + ": " + strerror(errno);
        }
    }
    ~Consoles()
    {
        if (!mounted.empty())
            umount2(mounted.c_str(), MNT_DETACH);
    }
    Consoles(const Consoles &) = delete;
    Consoles &operator=(const Consoles &) = delete;
};

// A process that holds the port by the claim given (for a lock file, it
// is only the live process the file names) until it is killed.
pid_t holdport(Child &holder, const std::string &path, Claim claim)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    holder.pid = fork();
    if (holder.pid == 0) {
        const int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool held = claim == Claim::flock       ? flock(port, LOCK_EX | LOCK_NB) == 0
                          : claim == Claim::exclusive ? ioctl(port, TIOCEXCL) == 0
                                                      : true;
        if (!held || write(ready[1], "y", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    const bool held = holder.pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return held ? holder.pid : -1;
}

// One way a port is claimed, and what ser must make of it.
struct ClaimCase {
    const char *name;
    Claim claim;
    enum { direct, link, dots } via; // what ser is given: the path, a link, or a path with ".."
    enum { holder, dead, parent, empty } owner; // whom a lock file names
    bool linkname; // the lock file is named after the link, not the device
    bool refused;
};

const ClaimCase claimcases[] = {
    {"flock", Claim::flock, ClaimCase::direct, ClaimCase::holder, false, true},
    {"the_kernels_console", Claim::console, ClaimCase::direct, ClaimCase::holder, false, true},
    {"the_kernels_console_through_a_link", Claim::console, ClaimCase::link, ClaimCase::holder,
     false, true},
    {"flock_through_a_link", Claim::flock, ClaimCase::link, ClaimCase::holder, false, true},
    {"exclusive_mode", Claim::exclusive, ClaimCase::direct, ClaimCase::holder, false, true},
    {"lock_file_of_a_live_process", Claim::lockfile, ClaimCase::direct, ClaimCase::holder, false,
     true},
    {"lock_file_for_the_device_a_link_leads_to", Claim::lockfile, ClaimCase::link,
     ClaimCase::holder, false, true},
    {"lock_file_for_a_path_with_dots", Claim::lockfile, ClaimCase::dots, ClaimCase::holder, false,
     true},
    {"lock_file_named_after_the_link", Claim::lockfile, ClaimCase::link, ClaimCase::holder, true,
     true},
    {"empty_lock_file", Claim::lockfile, ClaimCase::direct, ClaimCase::empty, false, false},
    {"stale_lock_file", Claim::lockfile, ClaimCase::direct, ClaimCase::dead, false, false},
    {"lock_file_of_the_process_that_started_ser", Claim::lockfile, ClaimCase::direct,
     ClaimCase::parent, false, false},
};

class Claimed : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(Claimed, PortIsLeftAloneUnlessForced)
{
    const ClaimCase &c = GetParam();
    if (const std::string why = privatelocks(); c.claim == Claim::lockfile && !why.empty())
        GTEST_SKIP() << why;
    Pty p;
    if (c.claim == Claim::exclusive && !exclusiveknown(p.slave))
        GTEST_SKIP() << "TIOCGEXCL does not reach the kernel here (user-mode emulation)";
    p.setattrs(awayfromformat(p.attrs()));
    const termios before = p.attrs();
    TempDir dir;
    const std::string link = dir.path + "/link-" + lockfile(p.path).substr(lockdir.size() + 6);
    ASSERT_EQ(symlink(p.path.c_str(), link.c_str()), 0);
    const std::string arg = c.via == ClaimCase::link   ? link
                            : c.via == ClaimCase::dots ? "/dev/pts/../" + p.path.substr(5)
                                                       : p.path;

    Child holder;
    const NotExclusive restore{p.slave};
    const pid_t pid = holdport(holder, p.path, c.claim);
    ASSERT_GT(pid, 0) << "the holder could not claim the port";
    pid_t named = pid;
    if (c.owner == ClaimCase::dead) {
        named = deadpid();
    } else if (c.owner == ClaimCase::parent) {
        named = getpid(); // ser's parent: the test runs it
    }
    std::optional<Consoles> consoles;
    if (c.claim == Claim::console) {
        consoles.emplace("ttyS0 " + p.path.substr(5) + " tty0");
        if (!consoles->why.empty())
            GTEST_SKIP() << consoles->why;
    }
    const std::string content = c.owner == ClaimCase::empty ? "" : lockcontent(named);
    const std::string lockpath = c.linkname ? lockfile(link) : lockfile(p.path);
    std::optional<LockFile> file;
    if (c.claim == Claim::lockfile)
        file.emplace(lockpath, content);

    const bool kernelrefuses = refusedbykernel(p, c.claim);
    const std::string refusal = kernelrefuses ? "***UNABLE TO OPEN PORT: " + errtext(EBUSY) + "\n"
                                              : inuse + shownby(c.claim, lockpath, named) + "\n";

    EXPECT_TRUE(refusedorused(runser({arg}), p, before, c.refused ? refusal : ""));
    if (file) {
        EXPECT_EQ(slurp(file->path), content) << "the lock file was changed or removed";
    }

    // The override: the port is used all the same (where the kernel lets
    // ser open it).
    EXPECT_TRUE(refusedorused(runser({"--force", arg}), p, before, kernelrefuses ? refusal : ""));
    if (file) {
        EXPECT_EQ(slurp(file->path), content);
    }
}

INSTANTIATE_TEST_SUITE_P(Conventions, Claimed, ::testing::ValuesIn(claimcases), CaseName());

// A console of another name, however alike, is not the port's: the
// names are compared whole.
TEST(Console, IsOnlyTheOneListed)
{
    Pty p;
    const std::string own = p.path.substr(5);
    Consoles consoles(own + "0 " + own.substr(0, own.size() - 1) + " " + own.substr(1));
    if (!consoles.why.empty())
        GTEST_SKIP() << consoles.why;
    const Outcome r = runser({p.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(drain(p.master), "\r");
}

// ser stopped in its half-second wait (stoppedinwait) still holds its
// claim, and a program started meanwhile meets it.
TEST(OwnClaim, IsHeldFromTheOpenToTheClose)
{
    Pty p;
    Background ser(target({SER_BINARY, p.path}));
    ASSERT_TRUE(stoppedinwait(ser, p));
    EXPECT_TRUE(flocked(p.path)) << "ser does not hold its lock during the wait";
    EXPECT_FALSE(ser.done());
    const Outcome r = ser.end();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(flocked(p.path)) << "ser's lock outlived its run";
}

TEST(OwnClaim, ASecondSerAtTheSameTimeIsRefused)
{
    Pty p;
    Background first(target({SER_BINARY, p.path}));
    ASSERT_TRUE(stoppedinwait(first, p));
    const Outcome second = runser({p.path});
    const bool overlapped = !first.done();
    const Outcome r = first.end();
    ASSERT_TRUE(overlapped) << "the first run ended before the second";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, inuse + shownby(Claim::flock) + "\n");
    EXPECT_EQ(drain(p.master), "\r") << "not one carriage return in all";
}

// ---------------------------------------------------------------- peers

// A terminal program in a live session on a port at 115200 8N1, with a
// terminal of its own (whose far side the test reads and types on), a
// home and a screen directory of its own. Ended at the end, and its lock
// file with it should it leave one.
struct Peer {
    Pty term;
    TempDir home;
    Child child;
    std::string port, session;

    Peer(const std::vector<std::string> &argv, const std::string &path)
        : port(path), session("ser-test-" + std::to_string(getpid()))
    {
        const std::string screendir = home.path + "/screen";
        mkdir(screendir.c_str(), 0700);
        std::vector<std::string> words;
        for (const std::string &w : argv)
            words.push_back(w == "PORT" ? port : w == "SESSION" ? session : w);
        const std::vector<char *> args = execargs(words);
        const std::vector<std::string> envwords{"PATH=/usr/bin:/bin", "TERM=vt100",
                                                "HOME=" + home.path, "SCREENDIR=" + screendir,
                                                "LC_ALL=C"};
        const std::vector<char *> env = execargs(envwords);
        child.pid = fork();
        if (child.pid == 0) {
            setsid();
            ioctl(term.slave, TIOCSCTTY, 0);
            dup2(term.slave, 0);
            dup2(term.slave, 1);
            dup2(term.slave, 2);
            execchild(args, env.data());
        }
        pidof = child.pid;
    }
    ~Peer()
    {
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            child.wait(3);
        }
        // A lock file left by a killed program names a process that is
        // gone; only this session's own is removed.
        const std::string file = lockfile(port);
        if (slurp(file).find(std::to_string(pidof)) != std::string::npos && pidof > 0)
            unlink(file.c_str());
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    pid_t pidof = -1;

    // Whether it ended by now, and with what wait status.
    bool ended(int &status)
    {
        if (child.pid <= 0 || waitpid(child.pid, &status, WNOHANG) != child.pid)
            return false;
        child.pid = -1;
        return true;
    }
};

struct PeerCase {
    const char *name;
    const char *program;
    std::vector<std::string> argv; // PORT for the port, SESSION for a name of its own
    Claim claim;
};

const PeerCase peercases[] = {
    {"picocom", "picocom", {"picocom", "-b", "115200", "PORT"}, Claim::flock},
    {"tio", "tio", {"tio", "-b", "115200", "PORT"}, Claim::flock},
    {"minicom", "minicom", {"minicom", "-b", "115200", "-D", "PORT"}, Claim::lockfile},
    {"screen",
     "screen",
     {"screen", "-D", "-m", "-S", "SESSION", "PORT", "115200"},
     Claim::exclusive},
};

// Those that refuse a port another program holds the advisory lock of.
// (minicom looks for lock files alone and screen for nothing; ser makes
// no lock file, so they cannot see its claim.)
const PeerCase lockingpeers[] = {peercases[0], peercases[1]};

// Waits until the peer has the port at 115200 and its claim shows, then
// until its own terminal and the line are quiet (minicom sends a modem's
// initialisation).
bool insession(Peer &peer, const Pty &p, Claim claim)
{
    const double end = now() + 15;
    for (; now() < end; usleep(10000)) {
        int status = 0;
        if (peer.ended(status))
            return false;
        const termios t = p.attrs();
        if (cfgetospeed(&t) != B115200)
            continue;
        const bool shown = claim == Claim::flock       ? flocked(p.path)
                           : claim == Claim::exclusive ? exclusive(p.slave)
                                                       : !slurp(lockfile(p.path)).empty();
        if (shown)
            break;
    }
    drain(peer.term.master, 0.5, 5);
    drain(p.master, 0.3, 5);
    return now() < end;
}

// Whether the peer shows text that the device sent, within 20 s; seen
// gets what its terminal showed.
bool peershows(Peer &peer, const PeerCase &c, const std::string &text, std::string &seen)
{
    // A deadline against a hang only, counted in the loop's own waits (at
    // least 0.1 s each, 20 s in all) rather than read off a clock that a
    // build's faked time may move: on a loaded machine a terminal program
    // may take seconds to show what came.
    seen.clear();
    for (int tries = 0; tries < 200; ++tries) {
        if (c.claim == Claim::exclusive) {
            // screen runs detached: its window's contents, by its hardcopy.
            const std::string copy = peer.home.path + "/hardcopy";
            run({"/usr/bin/env", "SCREENDIR=" + peer.home.path + "/screen", "screen", "-S",
                 peer.session, "-X", "hardcopy", copy});
            seen = slurp(copy);
        } else {
            seen += drain(peer.term.master, 0.1, 0.5);
        }
        if (seen.find(text) != std::string::npos)
            return true;
        usleep(100000);
    }
    return false;
}

// Types text to the peer, as its user would.
void peertypes(Peer &peer, const PeerCase &c, const std::string &text)
{
    if (c.claim == Claim::exclusive)
        run({"/usr/bin/env", "SCREENDIR=" + peer.home.path + "/screen", "screen", "-S",
             peer.session, "-X", "stuff", text});
    else
        EXPECT_EQ(write(peer.term.master, text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
}

class Session : public ::testing::TestWithParam<PeerCase> {};

TEST_P(Session, IsLeftExactlyAsItWas)
{
    const PeerCase &c = GetParam();
    if (!have(c.program))
        GTEST_SKIP() << "needs " << c.program << " (Debian package " << c.program << ")";
    if (const std::string why = privatelocks(); c.claim == Claim::lockfile && !why.empty())
        GTEST_SKIP() << why;
    Pty p;
    if (c.claim == Claim::exclusive && !exclusiveknown(p.slave))
        GTEST_SKIP() << "TIOCGEXCL does not reach the kernel here (user-mode emulation)";
    p.makeraw();
    Peer peer(c.argv, p.path);
    ASSERT_TRUE(insession(peer, p, c.claim)) << c.program << " did not take the port at 115200";
    const termios before = p.attrs();

    const Outcome r = runser({p.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusedbykernel(p, c.claim)
                         ? "***UNABLE TO OPEN PORT: " + errtext(EBUSY) + "\n"
                         : inuse + shownby(c.claim, lockfile(p.path), peer.pidof) + "\n");
    EXPECT_EQ(drain(p.master, 0.3), "") << "bytes reached the other program's line";
    EXPECT_TRUE(sameattrs(before, p.attrs())) << "the other program's settings were changed";

    // The session goes on both ways.
    ASSERT_EQ(write(p.master, "pong", 4), 4);
    std::string seen;
    EXPECT_TRUE(peershows(peer, c, "pong", seen))
        << c.program << " no longer shows what arrives; its terminal showed: " << seen;
    peertypes(peer, c, "k");
    EXPECT_TRUE(waitreadable(p.master, 1, 20));
    EXPECT_EQ(drain(p.master, 0.2), "k") << c.program << " no longer sends what is typed";
    int status = 0;
    EXPECT_FALSE(peer.ended(status)) << c.program << " ended";
}

INSTANTIATE_TEST_SUITE_P(Peers, Session, ::testing::ValuesIn(peercases), CaseName());

// A terminal program that honours the lock, started while ser waits after
// its write, refuses the port instead of setting its own speed under ser.
class LateStart : public ::testing::TestWithParam<PeerCase> {};

TEST_P(LateStart, DuringTheWaitRefusesThePort)
{
    const PeerCase &c = GetParam();
    if (!have(c.program))
        GTEST_SKIP() << "needs " << c.program << " (Debian package " << c.program << ")";
    Pty p;
    Background ser(target({SER_BINARY, p.path}));
    ASSERT_TRUE(stoppedinwait(ser, p));
    Peer peer(c.argv, p.path);
    int status = 0;
    const double end = now() + 5;
    while (!peer.ended(status) && now() < end)
        usleep(2000);
    const bool duringwait = !ser.done();
    const Outcome r = ser.end();
    ASSERT_TRUE(peer.child.pid < 0) << c.program << " took the port";
    EXPECT_TRUE(duringwait) << c.program << " ended only after ser's run";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "wait status " << status;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(p.master), "\r");
    EXPECT_EQ(formatwords(p.attrs()).rfind("9600 8N1", 0), 0u) << formatwords(p.attrs());
}

INSTANTIATE_TEST_SUITE_P(Peers, LateStart, ::testing::ValuesIn(lockingpeers), CaseName());

} // namespace
