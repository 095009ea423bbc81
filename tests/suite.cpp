// SPDX-License-Identifier: MIT
#include "suite.h"
#include "emulator.h"

#include <string.h>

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
