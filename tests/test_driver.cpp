// SPDX-License-Identifier: MIT
// The ser binary as a user runs it: exit status, the exact lines on each
// stream, what reached the far end of the line, and the settings it left.

#include "suite.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(Driver, SendsOneCarriageReturnAndSetsTheLineFormat)
{
    Pty p;
    p.setattrs(awayfromformat(p.attrs()));
    const termios before = p.attrs();
    ASSERT_TRUE(before.c_cflag & CRTSCTS);
    ASSERT_TRUE(before.c_cflag & CSTOPB);

    const Outcome r = runser({p.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.seconds, 0.5);
    EXPECT_EQ(drain(p.master), "\r");
    const termios after = p.attrs();
    EXPECT_TRUE(onlyformatchanged(before, after));

    // A second run sends one more carriage return and changes nothing
    // more.
    const Outcome again = runser({p.path});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(drain(p.master), "\r");
    EXPECT_TRUE(sameattrs(after, p.attrs()));
}

TEST(Driver, RefusesARunWithoutADevice)
{
    const Outcome r = runser({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "***UNABLE TO OPEN PORT: no device given (usage: ser DEVICE)\n");
}

// Input the device sent before ser ran is still waiting for the next
// reader afterwards.
TEST(Driver, LeavesPendingInputInThePort)
{
    Pty p;
    p.makeraw();
    const std::string sent = "boot banner\n";
    ASSERT_TRUE(devicesends(p, sent));
    const Outcome r = runser({p.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(p.master), "\r");
    EXPECT_EQ(drain(p.slave, 0.1), sent);
}

// The requests ser makes on the port, in order, from a strace log:
// "flock" for its lock, "TIOCGEXCL" for the question whether the port is
// in exclusive use, "block" and "nonblock" for the file status flags, the
// settings request by name, "write", "wait" and "close".
std::string portrequests(const std::string &trace, const std::string &path)
{
    std::string got;
    for (const Call &c : portcalls(trace, path)) {
        std::string what;
        if (c.name.rfind("fcntl", 0) == 0 && c.request == "F_SETFL")
            what = c.line.find("O_NONBLOCK") != std::string::npos ? "nonblock" : "block";
        else if (c.name == "ioctl" && c.request.rfind("TCSETS", 0) == 0)
            // TCSETS2 where the C library applies settings through the
            // kernel's second record; TCSETSW and TCSETSF would wait or flush.
            what = c.request == "TCSETS2" ? "TCSETS" : c.request;
        else if (c.name == "ioctl" && c.request == "TIOCGEXCL")
            what = c.request;
        else if (c.name == "write" || c.name == "close" || c.name == "flock")
            what = c.name;
        else if (c.name.find("sleep") != std::string::npos)
            what = "wait";
        if (!what.empty())
            got += (got.empty() ? "" : " ") + what;
    }
    return got;
}

// The lock taken and the exclusive mode asked for before anything else;
// blocking for the settings, the write and the wait; the settings applied
// at once (TCSETS: no wait for output, no flush of input); non-blocking
// again after the wait, before the close. Beside the port, one look at
// the lock directory, which finds nothing there; nothing is made or
// removed in it.
TEST(Driver, MakesItsRequestsOnThePortInOrder)
{
    if (!traceable())
        GTEST_SKIP() << "needs strace on a native build";
    privatelocks();
    Pty p;
    TempDir dir;
    const std::string trace = dir.path + "/trace";
    const Outcome r = run(straced(
        trace,
        {"-e", "trace=?open,openat,fcntl,?fcntl64,ioctl,flock,write,close,unlink,unlinkat,rename,"
               "nanosleep,clock_nanosleep"},
        {SER_BINARY, p.path}));
    const std::string t = slurp(trace);
    EXPECT_EQ(r.status, 0) << t;
    EXPECT_EQ(drain(p.master), "\r");
    EXPECT_EQ(portrequests(t, p.path), "flock TIOCGEXCL block TCSETS write wait nonblock close")
        << t;
    // Opened for reading and writing, not as the controlling terminal, and
    // without waiting for the line.
    const std::vector<Call> calls = portcalls(t, p.path);
    ASSERT_FALSE(calls.empty()) << t;
    for (const char *flag : {"O_RDWR", "O_NOCTTY", "O_NONBLOCK"})
        EXPECT_NE(calls[0].line.find(flag), std::string::npos) << flag << " in " << calls[0].line;
    // One look at the lock directory, which is empty where it is this
    // test's own; nothing made or removed there.
    std::vector<Call> locks;
    for (const Call &c : tracecalls(t))
        if (c.path.rfind("/var/lock", 0) == 0 || c.name.rfind("unlink", 0) == 0 ||
            c.name == "rename")
            locks.push_back(c);
    ASSERT_FALSE(locks.empty()) << t;
    EXPECT_EQ(locks[0].path, "/var/lock") << locks[0].line;
    EXPECT_NE(locks[0].line.find("O_DIRECTORY"), std::string::npos) << locks[0].line;
    for (const Call &c : locks)
        EXPECT_EQ(c.line.find("O_CREAT"), std::string::npos) << c.line;
    if (privatelocks().empty()) {
        EXPECT_EQ(locks.size(), 1u) << t;
    }
}

// Faults injected by strace into one of ser's own system calls on the
// port, found by what it is (the first flock, the first ioctl TIOCGEXCL)
// in a run without faults, wherever ser makes it; the trace then proves
// that the fault really happened (it marks the call "(INJECTED").
enum class Which {
    first,       // the first such call on the port
    ownread,     // ser's own read of the settings: the first of the reads just before the change
    libraryread, // the C library's own read just before the change, where it makes one
    afterset,    // the first such call after the change
};

enum class Span {
    one,       // that call alone
    onward,    // and every call of the same name after it
    readbacks, // and every call through the last read just after the change
};

struct FaultCase {
    const char *name;
    const char *call;    // the system call: "write", "ioctl", "flock"
    const char *request; // an ioctl's request; "" for other calls
    const char *fault;   // what strace does: "error=EIO", "retval=0"; "kept7e" (below)
    Which which;
    Span span;
    const char *out, *err;
    const char *line; // what reaches the far end
    int status;
    int setfails;   // the error the settings fail with: err is then its line
    bool waits;     // whether the half-second wait happens
    bool untouched; // the port's settings stay as they were
};

const char notkept[] = "***UNABLE TO SET PORT: the driver did not keep 9600 8N1\n";

// Every request ser makes on the port may fail: a failed write, settings
// that cannot be read, applied or read back fail the run; the lock, the
// question whether the port is in exclusive use, and the question whether
// output is still held fail open, as a port that none of them can tell
// anything about. "kept7e" makes the settings read back around the change
// show 7 data bits and even parity: a driver that took the speed and kept
// its data size and parity, which the C library's own read-back calls
// EINVAL.
const FaultCase faultcases[] = {
    {"write_error", "write", "", "error=EIO", Which::first, Span::one, "***WRITE FAILED\n",
     "write failed!\n", "", 1, 0, false, false},
    {"write_makes_no_progress", "write", "", "retval=0", Which::first, Span::one,
     "***WRITE FAILED\n", "write failed!\n", "", 1, 0, false, false},
    {"write_interrupted_by_a_signal", "write", "", "error=EINTR", Which::first, Span::one, "", "",
     "\r", 0, 0, true, false},
    {"settings_cannot_be_read", "ioctl", "TCGETS", "error=EIO", Which::ownread, Span::onward, "",
     "", "", 1, EIO, false, true},
    {"kernel_refuses_the_change", "ioctl", "TCSETS", "error=EINVAL", Which::first, Span::one, "",
     "", "", 1, EINVAL, false, true},
    {"settings_cannot_be_read_back", "ioctl", "TCGETS", "error=EIO", Which::afterset, Span::onward,
     "", "", "", 1, EIO, false, false},
    {"library_read_back_finds_another_format", "ioctl", "TCGETS", "kept7e", Which::libraryread,
     Span::readbacks, "", notkept, "", 1, 0, false, false},
    {"exclusive_mode_unknown", "ioctl", "TIOCGEXCL", "error=ENOTTY", Which::first, Span::one, "",
     "", "\r", 0, 0, true, false},
    {"lock_fails", "flock", "", "error=ENOLCK", Which::first, Span::one, "", "", "\r", 0, 0, true,
     false},
    {"held_output_unknown", "ioctl", "TIOCOUTQ", "error=EIO", Which::first, Span::one, "", "", "\r",
     0, 0, true, false},
};

// Whether c is a call of the case's kind on the port's descriptor; the
// settings are read and applied by TCGETS and TCSETS, or TCGETS2 and
// TCSETS2 where the C library uses the kernel's second record.
bool ofkind(const Call &c, const char *call, const char *request, long port)
{
    const bool second = c.request == "TCGETS2" || c.request == "TCSETS2";
    const std::string req = second ? c.request.substr(0, 6) : c.request;
    return c.name == call && c.fd == port && (!*request || req == request);
}

// The strace option that injects the case's fault, from the calls of a
// run without faults; "" (with why) when that run has no such call.
std::string injection(const FaultCase &c, const std::vector<Call> &all, long port,
                      const termios &before, std::string &why)
{
    size_t set = 0;
    while (set < all.size() && !ofkind(all[set], "ioctl", "TCSETS", port))
        ++set;
    // The reads of the settings just before and just after the change.
    size_t readfrom = set, readto = set;
    while (readfrom > 0 && ofkind(all[readfrom - 1], "ioctl", "TCGETS", port))
        --readfrom;
    while (readto + 1 < all.size() && ofkind(all[readto + 1], "ioctl", "TCGETS", port))
        ++readto;
    size_t at = 0;
    while (at < all.size() && !ofkind(all[at], c.call, c.request, port))
        ++at;
    if (c.which == Which::ownread)
        at = readfrom < set ? readfrom : all.size();
    else if (c.which == Which::libraryread)
        at = readfrom + 1 < set ? readfrom + 1 : all.size();
    else if (c.which == Which::afterset)
        at = set + 1 <= readto ? set + 1 : all.size();
    if (set == all.size() || at == all.size()) {
        why = c.which == Which::libraryread ? "the C library reads no settings back itself"
                                            : std::string("no ") + c.call + " " + c.request;
        return "";
    }
    // strace counts the calls of that name, on any descriptor.
    size_t count = 1, last = 0;
    for (size_t i = 0; i < at; ++i)
        count += all[i].name == c.call;
    for (size_t i = at; i <= readto; ++i)
        last += all[i].name == c.call;
    std::string fault = c.fault;
    if (fault == "kept7e") {
        // The modes as the kernel's record starts: input, output, control.
        termios kept = withformat(before);
        kept.c_cflag = (kept.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
        const tcflag_t modes[] = {kept.c_iflag, kept.c_oflag, kept.c_cflag};
        unsigned char bytes[sizeof modes];
        memcpy(bytes, modes, sizeof modes);
        fault = "poke_exit=@arg3=";
        for (const unsigned char b : bytes) {
            static const char hex[] = "0123456789abcdef";
            fault += hex[b >> 4];
            fault += hex[b & 15];
        }
    }
    const std::string when = c.span == Span::one ? std::to_string(count)
                             : c.span == Span::onward
                                 ? std::to_string(count) + "+"
                                 : std::to_string(count) + ".." + std::to_string(count + last - 1);
    return std::string(c.call) + ":" + fault + ":when=" + when;
}

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, IsReportedByStatusAndLines)
{
    if (!traceable())
        GTEST_SKIP() << "needs strace on a native build";
    const FaultCase &c = GetParam();
    Pty p;
    TempDir dir;
    const std::string trace = dir.path + "/trace", clean = dir.path + "/clean";
    const termios before = p.attrs();
    const std::vector<std::string> traced{
        "-e", "trace=?open,openat,ioctl,flock,write,close,nanosleep,clock_nanosleep"};

    // A run without faults finds the call, then the port is put back.
    const Outcome dry = run(straced(clean, traced, {SER_BINARY, p.path}));
    ASSERT_EQ(dry.status, 0) << slurp(clean);
    const std::vector<Call> calls = portcalls(slurp(clean), p.path);
    ASSERT_FALSE(calls.empty()) << slurp(clean);
    std::string why;
    const std::string inject = injection(c, tracecalls(slurp(clean)), calls[0].result, before, why);
    if (inject.empty() && c.which == Which::libraryread)
        GTEST_SKIP() << why;
    ASSERT_FALSE(inject.empty()) << why << " in\n" << slurp(clean);
    drain(p.master, 0.1);
    p.setattrs(before);

    std::vector<std::string> options = traced;
    options.insert(options.end(), {"-e", "inject=" + inject});
    const Outcome r = run(straced(trace, options, {SER_BINARY, p.path}));
    const std::string t = slurp(trace);
    const size_t injected = t.find("(INJECTED");
    ASSERT_NE(injected, std::string::npos) << inject << "\n" << t;
    EXPECT_EQ(r.status, c.status) << t;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.setfails ? "***UNABLE TO SET PORT: " + errtext(c.setfails) + "\n" : c.err);
    if (c.untouched) {
        EXPECT_TRUE(sameattrs(before, p.attrs()));
    }
    if (c.untouched && c.setfails != EINVAL) {
        EXPECT_EQ(t.find("TCSETS"), std::string::npos) << "settings written after a failed read\n"
                                                       << t;
    }
    EXPECT_EQ(drain(p.master), c.line);
    // The port is closed after the fault, on every path.
    EXPECT_NE(t.find("close(", injected), std::string::npos) << t;
    EXPECT_EQ(t.find("nanosleep(") != std::string::npos, c.waits) << t;
}

INSTANTIATE_TEST_SUITE_P(Injected, Fault, ::testing::ValuesIn(faultcases), CaseName());

// A process group of the port's own controlling terminal that is in the
// background and orphaned (no parent in the session outside the group)
// may not change the port's settings: the kernel answers EIO, rather than
// stopping it with SIGTTOU. ser must then send nothing.
TEST(Driver, SendsNothingWhenTheKernelRefusesTheFormat)
{
    // The wrapper below adopts ser as a child subreaper, which user-mode
    // emulation does not pass on to the kernel.
    if (emulated())
        GTEST_SKIP() << "the emulator does not carry PR_SET_CHILD_SUBREAPER to the kernel";
    Pty p;
    p.setattrs(awayfromformat(p.attrs()));
    const termios before = p.attrs();
    TempDir dir;
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    const std::vector<std::string> argv = target({SER_BINARY, p.path});
    const std::vector<char *> args = execargs(argv);

    // The wrapper, outside the terminal's session, adopts ser once the
    // process that put ser in a group of its own has left.
    Child wrapper(fork());
    if (wrapper.pid == 0) {
        alarm(10);
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            _exit(125);
        const pid_t leader = fork();
        if (leader == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setsid();
            if (open(p.path.c_str(), O_RDWR) < 0) // the session's controlling terminal
                _exit(120);
            const pid_t middle = fork();
            if (middle == 0) {
                setpgid(0, 0);
                const pid_t parent = getpid();
                if (fork() == 0) {
                    while (getppid() == parent) // until orphaned
                        usleep(1000);
                    signal(SIGTTOU, SIG_DFL);
                    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
                    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
                    execchild(args);
                }
                _exit(0);
            }
            waitpid(middle, nullptr, 0);
            pause();
            _exit(0);
        }
        int st = 0;
        pid_t got;
        while ((got = wait(&st)) == leader || (got < 0 && errno == EINTR)) {
        }
        kill(leader, SIGKILL);
        _exit(got > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : 126);
    }
    const int st = wrapper.wait(15);
    ASSERT_TRUE(st != -1 && WIFEXITED(st)) << "the orphaned run did not end";
    ASSERT_NE(WEXITSTATUS(st), 125) << "the wrapper could not become a child subreaper";
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(slurp(out), "");
    EXPECT_EQ(slurp(err), "***UNABLE TO SET PORT: " + errtext(EIO) + "\n");
    EXPECT_EQ(drain(p.master), "");
    EXPECT_TRUE(sameattrs(before, p.attrs()));
}

// A UART whose output is stopped keeps the byte after the write returned:
// ser must discard it, not leave it to go out later, and say it failed.
TEST(Driver, DiscardsOutputHeldBackAndFails)
{
#ifdef SER_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime must be the first library loaded";
#endif
    if (emulated() || !dynamic(SER_BINARY))
        GTEST_SKIP() << "needs a natively run, dynamically linked ser for the preload";
    Pty p;
    TempDir dir;
    const std::string marker = dir.path + "/marker";
    const Outcome r = run({"env", std::string("LD_PRELOAD=") + SER_HELDOUTPUT,
                           "SER_HELD_MARKER=" + marker, SER_BINARY, p.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "***WRITE FAILED: output held back, carriage return discarded\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(marker), "TIOCOUTQ\ntcflush TCOFLUSH\n");
}

// A driver may take the change and keep a format of its own: ser reads
// the settings back and sends nothing unless they are 9600 8N1. A
// terminal with no line settings at all that is no serial line (a virtual
// console) has no wire with a speed, and gets the byte; a serial line that
// kept none of the change refused it.
struct KeptCase {
    const char *name;
    const char *kept; // what the preloaded driver keeps
    bool serial;      // whether the port describes itself as a serial line
    int status;
    const char *err;
    const char *sent;
    const char *asked; // what the driver was asked, in order
};

const KeptCase keptcases[] = {
    {"another_speed", "19200", false, 1, notkept, "", "tcsetattr\n"},
    {"two_stop_bits", "cstopb", false, 1, notkept, "", "tcsetattr\n"},
    {"modem_lines_honoured", "-clocal", false, 1, notkept, "", "tcsetattr\n"},
    {"no_line_settings", "none", false, 0, "", "\r", "tcsetattr\n"},
    {"a_serial_line_that_keeps_nothing", "none", true, 1, notkept, "", "tcsetattr\nTIOCGSERIAL\n"},
};

class KeptFormat : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptFormat, DecidesWhetherTheByteGoes)
{
#ifdef SER_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime must be the first library loaded";
#endif
    if (emulated() || !dynamic(SER_BINARY))
        GTEST_SKIP() << "needs a natively run, dynamically linked ser for the preload";
    const KeptCase &c = GetParam();
    Pty p;
    p.setattrs(awayfromformat(p.attrs()));
    TempDir dir;
    const std::string marker = dir.path + "/marker";
    std::vector<std::string> argv{"env", std::string("LD_PRELOAD=") + SER_KEPTFORMAT,
                                  std::string("SER_KEPT=") + c.kept, "SER_KEPT_MARKER=" + marker};
    if (c.serial)
        argv.push_back("SER_KEPT_SERIAL=1");
    argv.insert(argv.end(), {SER_BINARY, p.path});
    const Outcome r = run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(drain(p.master), c.sent);
    EXPECT_EQ(slurp(marker), c.asked) << "the driver was not asked";
}

INSTANTIATE_TEST_SUITE_P(Drivers, KeptFormat, ::testing::ValuesIn(keptcases), CaseName());

// The command line as a Unix tool takes it: options anywhere until "--",
// exactly one device. "PORT" and "PORT2" stand for pseudo-terminals.
struct ArgumentCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string outstarts; // the start of standard output; "" for none
    std::string err;       // the whole of standard error
    std::string sent;      // what reaches PORT
};

const std::string usageline = "Usage: ser [--force] DEVICE\n";
const std::string misused = "***UNABLE TO OPEN PORT: ";
const std::string hint = " (usage: ser DEVICE)\n";

const ArgumentCase argumentcases[] = {
    {"short_help", {"-h"}, 0, usageline, "", ""},
    {"long_help", {"--help"}, 0, usageline, "", ""},
    {"help_ignores_the_rest", {"--help", "/dev/nonexistent"}, 0, usageline, "", ""},
    {"help_after_the_device", {"PORT", "--help"}, 0, usageline, "", ""},
    {"version", {"--version"}, 0, "ser " SER_VERSION "\n", "", ""},
    {"the_device", {"PORT"}, 0, "", "", "\r"},
    {"force_before_the_device", {"--force", "PORT"}, 0, "", "", "\r"},
    {"force_after_the_device", {"PORT", "--force"}, 0, "", "", "\r"},
    {"double_dash_then_the_device", {"--", "PORT"}, 0, "", "", "\r"},
    {"force_alone", {"--force"}, 1, "", misused + "no device given" + hint, ""},
    {"two_devices", {"PORT", "PORT2"}, 1, "", misused + "more than one device given" + hint, ""},
    {"a_device_and_a_word",
     {"PORT", "extra"},
     1,
     "",
     misused + "more than one device given" + hint,
     ""},
    {"unknown_short_option", {"-x", "PORT"}, 1, "", misused + "unknown option '-x'" + hint, ""},
    {"unknown_option_after_the_device",
     {"PORT", "--forse"},
     1,
     "",
     misused + "unknown option '--forse'" + hint,
     ""},
    {"help_with_more", {"--helpme"}, 1, "", misused + "unknown option '--helpme'" + hint, ""},
    {"a_lone_dash", {"-"}, 1, "", misused + "unknown option '-'" + hint, ""},
    {"the_first_wrong_option_counts",
     {"--bogus", "--help"},
     1,
     "",
     misused + "unknown option '--bogus'" + hint,
     ""},
    // What cannot be printed as it is comes as octal escapes, so that it
    // neither splits the line nor reaches the terminal as a control
    // sequence.
    {"unknown_option_with_control_characters",
     {"-x\n\033[2J\\"},
     1,
     "",
     misused + "unknown option '-x\\012\\033[2J\\\\'" + hint,
     ""},
    {"double_dash_makes_a_dash_a_path", {"--", "-x"}, 1, "", "ENOENT", ""},
    {"double_dash_makes_help_a_path", {"--", "--help"}, 1, "", "ENOENT", ""},
};

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, AreTakenAsAUnixToolTakesThem)
{
    const ArgumentCase &c = GetParam();
    Pty p, other;
    p.setattrs(awayfromformat(p.attrs()));
    const termios before = p.attrs();
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "PORT" ? p.path : a == "PORT2" ? other.path : a);
    const Outcome r = runser(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.outstarts, 0), 0u) << r.out;
    if (c.outstarts.empty()) {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err == "ENOENT" ? misused + errtext(ENOENT) + "\n" : c.err);
    EXPECT_EQ(drain(p.master), c.sent);
    EXPECT_EQ(drain(other.master, 0), "");
    if (c.sent.empty()) {
        EXPECT_TRUE(sameattrs(before, p.attrs()));
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Arguments, ::testing::ValuesIn(argumentcases), CaseName());

