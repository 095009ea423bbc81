// SPDX-License-Identifier: MIT
// Lock files in /var/lock, as the programs that use serial ports write
// them and as any user may leave them there (the directory is
// world-writable): ser reads them without blocking, following no link and
// printing nothing it read but a live process's number, counts only the
// claims other programs count, finds them by every name those programs
// give them, and reads them before it touches the port. Every test here
// has a lock directory of its own (privatelocks).

#include "suite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace {

const std::string inuse = "***UNABLE TO OPEN PORT: in use by another program";
const std::string notterminal = "***UNABLE TO OPEN PORT: not a terminal device\n";

std::string claimline(const std::string &path, pid_t pid)
{
    return inuse + " (lock file " + path + ", process " + std::to_string(pid) + ")\n";
}

// text with LIVE and DEAD replaced by those processes' numbers.
std::string filled(std::string text, pid_t live, pid_t dead)
{
    for (const auto &[word, pid] : {std::pair{"LIVE", live}, std::pair{"DEAD", dead}})
        for (size_t at; (at = text.find(word)) != std::string::npos;)
            text.replace(at, 4, std::to_string(pid));
    return text;
}

std::string binary(pid_t pid)
{
    const int32_t value = pid;
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// argv that runs ser as the unprivileged user uid (and group uid), or
// empty when that cannot be done here (not root, no setpriv, or the
// binary out of its reach).
std::vector<std::string> asuser(uid_t uid, const std::vector<std::string> &args)
{
    if (geteuid() != 0 || !have("setpriv"))
        return {};
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                  "--clear-groups"};
    std::vector<std::string> probe = argv;
    probe.insert(probe.end(), {"/usr/bin/test", "-x", SER_BINARY});
    if (run(probe).status != 0)
        return {};
    std::vector<std::string> words{SER_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    for (const std::string &w : target(words))
        argv.push_back(w);
    return argv;
}

std::vector<std::string> asnobody(const std::vector<std::string> &args)
{
    return asuser(65534, args);
}

// Removes what a test made at path when it ends.
struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove_all(path); }
};

// ---------------------------------------------------------------- contents

struct ContentCase {
    const char *name;
    const char *text; // LIVE and DEAD stand for such a process's number
    enum { decimal, binarylive, binarydead, binaryline } form;
    bool refused;
    bool nobody; // ser runs as an unprivileged user, the live process is root's
};

const ContentCase contentcases[] = {
    {"blanks_around_it", "      LIVE\n", ContentCase::decimal, true, false},
    {"program_and_user_after_it", "LIVE minicom root\n", ContentCase::decimal, true, false},
    {"carriage_return_and_line_feed", "LIVE\r\n", ContentCase::decimal, true, false},
    {"no_line_end", "LIVE", ContentCase::decimal, true, false},
    {"padded_past_31_bytes", "                                        LIVE\n", ContentCase::decimal,
     true, false},
    {"binary", "", ContentCase::binarylive, true, false},
    {"another_users_process", "LIVE\n", ContentCase::decimal, true, true},
    {"binary_of_a_dead_process", "", ContentCase::binarydead, false, false},
    {"binary_that_reads_as_a_line", "", ContentCase::binaryline, false, false},
    {"dead_with_program_and_user", "DEAD minicom root\n", ContentCase::decimal, false, false},
    {"dead_with_carriage_return", "DEAD\r\n", ContentCase::decimal, false, false},
    {"dead_padded_past_31_bytes", "                                        DEAD\n",
     ContentCase::decimal, false, false},
    {"past_32_bits", "4294967297\n", ContentCase::decimal, false, false}, // 1 if it wrapped
    {"past_64_bits", "18446744073709551617\n", ContentCase::decimal, false, false},
    {"zero", "0\n", ContentCase::decimal, false, false},
    {"negative", "-1\n", ContentCase::decimal, false, false},
    {"digits_then_letters", "LIVEx\n", ContentCase::decimal, false, false},
    {"words", "minicom root\n", ContentCase::decimal, false, false},
    {"empty", "", ContentCase::decimal, false, false},
};

class LockContents : public ::testing::TestWithParam<ContentCase> {};

