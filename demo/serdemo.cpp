// SPDX-License-Identifier: MIT
// ser-demo - try ser without hardware.
//
//   ser-demo              run ser against a simulated device: a new
//                         pseudo-terminal whose far end this program plays
//   ser-demo DEVICE       run ser on DEVICE, a real port
//   ser-demo -- CMD ...   run CMD ... with the simulated device's path as its
//                         last argument (an installed, emulated or traced ser)
//
// With the simulated device it prints what the device received and the line
// format the port was left in, and exits with ser's status (1 as well when
// the device did not receive exactly one carriage return).

#include <kit/kit.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *serbinary = SER_BINARY;

void complaint(const std::string &what)
{
    fprintf(stderr, "ser-demo: %s\n", what.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 2 && strcmp(argv[1], "--") != 0) {
        // A real port: ser itself, on it.
        execl(serbinary, "ser", argv[1], static_cast<char *>(nullptr));
        fprintf(stderr, "ser-demo: %s: %s\n", serbinary, strerror(errno));
        return 1;
    }
    kit::complain = complaint;

    // The port is held open here too, so the line stays up and its
    // settings can be read. It starts from another format, so the change
    // shows.
    kit::Pty p;
    if (!p.ok())
        return 1;
    p.setattrs(kit::awayfromformat(p.attrs()));
    const std::string before = kit::formatwords(p.attrs());

    // -- CMD ...: the command, then the port's path.
    std::vector<std::string> args{serbinary, p.path};
    if (argc >= 3) {
        args.assign(argv + 2, argv + argc);
        args.push_back(p.path);
    }
    const std::vector<char *> exec = kit::execargs(args);
    kit::Child child(fork());
    if (child.pid < 0) {
        complaint(std::string("fork: ") + strerror(errno));
        return 1;
    }
    if (child.pid == 0)
        kit::execchild(exec);
    const int status = child.wait(60);
    const int code = status < 0          ? 1
                     : WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status);

    const std::string got = kit::drain(p.master);
    const std::string after = kit::formatwords(p.attrs());

    printf("device %s received %zu byte%s:", p.path.c_str(), got.size(),
           got.size() == 1 ? "" : "s");
    for (size_t i = 0; i < got.size() && i < 16; ++i)
        printf(" %02x", static_cast<unsigned char>(got[i]));
    printf("%s, line %s (was %s)\n", got.size() > 16 ? " ..." : "", after.c_str(), before.c_str());
    if (status < 0)
        printf("ser did not end within 60 s and was stopped\n");
    else if (code != 0)
        printf("ser exited with status %d\n", code);
    fflush(stdout);
    if (code != 0)
        return code;
    return got == "\r" ? 0 : 1;
}