// --help and --version say by their status whether the text got out, and
// why not on standard error.
TEST(Arguments, HelpAndVersionFailWhenStandardOutputIsFull)
{
    for (const char *option : {"--help", "--version"}) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
        for (const std::string &w : target({SER_BINARY, option}))
            argv.push_back(w);
        const Outcome r = run(argv);
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.err, "ser: write error: " + errtext(ENOSPC) + "\n") << option;
    }
}

TEST(Demo, ShowsWhatTheSimulatedDeviceReceived)
{
    if (emulated())
        GTEST_SKIP() << "the demo starts ser itself, which needs a native build";
    const Outcome r = run({SER_DEMO, "--", SER_BINARY});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The line names the pseudo-terminal it made: compared from there on.
    const std::string line = r.out.substr(0, r.out.find('\n'));
    const size_t at = line.find(" received ");
    EXPECT_EQ(at == std::string::npos ? line : line.substr(at),
              " received 1 byte: 0d, line 9600 8N1 clocal cread (was 19200 8N2 -clocal cread)");
}

// The example program, built here against the tests' own C library, names
// the system's reason when the path cannot be opened.
TEST(Example, ReportsWhyAPathCannotBeOpened)
{
    TempDir dir;
    const std::string missing = dir.path + "/ttyNONE";
    const Outcome r = run(target({SER_EXAMPLE, missing}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing + ": " + strerror(ENOENT) + "\n");

    const Outcome file = run(target({SER_EXAMPLE, "/dev/null"}));
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "/dev/null: not a terminal device\n");
}

} // namespace
