/* SPDX-License-Identifier: MIT */
// The far-end kit: what the tests, the benchmark and the demo need to play
// the device at the other end of a port. Pseudo-terminals that own their
// descriptors, a monotonic clock, reads with deadlines, children that are
// always reaped, the strace reader, and port settings in stty's words.
// Scaffolding only: never installed, never linked into ser or its library.
//
// Nothing here depends on GoogleTest. What goes wrong inside the kit's own
// calls (a pseudo-terminal or pipe that cannot be made, a fork that fails)
// is handed to complain; the tests' part (check.h) makes it a test failure.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kit {

// Where the kit reports a failure of its own calls: standard error unless
// a program sets another.
extern void (*complain)(const std::string &what);

// Seconds on the monotonic clock.
double now();

// A wait of that many seconds as poll(2) takes it: whole milliseconds,
// rounded up so that a wait never ends early; 0 for none left.
int pollms(double seconds);

// A pseudo-terminal pair: the slave side plays the serial port, the
// master side the device at the far end. Both descriptors close with it;
// neither is inherited by programs started from it.
struct Pty {
    int master = -1;
    int slave = -1; // the own hold on the port, so the line stays up
    std::string path;

    Pty();
    ~Pty();
    Pty(Pty &&other) noexcept;
    Pty &operator=(Pty &&other) noexcept;
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool ok() const { return master >= 0 && !path.empty(); }
    termios attrs() const;           // the port's settings as they read now
    void setattrs(const termios &t); // applied at once
    void makeraw();                  // no line discipline processing on the port
    void closemaster();              // hang up the line
};

// Everything that reached fd until it has been quiet for quiet seconds,
// or until limit seconds in all have passed. With quiet 0: what has
// arrived by now.
std::string drain(int fd, double quiet = 0.2, double limit = 10);

// Waits until at least n bytes are readable on fd; false on timeout.
bool waitreadable(int fd, int n, double limit = 5);

// Puts bytes on the line towards the port and waits until all have
// arrived, so one read sees them together; false (and complained) when
// they did not.
bool devicesends(const Pty &p, const std::string &bytes);

// ---------------------------------------------------------------- programs

// Whether a program is on PATH.
bool have(const char *program);

// A whole file; "" when it cannot be read.
std::string slurp(const std::string &path);

// The lines of a text such as a trace, without their line feeds.
std::vector<std::string> lines(const std::string &text);

// The outcome of one run of a program.
struct Outcome {
    int status = -1; // exit status, or -1 when it did not exit normally
    int signal = 0;  // terminating signal, if any
    bool timedout = false;
    std::string out, err;
    double seconds = 0;
};

struct RunOptions {
    double limit = 20;                           // seconds; killed after this long
    bool closestderr = false;                    // start it with standard error closed
    std::string stderrpath;                      // or with standard error on this file
    bool closestdin = false;                     // start it with standard input closed
    bool closestdout = false;                    // start it with standard output closed
    int nofile = 0;                              // its descriptor limit, when not 0
    std::optional<std::vector<std::string>> env; // its environment, when not this one's
    std::function<void(pid_t)> started; // given its number once forked, before it is reaped
};

// A started child process: killed and reaped when it goes out of scope
// still running, so none is left behind, whichever way the caller ends.
struct Child {
    pid_t pid = -1;
    Child() = default;
    explicit Child(pid_t p) : pid(p) {}
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits at most limit seconds for it to end and returns its wait
    // status; on timeout kills it and returns -1.
    int wait(double limit);
};

// Runs argv (argv[0] a path or a name on PATH) in a session of its own,
// with standard input from /dev/null, and collects its streams and exit
// status, within the options' deadline.
Outcome run(const std::vector<std::string> &argv, const RunOptions &opt = {});

// Starts argv (searched on PATH) with the standard streams alone, as
// execchild gives them.
pid_t spawn(const std::vector<std::string> &argv);

// argv as exec takes it. Built before fork: a child forked from a threaded
// program must not allocate.
std::vector<char *> execargs(const std::vector<std::string> &argv);

// In a child: closes every descriptor but the standard streams, so the
// program starts with those alone whatever the parent held, and execs args
// (searched on PATH), with envp when given. Never returns.
[[noreturn]] void execchild(const std::vector<char *> &args, char *const *envp = nullptr);

// Threads a caller starts, stopped when this goes out of scope, whichever
// way the caller ends. Each must end by itself, or once unblock has
// released it.
struct Threads {
    std::vector<std::thread> all;
    std::function<void()> unblock; // such as hanging up the line they wait on
    Threads() = default;
    ~Threads();
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;
    void joinall(); // waits for each to end
    void stop();    // calls unblock, if given, then waits for each to end
};

// A run of argv as run makes it, in a thread of its own, that the caller
// can stop where it is (SIGSTOP) and continue: a program held at a point
// of its run, inside a wait say, for as long as the caller needs, by a
// means that works under user-mode emulation too, where the program cannot
// be traced. It is signalled through a descriptor of its own process
// (pidfd), never by a number that another process may have been given
// since. Continued, if stopped, and waited for at the end, whichever way
// the caller ends.
struct Background {
    explicit Background(const std::vector<std::string> &argv, RunOptions opt = {});
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // Stops it and waits, within limit seconds in all, until it shows as
    // stopped; false when its run ended first or it did not stop.
    bool stop(double limit = 10);
    void resume();                      // continues it after stop
    bool done() const { return done_; } // whether its run has ended
    pid_t pid() const { return pid_; }  // its number once started, -1 before
    Outcome end();                      // continues it if stopped; waits for the run

