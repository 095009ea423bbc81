// SPDX-License-Identifier: MIT
#include "guest.h"

#include <kit/kit.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

namespace vmguest {

std::string hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (const char ch : bytes) {
        // The cast keeps a byte such as 0xff from being sign-extended to ffffffff; b then just
        // holds a space, two digits and the NUL.
        snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", static_cast<unsigned char>(ch));
        out += b;
    }
    return out.empty() ? "(none)" : out;
}

std::string unhex(const std::string &digits)
{
    std::string out;
    // An odd last digit is dropped, and a pair that is not hex becomes a zero byte.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

Fields fields(const std::string &text)
{
    Fields out;
    // The last word ends at text.size(), so at becomes size + 1 and the loop stops; doubled spaces
    // give empty words, skipped for want of a '='.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(at, end - at);
        const size_t eq = word.find('=');
        // Only the first '=' splits, so "a=b=c" gives a the value "b=c"; a repeated key keeps its
        // last value.
        if (eq != std::string::npos)
            out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

std::string get(const Fields &f, const std::string &key)
{
    const auto it = f.find(key);
    return it == f.end() ? "(missing)" : it->second;
}

long number(const Fields &f, const std::string &key)
{
    const auto it = f.find(key);
    // A field that is there but has no leading number gives 0, not -1.
    return it == f.end() ? -1 : strtol(it->second.c_str(), nullptr, 10);
}

int listenat(const std::string &path, std::string &error)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, since the copy below includes the NUL.
    if (path.size() >= sizeof sa.sun_path) {
        error = "socket path too long: " + path;
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(fd, 1) != 0) {
        // The message is built before close, which may change errno.
        error = "cannot listen on " + path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> qemucommand(const std::string &qemu, int megabytes,
                                     const std::string &kernel, const std::string &initrd)
{
    // The accelerator stays an argument of its own: harness.cpp looks for exactly "tcg" to add
    // thread=single.
    return {qemu,
            "-accel",
            "tcg",
            "-m",
            std::to_string(megabytes),
            "-smp",
            "1",
            "-nodefaults",
            "-no-user-config",
            "-display",
            "none",
            "-no-reboot",
            "-kernel",
            kernel,
            "-initrd",
            initrd};
}

pid_t startqemu(const std::vector<std::string> &args, const std::string &log)
{
    const std::vector<char *> argv = kit::execargs(args);
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child because fork does not pass it on; it survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // _exit leaves the parent's buffered output and exit handlers alone; the caller sees
        // status 127 from waitpid.
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        kit::execchild(argv);
    }
    return pid;
}

int unprepared(const std::string &guest, const std::string &missing)
{
    // Only the exact value "true" makes this a failure; CI=1 still skips.
    const char *ci = getenv("CI");
    if (ci && strcmp(ci, "true") == 0) {
        fprintf(stderr, "FAILED: cannot prepare the %s guest: %s\n", guest.c_str(),
                missing.c_str());
        return 1;
    }
    printf("SKIPPED: %s; then run ctest -L vm\n", missing.c_str());
    return 77;
}

void finish(const std::string &dir)
{
    if (getenv("SER_VM_KEEP")) {
        printf("the run's files are kept in %s\n", dir.c_str());
        return;
    }
    // With an error_code, a failed removal does not throw, so the tests' status stands.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace vmguest
