// SPDX-License-Identifier: MIT
// The plug guest's QEMU side (qemu.cpp): the guest booted with its three
// sockets served, the agent asked, QEMU's monitor driven.
#pragma once

#include <kit/kit.h>

#include <functional>
#include <string>
#include <vector>

namespace vmplug {

// The three sockets QEMU connects to: the adapter's far end, the agent's
// UART and the monitor (QMP).
enum { port, agent, monitor, channels };

struct Guest {
    std::string dir, error;
    kit::Child qemu; // killed and reaped at the end if still running
    kit::Fd listener[channels], conn[channels];
    std::string in[channels]; // what came, the port's bytes all kept
    double started = 0;
};

// Reads whatever the sockets have until PRED holds or SECONDS pass; false
// on the deadline, on QEMU's end or past the guest's own deadline.
bool pump(Guest &g, const std::function<bool()> &pred, double seconds);

// Writes text to a channel once QEMU has connected it.
bool send(Guest &g, int channel, const std::string &text);

// The first complete line of a channel that starts with PREFIX and holds
// each of WITH, taken out of what came (the prefix dropped); other lines
// stay.
bool takeline(std::string &in, const std::string &prefix, std::string &line,
              const std::vector<std::string> &with = {});

// One request to the agent and its answer: "@@ VERB ..." for "VERB ...".
std::string ask(Guest &g, const std::string &request, double seconds = 30);

// One QMP command; its "return" line, or "" with the error kept.
std::string qmp(Guest &g, const std::string &command);

// The QMP event NAME, as for a device its DEVICE_DELETED.
bool qmpevent(Guest &g, const std::string &name, const std::string &what);

// The QMP command that plugs an adapter with that id and serial number.
std::string adapter(const std::string &id, const std::string &serialnumber);

// Boots the guest of image, the adapter plugged from the start if plugged,
// and greets its monitor; false with g.error said.
bool boot(Guest &g, const std::string &cache, const std::string &image, bool plugged);

} // namespace vmplug
