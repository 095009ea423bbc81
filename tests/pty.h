/* SPDX-License-Identifier: MIT */
// Test fixtures: pseudo-terminals that own their descriptors, reads with
// deadlines, children that are always reaped, and running the ser binary
// under test as a user would.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

// A pseudo-terminal pair: the slave side plays the serial port, the
// master side the device at the far end. Both descriptors close with it.
struct Pty {
    int master = -1;
    int slave = -1; // the test's own hold on the port, so the line stays up
    std::string path;

    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    termios attrs() const;           // the port's settings as they read now
    void setattrs(const termios &t); // apply at once; fails the test if refused
    void makeraw();                  // no line discipline processing on the port
    void closemaster();              // hang up the line
};

// The port's settings moved away from 9600 8N1 in every way a
// pseudo-terminal keeps: 19200 baud, two stop bits, hardware flow control,
// modem lines honoured, canonical input with echo, a changed interrupt
// character. (A Linux pseudo-terminal forces CS8, CREAD and no parity.)
termios awayfromformat(const Pty &p);

// Whether two settings records say the same: modes, line discipline,
// control characters and speeds.
bool sameattrs(const termios &a, const termios &b);

// Everything that reached fd until it has been quiet for quiet seconds,
// or until limit seconds in all have passed.
std::string drain(int fd, double quiet = 0.2, double limit = 10);

// Wait until at least n bytes are readable on fd; false on timeout.
bool waitreadable(int fd, int n, double limit = 5);

// Puts bytes on the line towards the port and waits until all have
// arrived, so one read sees them together; false (with the failure
// recorded) when they did not.
bool devicesends(const Pty &p, const std::string &bytes);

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
    double limit = 20;        // seconds; killed after this long
    bool closestderr = false; // start it with standard error closed
    std::string stderrpath;   // or with standard error on this file
    bool closestdin = false;  // start it with standard input closed
    int nofile = 0;           // its descriptor limit, when not 0
};

// A started child process: killed and reaped when it goes out of scope
// still running, so no test leaves one behind, whichever way it ends.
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

// Threads a test starts, stopped when this goes out of scope, whichever
// way the test ends. Each must end by itself, or once unblock has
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

// Starts argv (searched on PATH) with the standard streams alone, as
// execchild gives them.
pid_t spawn(const std::vector<std::string> &argv);

// Runs argv (argv[0] is a path) and collects its streams and exit status.
Outcome run(const std::vector<std::string> &argv, const RunOptions &opt = {});

// The same, with the ser binary under test as argv[0] and args after it.
Outcome runser(const std::vector<std::string> &args, const RunOptions &opt = {});

// argv for a program built for the target: behind the emulator's command
// and arguments when the tests run under user-mode emulation.
std::vector<std::string> target(std::vector<std::string> argv);

// Whether the tests run under user-mode emulation. Tracing with strace and
// programs that start other target programs are then out of reach.
bool emulated();

// argv as exec takes it. Built before fork: a child forked from a threaded
// test must not allocate.
std::vector<char *> execargs(const std::vector<std::string> &argv);

// In a child: closes every descriptor but the standard streams, so the
// program starts with those alone whatever the test process inherited, and
// execs args (searched on PATH). Never returns.
[[noreturn]] void execchild(const std::vector<char *> &args);

// The number of descriptors numbered from upwards that a process (this one
// when pid is 0) has open, from /proc; -1 when it cannot be read.
int openfds(pid_t pid = 0, int from = 0);

// Whether ser's system calls can be traced here: strace is installed and
// the build is native.
bool traceable();

// argv under strace, with the trace in log and strace's options (such as
// "-e", "trace=close"). A sanitized program runs there without its leak
// check, which cannot work under ptrace.
std::vector<std::string> straced(const std::string &log, const std::vector<std::string> &options,
                                 const std::vector<std::string> &argv);

// Temporary directory removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// Reading whole files, for checking that a file was left as it was.
std::string slurp(const std::string &path);

// Whether a program is on PATH.
bool have(const char *program);

// The C library's text for an error number, as the binary under test
// prints it: from the error-text program built with the same C library
// (run like the binary, under the emulator when there is one), or from
// this process's own strerror when no such program is given.
std::string errtext(int err);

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
// its expected and actual values on standard output, which would be
// caught as well.
template <class Body> Streams captured(Body body)
{
    Capture out(1), err(2);
    body();
    return {out.text(), err.text()};
}