TEST_P(LockContents, CountOnlyALiveProcess)
{
    const ContentCase &c = GetParam();
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    Pty p;
    p.setattrs(awayfromformat(p.attrs()));
    const termios before = p.attrs();
    const Sleeper live;
    const pid_t dead = deadpid();
    const std::string content = c.form == ContentCase::binarylive   ? binary(live.pid())
                                : c.form == ContentCase::binarydead ? binary(dead)
                                : c.form == ContentCase::binaryline
                                    // "1", a line feed, then a number no
                                    // process can have, either byte order
                                    ? std::string("1\n\x7f\0", 4)
                                    : filled(c.text, live.pid(), dead);
    const LockFile file(lockfile(p.path), content);

    Outcome r;
    if (c.nobody) {
        const std::vector<std::string> argv = asnobody({p.path});
        if (argv.empty())
            GTEST_SKIP() << "needs root and setpriv to run ser as another user";
        ASSERT_EQ(fchmod(p.slave, 0666), 0);
        r = run(argv);
    } else {
        r = runser({p.path});
    }
    EXPECT_FALSE(r.timedout);
    EXPECT_TRUE(refusedorused(r, p, before, c.refused ? claimline(file.path, live.pid()) : ""));
    EXPECT_EQ(slurp(file.path), content) << "the lock file was changed or removed";
}

INSTANTIATE_TEST_SUITE_P(Conventions, LockContents, ::testing::ValuesIn(contentcases), CaseName());

// A program writes its number into the lock file a moment after making
// it: ser reads an empty one again after a short wait, during which the
// preloaded stub writes the number.
TEST(LockFiles, OneBeingWrittenIsReadAgain)
{
#ifdef SER_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime must be the first library loaded";
#endif
    if (emulated() || !dynamic(SER_BINARY))
        GTEST_SKIP() << "needs a natively run, dynamically linked ser for the preload";
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    Pty p;
    const Sleeper live;
    const LockFile file(lockfile(p.path), "");
    TempDir dir;
    const std::string marker = dir.path + "/marker";
    const Outcome r = run({"env", std::string("LD_PRELOAD=") + SER_LOCKWRITER,
                           "SER_LOCK_FILE=" + file.path, "SER_LOCK_TEXT=" + lockcontent(live.pid()),
                           "SER_LOCK_MARKER=" + marker, SER_BINARY, p.path});
    EXPECT_EQ(slurp(marker), "written\n") << "the stub did not write the file while ser waited";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, claimline(file.path, live.pid()));
    EXPECT_EQ(drain(p.master), "");
}

// ---------------------------------------------------------------- kinds

// Anything but a regular file in the lock directory is no lock: a FIFO or
// a link to one must not hang ser (nor release a writer waiting on it), a
// link must not be followed to what it names.
struct KindCase {
    const char *name;
    enum { directory, fifo, linktofifo, linktoptmx, linktotty, linktosecret } kind;
};

const KindCase kindcases[] = {
    {"directory", KindCase::directory},       {"fifo", KindCase::fifo},
    {"link_to_a_fifo", KindCase::linktofifo}, {"link_to_ptmx", KindCase::linktoptmx},
    {"link_to_tty", KindCase::linktotty},     {"link_to_a_root_only_file", KindCase::linktosecret},
};

class LockKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(LockKinds, AreNoLockAndNeverBlock)
{
    const KindCase &c = GetParam();
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    Pty p;
    TempDir dir;
    const Sleeper live;
    const std::string path = lockfile(p.path);
    const Removed removed{path};
    const std::string fifo = c.kind == KindCase::fifo ? path : dir.path + "/fifo";
    const std::string secret = dir.path + "/secret";
    switch (c.kind) {
    case KindCase::directory: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
    case KindCase::fifo: ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0); break;
    case KindCase::linktofifo:
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(symlink(fifo.c_str(), path.c_str()), 0);
        break;
    case KindCase::linktoptmx: ASSERT_EQ(symlink("/dev/ptmx", path.c_str()), 0); break;
    case KindCase::linktotty: ASSERT_EQ(symlink("/dev/tty", path.c_str()), 0); break;
    case KindCase::linktosecret: {
        const Fd f(open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const std::string number = lockcontent(live.pid());
        ASSERT_EQ(write(f.fd, number.data(), number.size()), static_cast<ssize_t>(number.size()));
        ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
        break;
    }
    }
    // A program waiting to write into the FIFO, which any open for reading
    // would release.
    Child writer;
    if (c.kind == KindCase::fifo || c.kind == KindCase::linktofifo) {
        writer.pid = fork();
        if (writer.pid == 0)
            _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    }

    RunOptions opt;
    opt.limit = 10;
    const Outcome r = runser({p.path}, opt);
    EXPECT_FALSE(r.timedout) << "ser blocked on the lock file";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(drain(p.master), "\r");
    if (writer.pid > 0) {
        int st = 0;
        EXPECT_EQ(waitpid(writer.pid, &st, WNOHANG), 0) << "the FIFO's writer was released";
    }
}

INSTANTIATE_TEST_SUITE_P(Conventions, LockKinds, ::testing::ValuesIn(kindcases), CaseName());

