// SPDX-License-Identifier: MIT
// Reading strace logs: which calls a program made, and what it did to the
// descriptor of its port.

#include "kit.h"

#include <ctype.h>
#include <stdlib.h>

namespace kit {

namespace {

// The call of one line of a log; false for lines that are no call.
bool parse(const std::string &line, Call &c)
{
    size_t at = 0;
    // With -f, a process number comes first.
    while (at < line.size() && (isdigit(static_cast<unsigned char>(line[at])) || line[at] == ' '))
        ++at;
    const size_t open = line.find('(', at);
    if (open == std::string::npos || open == at)
        return false;
    for (size_t i = at; i < open; ++i)
        if (!isalnum(static_cast<unsigned char>(line[i])) && line[i] != '_')
            return false;
    c.name = line.substr(at, open - at);
    c.line = line;

    const std::string args = line.substr(open + 1);
    char *end = nullptr;
    const long first = strtol(args.c_str(), &end, 10);
    if (end != args.c_str() && (*end == ',' || *end == ')'))
        c.fd = first;
    const size_t quote = args.find('"');
    if (quote != std::string::npos) {
        size_t close = quote + 1;
        while (close < args.size() && args[close] != '"')
            close += args[close] == '\\' ? size_t{2} : size_t{1};
        c.path = args.substr(quote + 1, close - quote - 1);
    }
    const size_t comma = args.find(", ");
    if ((c.name == "ioctl" || c.name == "fcntl" || c.name == "fcntl64") &&
        comma != std::string::npos) {
        std::string req = args.substr(comma + 2, args.find_first_of(",)", comma + 2) - comma - 2);
        // strace names some numbers twice ("SNDCTL_TMR_START or TCSETS"):
        // the last name is the terminal's.
        const size_t alias = req.rfind(" or ");
        c.request = alias == std::string::npos ? req : req.substr(alias + 4);
    }
    // strace pads short calls before the result: "close(3)      = 0".
    const size_t eq = line.rfind(" = ");
    if (eq != std::string::npos)
        c.result = strtol(line.c_str() + eq + 3, nullptr, 10);
    c.injected = line.find("(INJECTED") != std::string::npos; // "(INJECTED: args)" too
    return true;
}

bool sleeps(const Call &c)
{
    return c.name == "nanosleep" || c.name == "clock_nanosleep" ||
           c.name == "clock_nanosleep_time64";
}

} // namespace

std::vector<Call> tracecalls(const std::string &log)
{
    std::vector<Call> all;
    for (const std::string &line : lines(log)) {
        Call c;
        if (parse(line, c))
            all.push_back(c);
    }
    return all;
}

std::vector<Call> portcalls(const std::string &log, const std::string &path)
{
    std::vector<Call> got;
    long port = -1, node = -1;
    bool closed = false;
    for (const Call &c : tracecalls(log)) {
        if (port < 0) {
            // A C library opens with open or openat. A look-up of the path
            // that opens nothing (O_PATH) is not the port's open: that is
            // the open of the look-up's descriptor through /proc, if any.
            if ((c.name != "open" && c.name != "openat") || c.result < 0)
                continue;
            if (c.path == path && c.line.find("O_PATH") != std::string::npos) {
                node = c.result;
            } else if (c.path == path ||
                       (node >= 0 && c.path == "/proc/self/fd/" + std::to_string(node))) {
                port = c.result;
                got.push_back(c);
            }
        } else if ((c.fd == port && !closed) || sleeps(c)) {
            got.push_back(c);
            closed = closed || (c.name == "close" && c.fd == port);
        }
    }
    return got;
}

} // namespace kit
