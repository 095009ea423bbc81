// SPDX-License-Identifier: MIT
// ser pointed at the wrong thing, run with broken streams, and faced with
// a line that fails, hangs up or never drains.

#include <ser/port.h>

#include "suite.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

namespace {

const std::string notterminal = "***UNABLE TO OPEN PORT: not a terminal device\n";

// Whether a strace log shows the descriptor that path was opened on being
// closed again later.
bool closedafteropen(const std::string &trace, const std::string &path)
{
    const std::vector<Call> port = portcalls(trace, path);
    return std::any_of(port.begin(), port.end(), [](const Call &c) { return c.name == "close"; });
}

// Descriptors valgrind found open at exit that the program itself opened:
// not those inherited, nor those a library preloaded into every run opened
// for itself (libfaketime, under a build with the clock faked, keeps its
// shared-memory segment open), which valgrind names in the open's stack.
int ownopenfds(const std::string &log)
{
    std::vector<std::string> preloaded;
    const char *preload = getenv("LD_PRELOAD");
    for (const char *p = preload ? preload : ""; *p;) {
        const size_t len = strcspn(p, " :");
        const std::string lib(p, len);
        if (!lib.empty())
            preloaded.push_back("/" + lib.substr(lib.rfind('/') + 1) + ")");
        p += len + (p[len] ? 1 : 0);
    }
    int own = 0;
    for (size_t at = log.find("Open file descriptor"); at != std::string::npos;) {
        const size_t next = log.find("Open file descriptor", at + 1);
        const std::string record =
            log.substr(at, std::min(next, log.find("HEAP SUMMARY", at)) - at);
        at = next;
        if (record.find("<inherited from parent>") != std::string::npos)
            continue;
        bool theirs = false;
        for (const std::string &lib : preloaded)
            theirs = theirs || record.find(lib) != std::string::npos;
        if (!theirs)
            ++own;
    }
    return own;
}

// The line for a failed open, with the C library's text for err.
std::string openerror(int err)
{
    return "***UNABLE TO OPEN PORT: " + errtext(err) + "\n";
}

// Every wrong path a user may give, with what ser must answer. setup makes
// the thing in dir and returns the argument to pass.
constexpr int notatty = 0;    // opens, but is refused as not a terminal
constexpr int aliasterm = -1; // another name for a terminal, refused unopened

struct BadCase {
    const char *name;
    std::string (*setup)(const std::string &dir);
    int err; // the open's error number, or notatty
};

std::string makefile(const std::string &dir)
{
    std::string path = dir + "/file";
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(write(f, "content\n", 8), 8);
    close(f);
    return path;
}

std::string makefifo(const std::string &dir)
{
    std::string path = dir + "/fifo";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
}

std::string makesocket(const std::string &dir)
{
    std::string path = dir + "/sock";
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(s);
    return path;
}

std::string makedangling(const std::string &dir)
{
    std::string path = dir + "/dangling";
    EXPECT_EQ(symlink((dir + "/nothing").c_str(), path.c_str()), 0);
    return path;
}

std::string makeloop(const std::string &dir)
{
    std::string a = dir + "/loop-a";
    const std::string b = dir + "/loop-b";
    EXPECT_EQ(symlink(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(symlink(a.c_str(), b.c_str()), 0);
    return a;
}

std::string makelong(const std::string &)
{
    return "/" + std::string(PATH_MAX + 10, 'x');
}

const BadCase badcases[] = {
    {"empty_string", [](const std::string &) { return std::string(); }, ENOENT},
    {"missing_path", [](const std::string &d) { return d + "/ttyNONE"; }, ENOENT},
    {"missing_directory", [](const std::string &d) { return d + "/no/such/dir/tty"; }, ENOENT},
    {"directory", [](const std::string &d) { return d; }, notatty},
    {"regular_file", makefile, notatty},
    {"dev_null", [](const std::string &) { return std::string("/dev/null"); }, notatty},
    {"fifo", makefifo, notatty},
    {"unix_socket", makesocket, notatty},
    {"dangling_symlink", makedangling, ENOENT},
    {"symlink_loop", makeloop, ELOOP},
    // The test runs ser in a session of its own, with no controlling terminal.
    {"dev_tty_without_controlling_terminal",
     [](const std::string &) { return std::string("/dev/tty"); }, aliasterm},
    {"path_too_long", makelong, ENAMETOOLONG},
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, IsRefusedWithOneLineAndNothingWritten)
{
    const BadCase &c = GetParam();
    TempDir dir;
    const std::string arg = c.setup(dir.path);
    struct stat before {};
    const bool exists = stat(arg.c_str(), &before) == 0;
    const std::string content = S_ISREG(before.st_mode) ? slurp(arg) : "";
    // A reader on a FIFO would see anything written into it.
    const int reader = S_ISFIFO(before.st_mode) ? open(arg.c_str(), O_RDONLY | O_NONBLOCK) : -1;

    const Outcome r = runser({arg});
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err == notatty     ? notterminal
                     : c.err == aliasterm ? "***UNABLE TO OPEN PORT: another name for a terminal; "
                                            "name the terminal itself\n"
                                          : openerror(c.err));

    if (exists && S_ISREG(before.st_mode)) {
        struct stat after {};
        ASSERT_EQ(stat(arg.c_str(), &after), 0);
        EXPECT_EQ(slurp(arg), content);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    if (reader >= 0) {
        EXPECT_EQ(drain(reader, 0.1), "");
        close(reader);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BadInput, ::testing::ValuesIn(badcases), CaseName());

// Programs waiting in open on a FIFO must stay waiting: an open for
// reading and writing would let a writer's data in only to throw it away
// at the close, and hand a reader end-of-file.
TEST(BadInput, AFIFOsWaitingPeersAreLeftWaiting)
{
    TempDir dir;
    const std::string forwriter = dir.path + "/to-writer", forreader = dir.path + "/to-reader";
    ASSERT_EQ(mkfifo(forwriter.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(forreader.c_str(), 0600), 0);
    const std::string payload = "data the writer means for its reader\n";

    Child writer(fork());
    if (writer.pid == 0) {
        const int f = open(forwriter.c_str(), O_WRONLY);
        _exit(f >= 0 && write(f, payload.data(), payload.size()) ==
                            static_cast<ssize_t>(payload.size())
                  ? 0
                  : 1);
    }
    // The reader's status is the number of bytes it got: 0 for end-of-file.
    Child reader(fork());
    if (reader.pid == 0) {
        const int f = open(forreader.c_str(), O_RDONLY);
        char buf[64];
        _exit(f >= 0 ? static_cast<int>(read(f, buf, sizeof buf)) : 99);
    }
    usleep(100000); // both are in their open by now

    for (const std::string &fifo : {forwriter, forreader}) {
        const Outcome r = runser({fifo});
        EXPECT_EQ(r.status, 1) << fifo;
        EXPECT_EQ(r.err, notterminal) << fifo;
    }
    usleep(100000);
    int st = 0;
    EXPECT_EQ(waitpid(writer.pid, &st, WNOHANG), 0) << "the writer's open was completed";
    EXPECT_EQ(waitpid(reader.pid, &st, WNOHANG), 0) << "the reader's open was completed";

    // Both still work with a real peer: the writer's data arrives whole,
    // and the reader gets what is written to it.
    const int in = open(forwriter.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);
    EXPECT_EQ(drain(in), payload);
    close(in);
    const int out = open(forreader.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out, 0) << strerror(errno);
    EXPECT_EQ(write(out, "x", 1), 1);
    close(out);
    st = reader.wait(5);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << "reader status " << st;
    st = writer.wait(5);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer status " << st;
}

TEST(BadInput, ASymbolicLinkToAPortWorks)
{
    Pty p;
    TempDir dir;
    const std::string link = dir.path + "/usb-board-if00";
    ASSERT_EQ(symlink(p.path.c_str(), link.c_str()), 0);
    const Outcome r = runser({link});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(drain(p.master), "\r");
}

TEST(BadInput, APortTheUserMayNotOpenIsRefused)
{
    if (geteuid() != 0 || !have("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run ser as another user";
    Pty p;
    ASSERT_EQ(fchown(p.slave, 0, 0), 0);
    ASSERT_EQ(fchmod(p.slave, 0600), 0);
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups"};
    std::vector<std::string> probe = argv;
    probe.insert(probe.end(), {"/usr/bin/test", "-x", SER_BINARY});
    if (run(probe).status != 0)
        GTEST_SKIP() << "the unprivileged user cannot reach " << SER_BINARY;
    for (const std::string &w : target({SER_BINARY, p.path}))
        argv.push_back(w);
    const Outcome r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, openerror(EACCES));
    EXPECT_EQ(drain(p.master, 0.1), "");
}

// With a standard stream closed, its number must not become the port's:
// the messages would go into the file or onto the line.
TEST(BrokenStreams, ClosedStandardErrorKeepsFilesIntactAndTheStatusTrue)
{
    TempDir dir;
    const std::string file = makefile(dir.path);
    RunOptions closed;
    closed.closestderr = true;
    const Outcome refused = runser({file}, closed);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(slurp(file), "content\n");

    EXPECT_EQ(runser({}, closed).status, 1);

    Pty p;
    const Outcome ok = runser({p.path}, closed);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(drain(p.master), "\r");
}

// Started with standard streams closed, the open would hand out their
// numbers for the port, and every line meant for the console would go
// onto the line. Each stream closed in turn, output and error together,
// and all three; output and error with --force too, where no lock
// directory or lock file is opened before the port: the port never is 0,
// 1 or 2 when it is used (as ser, stopped in its wait, shows it), no line
// reaches it, and what was closed stays closed.
struct ClosedCase {
    const char *name;
    bool in, out, err; // which streams are closed
    bool force;        // ser is run with --force
};

const ClosedCase closedcases[] = {
    {"standard_input", true, false, false, false},
    {"standard_output", false, true, false, false},
    {"standard_error", false, false, true, false},
    {"output_and_error", false, true, true, false},
    {"output_and_error_with_force", false, true, true, true},
    {"all_three", true, true, true, false},
};

class ClosedStreams : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStreams, NeverCarryThePortOrItsLines)
{
    const ClosedCase &c = GetParam();
    RunOptions closed;
    closed.closestdin = c.in;
    closed.closestdout = c.out;
    closed.closestderr = c.err;
    Pty p;
    std::vector<std::string> args{p.path};
    if (c.force)
        args.insert(args.begin(), "--force");
    std::vector<std::string> argv{SER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome ok = runser(args, closed);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(drain(p.master), "\r");

    // The descriptors ser holds the port on, while it waits.
    {
        Background held(target(argv), closed);
        ASSERT_TRUE(stoppedinwait(held, p));
        for (const int d : descriptorsof(held.pid(), p.path))
            EXPECT_GT(d, 2) << "the port is on a standard stream's descriptor";
        EXPECT_EQ(held.end().status, 0);
        EXPECT_EQ(drain(p.master), "\r");
    }

    // While the port is open, ser refuses it as in use by another program
    // (the line goes to standard error, if anywhere), or with --force uses
    // it all the same.
    ASSERT_EQ(flock(p.slave, LOCK_EX | LOCK_NB), 0);
    const Outcome busy = runser(args, closed);
    EXPECT_EQ(busy.status, c.force ? 0 : 1);
    EXPECT_EQ(busy.err.empty(), c.err || c.force) << busy.err;
    EXPECT_EQ(drain(p.master, 0.1), c.force ? "\r" : "");
    ASSERT_EQ(flock(p.slave, LOCK_UN), 0);

    if (!traceable())
        return;
    // A failed write leaves a line on each stream while the port is open;
    // the trace shows every descriptor ser got.
    TempDir dir;
    const std::string trace = dir.path + "/trace";
    const Outcome failed =
        run(straced(trace,
                    {"-e", "trace=?open,openat,fcntl,?fcntl64,dup,dup2,?dup3,write,close", "-e",
                     "inject=write:error=EIO:when=1"},
                    argv),
            closed);
    const std::string t = slurp(trace);
    EXPECT_EQ(failed.status, 1) << t;
    EXPECT_EQ(failed.out, c.out ? "" : "***WRITE FAILED\n");
    EXPECT_EQ(drain(p.master, 0.1), "");
    const std::vector<Call> calls = tracecalls(t);
    size_t open = 0;
    while (open < calls.size() && calls[open].path != p.path)
        ++open;
    ASSERT_LT(open, calls.size()) << t;
    EXPECT_EQ(calls[open].result, c.in ? 0 : c.out ? 1 : 2) << "the streams were not closed\n" << t;
    for (size_t i = open + 1; i < calls.size(); ++i) {
        const Call &call = calls[i];
        const bool gives = call.name.rfind("open", 0) == 0 || call.name.rfind("dup", 0) == 0 ||
                           call.request.rfind("F_DUPFD", 0) == 0;
        // A descriptor the kernel hands out on a closed stream's number is
        // moved above the streams at once, and the stream closed again.
        if (gives && call.result >= 0 && call.result <= 2) {
            const bool moved = i + 2 < calls.size() && calls[i + 1].fd == call.result &&
                               calls[i + 1].request.rfind("F_DUPFD", 0) == 0 &&
                               calls[i + 1].result > 2 && calls[i + 2].name == "close" &&
                               calls[i + 2].fd == call.result;
            EXPECT_TRUE(moved) << "kept on a standard stream: " << call.line;
        }
        const bool closedstream =
            (call.fd == 0 && c.in) || (call.fd == 1 && c.out) || (call.fd == 2 && c.err);
        if (call.name == "write" && closedstream) {
            EXPECT_EQ(call.result, -1) << "a line went to a closed stream: " << call.line;
        }
        if (call.name == "write" && call.line.find("\"\\r\"") != std::string::npos) {
            EXPECT_GT(call.fd, 2) << call.line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BrokenStreams, ClosedStreams, ::testing::ValuesIn(closedcases),
                         CaseName());

TEST(BrokenStreams, FullStandardErrorKeepsTheStatusTrue)
{
    RunOptions full;
    full.stderrpath = "/dev/full";
    EXPECT_EQ(runser({}, full).status, 1);
    TempDir dir;
    EXPECT_EQ(runser({dir.path + "/missing"}, full).status, 1);
    Pty p;
    EXPECT_EQ(runser({p.path}, full).status, 0);
    EXPECT_EQ(drain(p.master), "\r");
}

// The far end hangs up while ser waits its half second: ser still closes
// the port and ends with the status its write earned.
TEST(LineFaults, AHangUpDuringTheWaitStillEndsTheRunCleanly)
{
    Pty p;
    TempDir dir;
    const std::string trace = dir.path + "/trace";
    const bool traced = traceable();
    // Traced when it can be, to see the port closed. A C library may open
    // with open or with openat; "?" lets the filter name a call this
    // architecture lacks.
    const std::vector<std::string> argv =
        traced ? straced(trace, {"-e", "trace=?open,openat,close"}, {SER_BINARY, p.path})
               : target({SER_BINARY, p.path});
    Outcome r;
    Threads ser; // run() ends by its own deadline: a run that hangs shows as timed out
    ser.all.emplace_back([&] { r = run(argv); });
    const bool arrived = waitreadable(p.master, 1, 10);
    p.closemaster();
    ser.joinall();
    EXPECT_TRUE(arrived);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    if (traced) {
        const std::string t = slurp(trace);
        EXPECT_TRUE(closedafteropen(t, p.path)) << t;
    }
}

// A far end that never reads: each carriage return still goes out into
// the line's buffer and every run ends by itself.
TEST(LineFaults, AFarEndThatNeverReadsStillGetsEveryByte)
{
    Pty p;
    for (int i = 0; i < 3; ++i) {
        const Outcome r = runser({p.path});
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(drain(p.master), "\r\r\r");
}

// A line that cannot take a byte (a stopped peer, flow control with no
// clear-to-send) holds the blocking write, as it holds any program's; a
// signal, such as the one timeout(1) sends, still ends ser promptly and
// without a status of success.
TEST(LineFaults, ALineThatCannotTakeAByteCanBeTimedOut)
{
    Pty p;
    p.makeraw();
    ASSERT_EQ(fcntl(p.slave, F_SETFL, O_NONBLOCK), 0);
    char block[4096];
    memset(block, 'x', sizeof block);
    while (write(p.slave, block, sizeof block) > 0) {
    }
    // Output stopped as by a peer's XOFF: nothing more leaves the port.
    ASSERT_EQ(tcflow(p.slave, TCOOFF), 0);

    Child ser(spawn(target({SER_BINARY, p.path})));
    ASSERT_GT(ser.pid, 0);
    // Still held in the write after a second, then ended by the signal.
    EXPECT_EQ(waitpid(ser.pid, nullptr, WNOHANG), 0) << "ser did not wait for the line";
    usleep(1000000);
    EXPECT_EQ(waitpid(ser.pid, nullptr, WNOHANG), 0) << "ser did not wait for the line";
    ASSERT_EQ(kill(ser.pid, SIGTERM), 0);
    const int st = ser.wait(10); // -1, and killed, when the signal did not end it
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "wait status " << st;
    tcflow(p.slave, TCOON);
}

// writeport under a signal that arrives while the line is full: the write
// returns short, and the rest must still go out, once and in order.
void onsignal(int) {}

TEST(LineFaults, WriteInterruptedPartWayStillSendsTheWholeCommand)
{
    Pty p;
    p.makeraw();
    struct sigaction sa {};
    sa.sa_handler = onsignal; // no SA_RESTART: the blocked write returns
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    struct Restore {
        const struct sigaction &old;
        ~Restore() { sigaction(SIGUSR1, &old, nullptr); }
    } restore{old};

    constexpr size_t textlen = 200000; // far more than the line buffers
    std::vector<char> cmd(textlen + 2);
    for (size_t i = 0; i < textlen; ++i)
        cmd[i] = static_cast<char>('a' + i % 26);
    cmd[textlen] = '\0';
    const std::string expected = std::string(cmd.data(), textlen) + "\r";

    std::atomic<int> result{-1};
    pthread_t writer{};
    std::atomic<bool> started{false};
    Threads th;
    // Should the test end early, hanging up the line fails the blocked
    // write, and the thread ends.
    th.unblock = [&] { p.closemaster(); };
    th.all.emplace_back([&] {
        writer = pthread_self();
        started = true;
        result = writeport(p.slave, cmd.data());
    });
    for (int i = 0; i < 5000 && !started; ++i)
        usleep(1000);
    ASSERT_TRUE(started) << "the writer thread did not start";
    // Wait until the line is full and part of the command is out, then
    // interrupt the write that is blocked on the rest.
    int queued = 0, stable = 0;
    for (int i = 0; i < 5000 && stable < 10; ++i) {
        usleep(2000);
        int now = 0;
        ioctl(p.master, FIONREAD, &now);
        stable = now > 0 && now == queued ? stable + 1 : 0;
        queued = now;
    }
    ASSERT_GT(queued, 0);
    ASSERT_LT(static_cast<size_t>(queued), expected.size());
    ASSERT_EQ(result.load(), -1) << "the write finished before the signal";
    pthread_kill(writer, SIGUSR1);

    const std::string got = drain(p.master, 0.5, 30);
    th.stop(); // the line is quiet: the write is over, or never will be

    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes came out changed, doubled or out of order";
}

// Under valgrind: no memory errors, no leaks, and no descriptor left open
// beyond the three standard streams, on success and on each failure path.
struct MemCase {
    const char *name;
    int status;
    enum { port, none, file } arg; // what ser is pointed at
};

const MemCase memcases[] = {
    {"success", 0, MemCase::port},
    {"no_argument", 1, MemCase::none},
    {"not_a_terminal", 1, MemCase::file},
};

class Valgrind : public ::testing::TestWithParam<MemCase> {};

TEST_P(Valgrind, FindsNoErrorsLeaksOrOpenDescriptors)
{
#ifdef SER_SANITIZED
    GTEST_SKIP() << "valgrind does not run sanitized programs";
#endif
    if (!have("valgrind") || emulated())
        GTEST_SKIP() << "needs valgrind on a native build";
    const MemCase &c = GetParam();
    Pty p;
    TempDir dir;
    const std::string log = dir.path + "/log";
    std::vector<std::string> argv{"/usr/bin/env",
                                  "valgrind",
                                  "--log-file=" + log,
                                  "--error-exitcode=99",
                                  "--leak-check=full",
                                  "--show-leak-kinds=all",
                                  "--errors-for-leak-kinds=all",
                                  "--track-fds=yes",
                                  SER_BINARY};
    if (c.arg == MemCase::port)
        argv.push_back(p.path);
    else if (c.arg == MemCase::file)
        argv.push_back(makefile(dir.path));
    RunOptions opt;
    opt.limit = 60;
    const Outcome r = run(argv, opt);
    const std::string v = slurp(log);
    EXPECT_EQ(r.status, c.status) << v;
    EXPECT_NE(v.find("ERROR SUMMARY: 0 errors"), std::string::npos) << v;
    EXPECT_NE(v.find("FILE DESCRIPTORS: "), std::string::npos) << v;
    EXPECT_EQ(ownopenfds(v), 0) << v;
    if (c.arg == MemCase::port) {
        EXPECT_EQ(drain(p.master), "\r");
    }
}

INSTANTIATE_TEST_SUITE_P(Memcheck, Valgrind, ::testing::ValuesIn(memcases), CaseName());

// With the descriptor limit at 3 and standard input closed, the port opens
// as descriptor 0 and cannot be moved above the standard streams: the line
// names that cause, and nothing reaches the port.
TEST(BrokenStreams, NoRoomAboveTheStandardStreamsIsReportedAsSuch)
{
#ifdef SER_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime cannot start with three descriptors";
#endif
    if (emulated())
        GTEST_SKIP() << "the emulator needs descriptors of its own";
    Pty p;
    const termios before = p.attrs();
    RunOptions full;
    full.limit = 10;
    full.closestdin = true;
    full.nofile = 3;
    const Outcome r = runser({p.path}, full);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, openerror(EMFILE));
    EXPECT_EQ(drain(p.master, 0.1), "");
    EXPECT_TRUE(sameattrs(before, p.attrs())) << "the port's settings were changed";
}

} // namespace