// ---------------------------------------------------------------- owners

// A process that lives, doing nothing, with the real and effective user
// ids given (the saved one the effective), until it goes out of scope.
// Made only once it has those ids: until then ser would see root's
// process. ready says whether it was.
struct UserSleeper {
    Child child;
    bool ready = false;
    UserSleeper(uid_t real, uid_t effective)
    {
        int done[2];
        if (pipe2(done, O_CLOEXEC) != 0)
            return;
        child.pid = fork();
        if (child.pid == 0) {
            if (setresuid(real, effective, effective) != 0 || write(done[1], "y", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(done[1]);
        char c = 0;
        ready = child.pid > 0 && waitreadable(done[0], 1, 10) && read(done[0], &c, 1) == 1;
        close(done[0]);
    }
    pid_t pid() const { return child.pid; }
};

// A lock file counts when whoever could have made it for the process it
// names owns it: root, or one of the process's own user ids. Anybody else
// may write any number into a file of their own; a file of root's that
// ser's user may not read is still root's claim.
struct OwnerCase {
    const char *name;
    uid_t owner;           // the lock file's
    mode_t mode;           // and its permissions
    uid_t real, effective; // the process it names
    uid_t runas;           // ser's user
    bool refused;
};

const OwnerCase ownercases[] = {
    {"roots_file_for_another_users_process", 0, 0644, 1001, 1001, 0, true},
    {"a_users_file_for_roots_process", 1000, 0644, 0, 0, 0, false},
    {"a_users_file_for_another_users_process", 1000, 0644, 1001, 1001, 0, false},
    {"a_users_file_for_their_own_process", 1000, 0644, 1000, 1000, 0, true},
    {"the_real_ids_file", 1000, 0644, 1000, 1001, 0, true},
    {"the_effective_ids_file", 1001, 0644, 1000, 1001, 0, true},
    {"neither_ids_file", 1002, 0644, 1000, 1001, 0, false},
    {"an_owner_shown_as_the_overflow_id", 65534, 0644, 0, 0, 0, true},
    {"sers_users_file_for_their_own_process", 1000, 0644, 1000, 1000, 1000, true},
    {"an_unreadable_file_of_roots", 0, 0600, 0, 0, 1000, true},
    {"an_unreadable_file_of_another_users", 1001, 0600, 1001, 1001, 1000, false},
};

// Whether this process can give files to other users, as the owners'
// cases do (uids 1000 to 1002): root, but not the root of a user
// namespace that maps no other user.
bool otherusers()
{
    if (geteuid() != 0)
        return false;
    TempDir dir;
    const std::string file = dir.path + "/owned";
    const Fd f(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return f.fd >= 0 && fchown(f.fd, 1002, 1002) == 0;
}

class LockOwners : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(LockOwners, ClaimOnlyForWhoeverCouldHaveMadeTheFile)
{
    const OwnerCase &c = GetParam();
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    if (!otherusers())
        GTEST_SKIP() << "needs root to make other users' files and processes (root of a user "
                        "namespace of one user cannot)";
    Pty p;
    ASSERT_EQ(fchmod(p.slave, 0666), 0);
    const termios before = p.attrs();
    const UserSleeper live(c.real, c.effective);
    ASSERT_TRUE(live.ready) << "no process of user ids " << c.real << ", " << c.effective;
    const LockFile file(lockfile(p.path), lockcontent(live.pid()));
    ASSERT_EQ(chown(file.path.c_str(), c.owner, c.owner), 0) << strerror(errno);
    ASSERT_EQ(chmod(file.path.c_str(), c.mode), 0);
    const std::vector<std::string> argv =
        c.runas == 0 ? target({SER_BINARY, p.path}) : asuser(c.runas, {p.path});
    if (argv.empty())
        GTEST_SKIP() << "needs setpriv, and ser in reach of user " << c.runas;
    const Outcome r = run(argv);
    EXPECT_FALSE(r.timedout);
    const std::string pid = c.mode == 0600 ? "not known" : std::to_string(live.pid());
    const std::string claim = inuse + " (lock file " + file.path + ", process " + pid + ")\n";
    EXPECT_TRUE(refusedorused(r, p, before, c.refused ? claim : ""))
        << (c.refused ? "" : "a claim of a file whoever owns it could not have made");
}

INSTANTIATE_TEST_SUITE_P(Conventions, LockOwners, ::testing::ValuesIn(ownercases), CaseName());

// A lock file flipped between a regular file and a FIFO in the lock
// directory while ser reads it: the FIFO is never opened, so a program
// waiting to write into it goes on waiting. The port is locked by the
// test, so that each run that passes the lock files ends at once.
TEST(LockFiles, AFlippedLockFileNeverOpensAFifo)
{
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    Pty p;
    const Fd held(open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(flock(held.fd, LOCK_EX | LOCK_NB), 0);
    const Sleeper live;
    const std::string path = lockfile(p.path);
    const std::string fifo = "/var/lock/.fifo", regular = "/var/lock/.file",
                      next = "/var/lock/.next";
    const Removed removed[] = {{path}, {fifo}, {regular}, {next}};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    {
        const Fd f(open(regular.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        const std::string number = lockcontent(live.pid());
        ASSERT_EQ(write(f.fd, number.data(), number.size()), static_cast<ssize_t>(number.size()));
    }
    ASSERT_EQ(link(regular.c_str(), path.c_str()), 0);
    Child writer(fork());
    if (writer.pid == 0)
        _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);

    std::atomic<bool> stop{false};
    Threads flipper;
    flipper.all.emplace_back([&] {
        for (bool tofile = false; !stop; tofile = !tofile) {
            unlink(next.c_str());
            if (link(tofile ? regular.c_str() : fifo.c_str(), next.c_str()) == 0)
                rename(next.c_str(), path.c_str());
        }
    });
    int claimed = 0, locked = 0, released = 0;
    for (int i = 0; i < 300 && released == 0; ++i) {
        const Outcome r = runser({p.path});
        claimed += r.err.find("(lock file") != std::string::npos;
        locked += r.err.find("(the device is locked)") != std::string::npos;
        int st = 0;
        released += waitpid(writer.pid, &st, WNOHANG) == writer.pid;
    }
    stop = true;
    flipper.joinall();
    if (released)
        writer.pid = -1;
    EXPECT_EQ(released, 0) << "the FIFO's writer was released";
    EXPECT_GT(claimed, 0) << "no run found the regular file";
    EXPECT_GT(locked, 0) << "no run found the FIFO";
    EXPECT_EQ(drain(p.master, 0.1), "");
}

// ---------------------------------------------------------------- names

// udev's record of the devices, of this process's own: an overlay on
// the deepest directory there is on the way to /run/udev/data, so that
// all it holds stays in sight (the mounts below it are moved aside and
// back), with the rest of the way made in it. "" when it is made, else
// why not. In the namespace of privatelocks, which makes it first.
std::string mountprivateudev()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path top = "/run/udev/data";
    while (top != "/run" && !fs::is_directory(top, ec))
        top = top.parent_path();
    if (!fs::is_directory(top, ec))
        return "needs /run for a record of udev's of its own";
    // The mounts below top, the outermost first.
    std::vector<std::string> below;
    for (const std::string &line : lines(slurp("/proc/self/mountinfo"))) {
        std::vector<std::string> fields;
        for (size_t at = 0, next; fields.size() < 5 && at != std::string::npos; at = next) {
            next = line.find(' ', at + 1);
            fields.push_back(line.substr(at + (at > 0), next - at - (at > 0)));
        }
        const std::string &point = fields.size() == 5 ? fields[4] : "";
        const bool inside = !below.empty() && point.rfind(below.back() + "/", 0) == 0;
        if (point.rfind(top.string() + "/", 0) == 0 && !inside)
            below.push_back(point);
    }
    char hold[] = "/tmp/ser-udev.XXXXXX";
    if (!mkdtemp(hold))
        return std::string("cannot make a directory: ") + strerror(errno);
    const std::string h = hold;
    std::string why;
    if (mount("tmpfs", hold, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
        why = std::string("cannot mount a tmpfs: ") + strerror(errno);
        rmdir(hold);
        return why;
    }
    fs::create_directories(h + "/up", ec);
    fs::create_directories(h + "/work", ec);
    for (size_t i = 0; i < below.size() && why.empty(); ++i) {
        const std::string aside = h + "/" + std::to_string(i);
        fs::create_directories(aside, ec);
        if (mount(below[i].c_str(), aside.c_str(), nullptr, MS_MOVE, nullptr) != 0)
            why = "cannot move the mount at " + below[i] + " aside: " + strerror(errno);
    }
    const std::string options =
        "lowerdir=" + top.string() + ",upperdir=" + h + "/up,workdir=" + h + "/work";
    if (why.empty() && mount("overlay", top.c_str(), "overlay", 0, options.c_str()) != 0)
        why = "cannot mount an overlay on " + top.string() + ": " + strerror(errno);
    // Back in the other order, so that mounts stacked on one point stack
    // as they did (each move took the top one).
    for (size_t i = below.size(); i-- > 0;) {
        const std::string aside = h + "/" + std::to_string(i);
        if (mount(aside.c_str(), below[i].c_str(), nullptr, MS_MOVE, nullptr) != 0 && why.empty())
            why = "cannot move the mount at " + below[i] + " back: " + strerror(errno);
    }
    umount2(hold, MNT_DETACH);
    rmdir(hold);
    if (why.empty() && !fs::create_directories("/run/udev/data", ec) && ec)
        why = "cannot make /run/udev/data: " + ec.message();
    return why;
}

std::string privateudev()
{
    static const std::string why = [] {
        const std::string locks = privatelocks();
        return locks.empty() ? mountprivateudev() : locks;
    }();
    return why;
}

// udev's record of the pseudo-terminal at path with links, as udev
// writes one ("S:" a link, the other lines facts of its own), removed at
// the end.
struct UdevRecord {
    std::string path;
    UdevRecord(const std::string &pty, const std::vector<std::string> &links)
    {
        struct stat st;
        EXPECT_EQ(stat(pty.c_str(), &st), 0) << pty;
        path = "/run/udev/data/c" + std::to_string(major(st.st_rdev)) + ":" +
               std::to_string(minor(st.st_rdev));
        std::string text;
        for (const std::string &link : links)
            text += "S:" + link + "\n";
        text += "L:0\nI:1234567\nE:ID_BUS=usb\nG:systemd\nQ:systemd\nV:1\n";
        const Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        EXPECT_GE(f.fd, 0) << path << ": " << strerror(errno);
        EXPECT_EQ(write(f.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ~UdevRecord() { unlink(path.c_str()); }
    UdevRecord(const UdevRecord &) = delete;
    UdevRecord &operator=(const UdevRecord &) = delete;
};

// The names other programs give a device's lock file: the path below
// /dev/ with "/" as "_" (of the path they were given, which may be one of
// udev's links), or its last component. ser finds each whichever name it
// is given itself, and nothing else: a name that spells another path to
// the device, through "..", is no name of it.
struct NameCase {
    const char *name;
    enum { device, link } given;
    enum { last, kernel, linkname, byid, byidlast, other, spelled, tangle } file;
    bool refused;
};

const NameCase namecases[] = {
    {"last_component_of_the_device", NameCase::device, NameCase::last, true},
    {"last_component_given_a_link", NameCase::link, NameCase::last, true},
    {"the_links_own_name", NameCase::link, NameCase::linkname, true},
    {"kernel_name_given_a_link", NameCase::link, NameCase::kernel, true},
    {"by_id_name_given_the_kernel_name", NameCase::device, NameCase::byid, true},
    {"by_id_last_component_given_the_kernel_name", NameCase::device, NameCase::byidlast, true},
    {"by_id_name_given_a_link", NameCase::link, NameCase::byid, true},
    {"another_device", NameCase::device, NameCase::other, false},
    {"a_path_to_it_through_dot_dot", NameCase::device, NameCase::spelled, false},
    {"a_name_of_many_underscores", NameCase::device, NameCase::tangle, false},
};

class LockNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(LockNames, AreTheDevicesOwn)
{
    const NameCase &c = GetParam();
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    const bool udev = c.file == NameCase::byid || c.file == NameCase::byidlast;
    if (const std::string why = udev ? privateudev() : ""; !why.empty())
        GTEST_SKIP() << why;
    Pty p, other;
    TempDir dir;
    const Sleeper live;
    const std::string byid = "serial/by-id/usb-Ser_Test_" + std::to_string(getpid()) + "-if00";
    std::optional<UdevRecord> record;
    if (udev)
        record.emplace(p.path, std::vector<std::string>{byid, "serial/by-path/pci-0:1.0-port0"});
    const std::string link = dir.path + "/board";
    ASSERT_EQ(symlink(p.path.c_str(), link.c_str()), 0);
    // A name that reads as a path to the device: through /dev/pts/../..
    // to the link.
    std::string spelled = "pts_.._.." + link;
    std::replace(spelled.begin(), spelled.end(), '/', '_');
    std::string tangle = "pts";
    for (int i = 0; i < 60; ++i)
        tangle += "_a";

    const std::string kernel = lockfile(p.path).substr(15);
    const std::string name = c.file == NameCase::last       ? p.path.substr(p.path.rfind('/') + 1)
                             : c.file == NameCase::kernel   ? kernel
                             : c.file == NameCase::linkname ? "board"
                             : c.file == NameCase::byid     ? lockfile("/dev/" + byid).substr(15)
                             : c.file == NameCase::byidlast ? byid.substr(byid.rfind('/') + 1)
                             : c.file == NameCase::other    ? lockfile(other.path).substr(15)
                             : c.file == NameCase::spelled  ? spelled
                                                            : tangle;
    const LockFile file("/var/lock/LCK.." + name, lockcontent(live.pid()));
    RunOptions opt;
    opt.limit = 10;
    const termios before = p.attrs();
    const Outcome r = runser({c.given == NameCase::device ? p.path : link}, opt);
    EXPECT_FALSE(r.timedout);
    EXPECT_TRUE(refusedorused(r, p, before, c.refused ? claimline(file.path, live.pid()) : ""));
}

INSTANTIATE_TEST_SUITE_P(Conventions, LockNames, ::testing::ValuesIn(namecases), CaseName());

// The paths of a traced run's calls that name one.
std::vector<std::string> pathsof(const std::string &trace)
{
    std::vector<std::string> paths;
    for (const Call &c : tracecalls(trace))
        if (!c.path.empty())
            paths.push_back(c.path);
    return paths;
}

// A crafted name is only ever compared: nothing it spells is looked up,
// whether it leads through "..", through /dev/shm, which any user may
// write, or nowhere.
TEST(LockFiles, NamesAreComparedNeverLookedUp)
{
    if (!traceable())
        GTEST_SKIP() << "needs strace on a native build";
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    Pty p;
    TempDir dir;
    const Sleeper live;
    const std::string link = dir.path + "/board";
    ASSERT_EQ(symlink(p.path.c_str(), link.c_str()), 0);
    std::string through = "pts_.._.." + link;
    std::replace(through.begin(), through.end(), '/', '_');
    std::vector<std::unique_ptr<LockFile>> files;
    for (const std::string &name : {through, std::string("shm_x_y"), std::string("pts_") + "a_a_a",
                                    std::string("serial_by-id_x")})
        files.push_back(
            std::make_unique<LockFile>("/var/lock/LCK.." + name, lockcontent(live.pid())));
    const std::string trace = dir.path + "/trace";
    const Outcome r = run(straced(trace, {"-e", "trace=%file"}, {SER_BINARY, p.path}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(drain(p.master), "\r");
    for (const std::string &path : pathsof(slurp(trace))) {
        EXPECT_EQ(path.find(dir.path), std::string::npos) << "looked up: " << path;
        EXPECT_NE(path.rfind("/dev/shm", 0), 0U) << "looked up: " << path;
        EXPECT_EQ(path.find("LCK.."), std::string::npos) << "read: " << path;
    }
}

// ---------------------------------------------------------------- order

// The opens of a traced run: each call that opened a path.
std::vector<Call> opens(const std::string &trace)
{
    std::vector<Call> all;
    for (const Call &c : tracecalls(trace))
        if (c.name == "open" || c.name == "openat" || c.name == "openat2")
            all.push_back(c);
    return all;
}

// The lock files are read before the port is opened, so that a refusal
// shown by one leaves the port untouched (the open raises the modem
// lines); the port is then opened from the very look-up of its path; and
// with --force no lock file is read at all.
TEST(LockFiles, AreReadBeforeThePortIsOpened)
{
    if (!traceable())
        GTEST_SKIP() << "needs strace on a native build";
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    Pty p;
    TempDir dir;
    const Sleeper live;
    const std::string trace = dir.path + "/trace";
    const std::vector<std::string> options{"-e", "trace=open,openat,?openat2"};

    {
        const LockFile file(lockfile(p.path), lockcontent(live.pid()));
        const Outcome r = run(straced(trace, options, {SER_BINARY, p.path}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, claimline(file.path, live.pid()));
        for (const Call &c : opens(slurp(trace)))
            EXPECT_EQ(c.line.find("O_RDWR"), std::string::npos)
                << "opened before refusing: " << c.line;

        const Outcome forced = run(straced(trace, options, {SER_BINARY, "--force", p.path}));
        EXPECT_EQ(forced.status, 0);
        EXPECT_EQ(drain(p.master), "\r");
        for (const Call &c : opens(slurp(trace)))
            EXPECT_EQ(c.path.find("/var/lock"), std::string::npos)
                << "read with --force: " << c.line;
    }

    const Outcome r = run(straced(trace, options, {SER_BINARY, p.path}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(p.master), "\r");
    const std::vector<Call> calls = opens(slurp(trace));
    long node = -1;
    bool fromnode = false;
    for (const Call &c : calls) {
        if (c.path == p.path) {
            EXPECT_NE(c.line.find("O_PATH"), std::string::npos)
                << "the path itself opened: " << c.line;
            node = c.result;
        } else if (node >= 0 && c.path == "/proc/self/fd/" + std::to_string(node)) {
            EXPECT_NE(c.line.find("O_RDWR"), std::string::npos) << c.line;
            fromnode = true;
        }
    }
    EXPECT_TRUE(fromnode) << "the port was not opened from the look-up of its path:\n"
                          << slurp(trace);
}

// A link flipped between the port and a FIFO while ser runs: the FIFO is
// never opened, so a program waiting to write into it goes on waiting.
// The port is locked by the test, so that each run that finds it ends at
// once.
TEST(LockFiles, AFlippedLinkNeverOpensAFifo)
{
    Pty p;
    const Fd held(open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(flock(held.fd, LOCK_EX | LOCK_NB), 0);
    TempDir dir;
    const std::string fifo = dir.path + "/fifo", link = dir.path + "/port";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(p.path.c_str(), link.c_str()), 0);
    Child writer(fork());
    if (writer.pid == 0)
        _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);

    std::atomic<bool> stop{false};
    Threads flipper;
    flipper.all.emplace_back([&] {
        const std::string next = dir.path + "/next";
        for (bool toport = false; !stop; toport = !toport) {
            unlink(next.c_str());
            if (symlink(toport ? p.path.c_str() : fifo.c_str(), next.c_str()) == 0)
                rename(next.c_str(), link.c_str());
        }
    });
    int port = 0, notport = 0, released = 0;
    for (int i = 0; i < 300 && released == 0; ++i) {
        const Outcome r = runser({link});
        port += r.err.find("in use") != std::string::npos;
        notport += r.err == notterminal;
        int st = 0;
        released += waitpid(writer.pid, &st, WNOHANG) == writer.pid;
    }
    stop = true;
    flipper.joinall();
    if (released)
        writer.pid = -1;
    EXPECT_EQ(released, 0) << "the FIFO's writer was released";
    EXPECT_GT(port, 0) << "no run found the port";
    EXPECT_GT(notport, 0) << "no run found the FIFO";
}

// argv that runs argv where there is no /proc: in a mount namespace of
// its own with an empty, read-only tmpfs over it (the noproc launcher).
// Empty when that cannot be done here.
std::vector<std::string> withoutproc(const std::vector<std::string> &argv)
{
    // The launcher is a program of the build machine, which an emulated
    // ser's emulator would have to find in /proc.
    static const bool can = !emulated() && run({SER_NOPROC, "/bin/true"}).status == 0;
    if (!can)
        return {};
    std::vector<std::string> all{SER_NOPROC};
    for (const std::string &w : target(argv))
        all.push_back(w);
    return all;
}

// Without /proc the look-up cannot be opened: ser opens the device by
// its own name below /dev, and only when that is the device looked at.
// A link flipped between a free port, one that a lock file claims and a
// FIFO: the claimed port never gets the carriage return and the FIFO is
// never opened. The free port is locked by the test, so that each run
// that reaches it ends at once.
TEST(LockFiles, WithoutProcOnlyTheNodeCheckedIsOpened)
{
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
#ifdef SER_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime reads its options and leaks through /proc";
#endif
    if (withoutproc({"true"}).empty())
        GTEST_SKIP()
            << "needs a mount namespace of its own to hide /proc (root, or user namespaces)";
    Pty free, claimed;
    const Fd held(open(free.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(flock(held.fd, LOCK_EX | LOCK_NB), 0);
    const Sleeper live;
    const LockFile file(lockfile(claimed.path), lockcontent(live.pid()));
    TempDir dir;
    const std::string fifo = dir.path + "/fifo", link = dir.path + "/port";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(free.path.c_str(), link.c_str()), 0);
    Child writer(fork());
    if (writer.pid == 0)
        _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);

    // Without /proc the link's own name and the device's are both known.
    {
        const std::string named = dir.path + "/" + claimed.path.substr(claimed.path.rfind('/') + 1);
        ASSERT_EQ(symlink(claimed.path.c_str(), named.c_str()), 0);
        const LockFile last("/var/lock/LCK.." + named.substr(named.rfind('/') + 1),
                            lockcontent(live.pid()));
        const Outcome r = run(withoutproc({SER_BINARY, named}));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("(lock file "), std::string::npos) << r.err;
        Pty plain;
        const Outcome ok = run(withoutproc({SER_BINARY, plain.path}));
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(drain(plain.master), "\r");
    }

    std::atomic<bool> stop{false};
    Threads flipper;
    flipper.all.emplace_back([&] {
        const std::string next = dir.path + "/next";
        const std::string *targets[] = {&free.path, &claimed.path, &fifo};
        for (unsigned i = 0; !stop; ++i) {
            unlink(next.c_str());
            if (symlink(targets[i % 3]->c_str(), next.c_str()) == 0)
                rename(next.c_str(), link.c_str());
        }
    });
    int locked = 0, refused = 0, released = 0;
    for (int i = 0; i < 300 && released == 0; ++i) {
        const Outcome r = run(withoutproc({SER_BINARY, link}));
        locked += r.err.find("(the device is locked)") != std::string::npos;
        refused += r.err.find("(lock file ") != std::string::npos;
        int st = 0;
        released += waitpid(writer.pid, &st, WNOHANG) == writer.pid;
    }
    stop = true;
    flipper.joinall();
    if (released)
        writer.pid = -1;
    EXPECT_EQ(drain(claimed.master, 0.1), "") << "the claimed port got the carriage return";
    EXPECT_EQ(released, 0) << "the FIFO's writer was released";
    EXPECT_GT(locked, 0) << "no run reached the free port";
    EXPECT_GT(refused, 0) << "no run found the claimed port";
}

// Other names of a terminal would pass the claims of the one they stand
// for; a pseudo-terminal's master side makes a new terminal nobody reads.
// Neither is opened.
struct AliasCase {
    const char *name;
    const char *path;
    const char *line;
};

const AliasCase aliascases[] = {
    {"controlling_terminal", "/dev/tty",
     "***UNABLE TO OPEN PORT: another name for a terminal; name the terminal itself\n"},
    {"master_side", "/dev/ptmx", "***UNABLE TO OPEN PORT: not a terminal device\n"},
    {"master_side_of_devpts", "/dev/pts/ptmx", "***UNABLE TO OPEN PORT: not a terminal device\n"},
};

class Aliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(Aliases, AreRefusedUnopened)
{
    const AliasCase &c = GetParam();
    TempDir dir;
    const std::string link = dir.path + "/link";
    ASSERT_EQ(symlink(c.path, link.c_str()), 0);
    for (const std::string &arg : {std::string(c.path), link}) {
        const Outcome r = runser({arg});
        EXPECT_EQ(r.status, 1) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.err, c.line) << arg;
    }
    if (!traceable())
        return;
    const std::string trace = dir.path + "/trace";
    run(straced(trace, {"-e", "trace=open,openat,?openat2"}, {SER_BINARY, c.path}));
    for (const Call &call : opens(slurp(trace)))
        EXPECT_EQ(call.line.find("O_RDWR"), std::string::npos) << call.line;
}

INSTANTIATE_TEST_SUITE_P(Terminals, Aliases, ::testing::ValuesIn(aliascases), CaseName());

// ---------------------------------------------------------------- isolation

// Seven runs of every lock file test of this suite at once, as CI runs
// suites side by side: each passes, and the lock directory they were
// started with sees no file made by any of them. That directory is this
// test's own, so that other programs of the machine that make lock files
// meanwhile do not count; each suite makes its own inside it.
TEST(LockFiles, SuitesSideBySideSeeNothingOfEachOther)
{
    if (emulated())
        GTEST_SKIP() << "runs the suite itself, natively";
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    const std::string self = suitebinary();
    ASSERT_FALSE(self.empty());
    const Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const bool watching =
        watch.fd >= 0 && inotify_add_watch(watch.fd, "/var/lock/.", IN_CREATE | IN_MOVED_TO) >= 0;

    std::vector<Outcome> outcomes(7);
    Threads suites;
    for (Outcome &o : outcomes)
        suites.all.emplace_back([&o, &self] {
            RunOptions opt;
            opt.limit = 240;
            // The flipping tests, hundreds of runs each that race a link
            // or a file, are about no directory and are left out.
            o = run({self,
                     "--gtest_filter=Conventions/Lock*:Conventions/Claimed.*:LockFiles.*-"
                     "LockFiles.SuitesSideBySide*:LockFiles.AFlipped*:LockFiles.WithoutProc*"},
                    opt);
        });
    suites.joinall();
    for (const Outcome &o : outcomes) {
        // A suite's failures, without the lines that would make this
        // test's own output read as skipped.
        std::string failures;
        for (const std::string &line : lines(o.out))
            if (line.find("Failure") != std::string::npos || line.rfind("[  FAILED", 0) == 0 ||
                line.find("Which is") != std::string::npos || line.find("needs") == 0)
                failures += line + "\n";
        EXPECT_EQ(o.status, 0) << failures << o.err;
        EXPECT_EQ(o.out.find("needs a lock directory of its own"), std::string::npos) << failures;
    }
    std::string made;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; watching && (got = read(watch.fd, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const inotify_event *>(events + at);
            if (e->len && strncmp(e->name, "LCK..", 5) == 0)
                made += std::string(e->name) + " ";
            at += static_cast<ssize_t>(sizeof *e + e->len);
        }
    EXPECT_EQ(made, "") << "lock files appeared in the directory the suites were started with";
}

} // namespace