  private:
    Outcome outcome_;
    std::atomic<bool> done_{false};
    std::atomic<pid_t> pid_{-1};
    std::atomic<int> pidfd_{-1};
    bool stopped_ = false;
    Threads thread_;
};

// The number of descriptors numbered from upwards that a process (this one
// when pid is 0) has open, from /proc; -1 when it cannot be read.
int openfds(pid_t pid = 0, int from = 0);

// The descriptors that process pid has open on the file at path (the same
// device and inode), in order, from /proc; empty when there are none or
// its list cannot be read.
std::vector<int> descriptorsof(pid_t pid, const std::string &path);

// An open descriptor, closed with its owner (or when it is given another).
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int to = -1);
};

// A temporary directory, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// Catches what this process writes on one of its own streams (1 or 2)
// while it lives; stdio buffers are flushed on the way in and out.
struct Capture {
    explicit Capture(int stream);
    ~Capture();
    std::string text(); // what has been written so far
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

  private:
    int stream_, saved_, file_;
};

// What this process wrote on standard output and standard error.
struct Streams {
    std::string out, err;
};

// Runs body with both standard streams caught and returns what each got.
// Check the results after it, never inside body: a failing check prints
// on standard output, which would be caught as well.
template <class Body> Streams captured(Body body)
{
    Capture out(1), err(2);
    body();
    return {out.text(), err.text()};
}

// ---------------------------------------------------------------- strace

// One system call of a strace log (written without -f, or with -f and a
// process number before each call).
struct Call {
    std::string name;      // "openat", "ioctl", ...
    long fd = -1;          // the first argument when it is a number (a descriptor), else -1
    std::string path;      // the first quoted argument, as strace writes it, if any
    std::string request;   // an ioctl's or fcntl's second argument: "TCSETS", "F_SETFL"
    long result = -1;      // what it returned; -1 for an error or when unfinished
    bool injected = false; // strace made it fail or return as told
    std::string line;      // the whole line
};

// Every call of a log, in order; lines that are no call (signals, exits)
// are left out.
std::vector<Call> tracecalls(const std::string &log);

// What a program did to the port's descriptor: the call that opened path
// (directly, or through /proc/self/fd/N after a look-up of path with
// O_PATH that returned N), then every later call on the descriptor it returned, through its close,
// and every sleep from the open on (their fd is -1), which shows where it
// waited. Empty when path was not opened.
std::vector<Call> portcalls(const std::string &log, const std::string &path);

// ---------------------------------------------------------------- settings

// The speeds of the C library's speed_t values (B9600 and the rest, which
// are the kernel's codes or, from glibc 2.42, the rates themselves): bits
// per second for a value, or the value for bits per second; -1 for none.
long speedbps(speed_t code);
long speedcode(long bps);

// A record's output and input speeds in bits per second, as the kernel
// takes them from it: the input speed is the output's when the record
// holds no separate one; -1 for a rate set in bits per second that the
// record alone does not carry (where speed_t holds codes and the kernel
// keeps such rates in its second record).
long outputbps(const termios &t);
long inputbps(const termios &t);

// Gives the record a separate input speed, as the C library's record
// holds one (where speed_t holds codes: the code in c_cflag's CIBAUD bits).
void setinputspeed(termios &t, speed_t speed);

// The port's input and output speeds in bits per second as the kernel
// holds them, which may differ from each other: set (a standard speed by
// its code, any other as a rate in bits per second, and every one as a
// rate when custom is set, as programs that set rates do) and read
// through the kernel's own settings record; false when the port refuses.
bool setspeeds(int fd, unsigned in, unsigned out, bool custom = false);
bool getspeeds(int fd, unsigned &in, unsigned &out);

// The line format as stty words it: "9600 8N1 clocal cread", with the
// input speed; "19200 7E2 -clocal cread".
std::string formatwords(const termios &t);

// How seen differs from expected, one setting a line, in stty's words and
// naming the field: "c_cflag: -cstopb expected, cstopb seen", "c_cc: intr =
// ^C expected, intr = ^A seen", "ospeed: 9600 expected, 19200 seen". ""
// when they say the same: every mode bit, the line discipline, every
// control character and both speed codes.
std::string differences(const termios &expected, const termios &seen);

// t with the line format applied: 9600 baud in and out (no separate input
// speed), 8 data bits, no parity, one stop bit, modem lines ignored,
// receiver on; every other setting as it was.
termios withformat(termios t);

// How after differs from before with only the line format applied; ""
// when the line format is all that changed.
std::string formatchanges(const termios &before, const termios &after);

// t moved away from 9600 8N1 in every way a pseudo-terminal keeps: 19200
// baud, two stop bits, hardware flow control, modem lines honoured,
// canonical input with echo, a changed interrupt character. (A Linux
// pseudo-terminal forces 8 data bits, the receiver on and no parity; the
// 7E asked for stays on a real port.)
termios awayfromformat(termios t);

} // namespace kit
