// SPDX-License-Identifier: MIT
// The host's side of the serial driver tests. Boots one guest under QEMU
// with the port under test's far end on a Unix socket that this program
// serves (it records every byte and plays the device, answering "OK" CR LF
// to "AT" CR), or on the gadget side of a USB link inside the guest; lets
// the guest run ser, the library program, the bad-input runs and the
// held-output runs, and then checks what the guest reported, what reached
// the far end and what the chip's witness (vm/trace.h) saw of its format.
//
// Usage: ser_vm_tests TARGET CACHEDIR [gtest options], TARGET being one of
// the table below. Exits 77 (skipped) when QEMU or the guest's parts are
// missing outside CI; under CI=true that is a failure.

#include "guest.h"
#include "trace.h"

#include <kit/check.h>
#include <kit/kit.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using vmguest::Fields;
using vmguest::hex;
using vmguest::number;
using vmtrace::Chip;
using vmtrace::Format;

// ---------------------------------------------------------------- targets

// The programs a guest runs, from one build of this tree, and the C library
// they need there (none for the static musl builds).
struct Build {
    const char *name;
    const char *dir;   // the build's directory; ser at its top, the others in vm/
    const char *libc;  // where the cross C library lives, or "" for the host's
    const char *glibc; // the C library and loader files in it, or nullptr: static
    const char *loader;
    const char *package;          // Debian's package for its compiler, for a missing-part line
    const char *interp = nullptr; // where the programs look for the loader, if not at its path
};

constexpr Build builds[] = {
    {"x86", VM_BIN_DIR "/..", "", "lib/x86_64-linux-gnu/libc.so.6", "lib64/ld-linux-x86-64.so.2",
     "g++"},
    {"aarch64", VM_BIN_DIR "/aarch64", "/usr/aarch64-linux-gnu", "lib/libc.so.6",
     "lib/ld-linux-aarch64.so.1", "g++-aarch64-linux-gnu"},
    {"armhf", VM_BIN_DIR "/armhf", "/usr/arm-linux-gnueabihf", "lib/libc.so.6",
     "lib/ld-linux-armhf.so.3", "g++-arm-linux-gnueabihf"},
    {"riscv64", VM_BIN_DIR "/riscv64", "/usr/riscv64-linux-gnu", "lib/libc.so.6",
     "lib/ld-linux-riscv64-lp64d.so.1", "g++-riscv64-linux-gnu"},
    {"ppc64el", VM_BIN_DIR "/ppc64el", "/usr/powerpc64le-linux-gnu", "lib/libc.so.6",
     "lib/ld64.so.2", "g++-powerpc64le-linux-gnu", "lib64/ld64.so.2"},
    {"mips64el", VM_BIN_DIR "/mips64el", "/usr/mips64el-linux-gnuabi64", "lib/libc.so.6",
     "lib64/ld.so.1", "g++-mips64el-linux-gnuabi64"},
    {"s390x", VM_BIN_DIR "/s390x", "/usr/s390x-linux-gnu", "lib/libc.so.6", "lib/ld64.so.1",
     "g++-s390x-linux-gnu"},
    {"musl-x86_64", VM_BIN_DIR "/musl-x86_64", "", nullptr, nullptr, "musl-dev"},
    {"musl-aarch64", VM_BIN_DIR "/musl-aarch64", "", nullptr, nullptr, "g++-aarch64-linux-gnu"},
    {"musl-armhf", VM_BIN_DIR "/musl-armhf", "", nullptr, nullptr, "g++-arm-linux-gnueabihf"},
};

// What a guest is: the board, its kernel and modules from the cache, the
// build it runs, its devices, and what it can show; a board leaves out
// what it has as most do.
struct Target {
    const char *name;
    const char *qemu;
    const char *arch;                // the cache's subdirectory: kernel, busybox, module sets
    const char *kernel;              // file in it
    const char *dtb = nullptr;       // device tree in it, or nullptr
    const char *modules = "modules"; // module set in it, loaded in its order
    const char *build;               // which of builds
    const char *console, *port;
    const char *marker = nullptr; // the UART whose formats split the chip's trace into steps
    const char *gadget = nullptr; // the far end inside the guest (USB gadget), else the socket
    const char *append;
    Chip witness = Chip::none; // what shows the chip's format
    bool counts = true;        // the driver's TIOCGICOUNT counts the bytes it sends
    bool holds = true;         // the driver keeps output held back while output is stopped
    // The model raises CTS; else away leaves out crtscts, which would hold
    // the byte for ever.
    bool cts = true;
    // One host thread for all the board's cores: those Linux leaves parked
    // spin, and would keep host cores busy.
    bool singlethread = false;
    const char *off = "poweroff -f";  // the busybox command that ends QEMU
    const char *late = nullptr;       // a module set loaded after the steps, before off
    Format away = {19200, 'E', 7, 2}; // the chip's format after vmprobe away, as it takes it
    // The settings after it, as the driver keeps them.
    const char *awaywords = "19200 7E2 -clocal cread";
    std::vector<std::string> qemuargs; // the ports' wiring; "@" is the run's directory
    // What the guest runs: the steps on a UART (below), the shorter ones
    // for a terminal that keeps no line settings (the SCLP's), or none;
    // and the test suite of a build of vm/build-suite, or none.
    enum { uartsteps, sclpsteps, nosteps } steps = uartsteps;
    const char *suite = nullptr;
    int seconds = 150;   // boot to power-off
    bool banner = false; // lines written on the port before Linux runs (firmware, boot loader)
    bool strace = true;  // the suite has strace
};

#define PORT_SOCKET "socket,id=port,path=@/port.sock,server=off,logfile=@/port.log"
#define CONSOLE_FILE "file,id=con,path=@/console.log"

// The x86 PC with the port on its second 16550.
Target uart16550(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-x86_64",
            .arch = "amd64",
            .kernel = "vmlinux",
            .build = b,
            .console = "/dev/ttyS0",
            .port = "/dev/ttyS1",
            .marker = "/dev/ttyS2",
            .append = "console=ttyS0,115200",
            .witness = Chip::uart16550,
            .qemuargs = {"-M", "pc", "-chardev", CONSOLE_FILE, "-serial", "chardev:con", "-chardev",
                         PORT_SOCKET, "-serial", "chardev:port", "-chardev", "null,id=mark",
                         "-serial", "chardev:mark"}};
}

// An FTDI FT232 on QEMU's xHCI. usb-serial passes each byte on to the
// adapter whether or not output is stopped: it cannot hold it back.
Target ftdi(const char *name, const char *b)
{
    Target t = uart16550(name, b);
    t.port = "/dev/ttyUSB0";
    t.marker = "/dev/ttyS1";
    t.witness = Chip::ftdi;
    t.holds = false;
    t.qemuargs = {"-M",       "pc",           "-chardev", CONSOLE_FILE,
                  "-serial",  "chardev:con",  "-chardev", "null,id=mark",
                  "-serial",  "chardev:mark", "-device",  "qemu-xhci",
                  "-chardev", PORT_SOCKET,    "-device",  "usb-serial,chardev=port"};
    return t;
}

// USB CDC-ACM with no USB device from QEMU: the kernel's dummy host
// controller with the serial gadget on it; ttyGS0 plays the device, usbmon
// shows the line coding and the bytes on the bus. cdc-acm hands each byte
// to the bus whether or not output is stopped, and counts none.
Target acm(const char *name, const char *b)
{
    Target t = uart16550(name, b);
    t.modules = "acm";
    t.port = "/dev/ttyACM0";
    t.marker = nullptr;
    t.gadget = "/dev/ttyGS0";
    t.witness = Chip::usbmon;
    t.counts = false;
    t.holds = false;
    t.qemuargs = {"-M", "pc", "-chardev", CONSOLE_FILE, "-serial", "chardev:con"};
    return t;
}

// The arm64 virt board's PL011, the console on virtio, a PCI 16550 marker.
Target pl011(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-aarch64",
            .arch = "arm64",
            .kernel = "vmlinuz",
            .build = b,
            .console = "/dev/hvc0",
            .port = "/dev/ttyAMA0",
            .marker = "/dev/ttyS0",
            .append = "console=hvc0",
            .witness = Chip::pl011,
            .qemuargs = {"-M", "virt", "-cpu", "cortex-a57", "-chardev", PORT_SOCKET, "-serial",
                         "chardev:port", "-device", "virtio-serial-device", "-chardev",
                         CONSOLE_FILE, "-device", "virtconsole,chardev=con", "-chardev",
                         "null,id=mark", "-device", "pci-serial,chardev=mark"}};
}

// The i.MX6UL board's second UART; QEMU's model traces nothing, so the
// witnesses are the far end's bytes, the driver's counters and the
// settings read back. Power-off does not end this board; reboot does.
Target imx(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-arm",
            .arch = "armhf",
            .kernel = "vmlinuz",
            .dtb = "imx6ul-14x14-evk.dtb",
            .build = b,
            .console = "/dev/ttymxc0",
            .port = "/dev/ttymxc1",
            .append = "console=ttymxc0,115200",
            .off = "reboot -f",
            .qemuargs = {"-M", "mcimx6ul-evk", "-chardev", CONSOLE_FILE, "-serial", "chardev:con",
                         "-chardev", PORT_SOCKET, "-serial", "chardev:port"}};
}

// RISC-V virt's ns16550a (8250 through of_serial), the console on virtio
// over PCI (built in, where virtio-mmio is a module), a PCI 16550 marker.
// OpenSBI prints its banner on the port first.
Target riscv64(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-riscv64",
            .arch = "riscv64",
            .kernel = "vmlinux",
            .build = b,
            .console = "/dev/hvc0",
            .port = "/dev/ttyS0",
            .marker = "/dev/ttyS1",
            .append = "console=hvc0",
            .witness = Chip::virt16550,
            .qemuargs = {"-M", "virt", "-chardev", PORT_SOCKET, "-serial", "chardev:port",
                         "-device", "virtio-serial-pci", "-chardev", CONSOLE_FILE, "-device",
                         "virtconsole,chardev=con", "-chardev", "null,id=mark", "-device",
                         "pci-serial,chardev=mark"},
            .banner = true};
}

// POWER's pseries machine: the console on the hypervisor's virtual
// terminal (hvc0), the port and the marker on two 16550s on PCI.
Target ppc64el(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-ppc64",
            .arch = "ppc64el",
            .kernel = "vmlinux",
            .build = b,
            .console = "/dev/hvc0",
            .port = "/dev/ttyS0",
            .marker = "/dev/ttyS1",
            .append = "console=hvc0",
            .witness = Chip::uart16550,
            .qemuargs = {"-M", "pseries", "-chardev", CONSOLE_FILE, "-device",
                         "spapr-vty,chardev=con", "-chardev", PORT_SOCKET, "-device",
                         "pci-serial,chardev=port", "-chardev", "null,id=mark", "-device",
                         "pci-serial,chardev=mark"}};
}

// The Raspberry Pi 3's PL011 (amba-pl011), its Bluetooth child taken out
// of the device tree; the console on the mini UART, which also marks the
// steps. The board has four cores and 1 GB; Linux brings up one.
Target rpi3pl011(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-aarch64",
            .arch = "arm64",
            .kernel = "vmlinuz",
            .dtb = "bcm2837-rpi-3-b.dtb",
            .build = b,
            .console = "/dev/ttyS1",
            .port = "/dev/ttyAMA0",
            .marker = "/dev/ttyS1",
            .append = "console=ttyS1 maxcpus=1",
            .witness = Chip::rpi3pl011,
            .singlethread = true,
            .off = "reboot -f",
            .late = "rpi3",
            .qemuargs = {"-M", "raspi3b", "-m", "1G", "-smp", "4", "-trace",
                         "enable=memory_region_ops_write", "-chardev", PORT_SOCKET, "-serial",
                         "chardev:port", "-chardev", CONSOLE_FILE, "-serial", "chardev:con"}};
}

// The Orange Pi PC's second UART (8250_dw, DesignWare), its first the
// console and its third the marker, both switched on in the device tree.
Target orangepi(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-arm",
            .arch = "armhf",
            .kernel = "vmlinuz",
            .dtb = "sun8i-h3-orangepi-pc.dtb",
            .build = b,
            .console = "/dev/ttyS0",
            .port = "/dev/ttyS1",
            .marker = "/dev/ttyS2",
            .append = "console=ttyS0,115200 maxcpus=1",
            .witness = Chip::dw8250,
            .singlethread = true,
            .qemuargs = {"-M", "orangepi-pc", "-m", "1G", "-smp", "4", "-chardev", CONSOLE_FILE,
                         "-serial", "chardev:con", "-chardev", PORT_SOCKET, "-serial",
                         "chardev:port", "-chardev", "null,id=mark", "-serial", "chardev:mark"}};
}

// The Samsung Exynos4210 board's first UART (samsung-uart), the second
// the console and the third the marker, its device tree as Debian ships
// it. The board has two cores; Linux brings up one.
Target exynos(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-arm",
            .arch = "armhf",
            .kernel = "vmlinuz",
            .dtb = "exynos4210-smdkv310.dtb",
            .build = b,
            .console = "/dev/ttySAC1",
            .port = "/dev/ttySAC0",
            .marker = "/dev/ttySAC2",
            .append = "console=ttySAC1,115200 maxcpus=1",
            .witness = Chip::exynos,
            .singlethread = true,
            .awaywords = "19200 7E2 clocal cread", // the driver keeps clocal on
            .qemuargs = {"-M",       "smdkc210",
                         "-smp",     "2",
                         "-trace",   "enable=exynos_uart_update_params",
                         "-trace",   "enable=exynos_uart_tx",
                         "-chardev", PORT_SOCKET,
                         "-serial",  "chardev:port",
                         "-chardev", CONSOLE_FILE,
                         "-serial",  "chardev:con",
                         "-chardev", "null,id=mark",
                         "-serial",  "chardev:mark",
                         "-chardev", "null,id=spare",
                         "-serial",  "chardev:spare"}};
}

// The Xilinx ZynqMP ZCU102's second UART (xuartps, Cadence), the first the
// console and the marker; a fixed clock in the device tree stands in for
// the platform firmware's.
Target zcu102(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-aarch64",
            .arch = "arm64",
            .kernel = "vmlinuz",
            .dtb = "zynqmp-zcu102-rev1.0.dtb",
            .build = b,
            .console = "/dev/ttyPS0",
            .port = "/dev/ttyPS1",
            .marker = "/dev/ttyPS0",
            .append = "console=ttyPS0,115200 maxcpus=1",
            .witness = Chip::cadence,
            // The model's CTS stays low (a socket has no modem lines) and the
            // serial core honours it: with crtscts the byte would never leave.
            .cts = false,
            .qemuargs = {"-M", "xlnx-zcu102", "-m", "2G", "-trace",
                         "enable=memory_region_ops_write", "-chardev", CONSOLE_FILE, "-serial",
                         "chardev:con", "-chardev", PORT_SOCKET, "-serial", "chardev:port"}};
}

// The SiFive HiFive Unleashed's second UART (sifive-serial) on QEMU's own
// device tree, the first the console and the marker; OpenSBI from
// qemu-system-data. The chip has 8 data bits and no parity whatever the
// settings say.
Target sifive(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-riscv64",
            .arch = "riscv64",
            .kernel = "vmlinux",
            .build = b,
            .console = "/dev/ttySIF0",
            .port = "/dev/ttySIF1",
            .marker = "/dev/ttySIF0",
            .append = "console=ttySIF0 maxcpus=1",
            .witness = Chip::sifive,
            .singlethread = true,
            .off = "reboot -f",
            // The driver keeps 8 data bits whatever it is asked and keeps
            // parenb though the chip has no parity.
            .away = {19200, 'N', 8, 2},
            .awaywords = "19200 8E2 -clocal cread",
            .qemuargs = {"-M", "sifive_u", "-m", "512", "-smp", "2", "-trace",
                         "enable=memory_region_ops_write", "-chardev", CONSOLE_FILE, "-serial",
                         "chardev:con", "-chardev", PORT_SOCKET, "-serial", "chardev:port"}};
}

// The Raspberry Pi 3's mini UART (8250_bcm2835aux), the Pi's serial0 by
// default; the PL011 the console and the marker. The chip has 7 or 8
// data bits, no parity and one stop bit.
Target rpi3mini(const char *name, const char *b)
{
    Target t = rpi3pl011(name, b);
    t.console = "/dev/ttyAMA0";
    t.port = "/dev/ttyS1";
    t.marker = "/dev/ttyAMA0";
    t.append = "console=ttyAMA0 maxcpus=1";
    t.witness = Chip::rpi3mini;
    // QEMU's model takes the divisor's high byte for the interrupt enable
    // register: at 19200 (divisor 0x0a2c) it enables the transmit interrupt
    // and the guest stalls in it; at 38400 (0x0516) it does not.
    t.away = {38400, 'N', 7, 1};
    // The driver keeps 7 data bits and drops parity and the second stop
    // bit from the settings, as the chip does.
    t.awaywords = "38400 7N1 -clocal cread";
    // The model's CTS stays low and the serial core honours it.
    t.cts = false;
    t.qemuargs = {"-M",       "raspi3b",    "-m",      "1G",
                  "-smp",     "4",          "-trace",  "enable=memory_region_ops_write",
                  "-chardev", CONSOLE_FILE, "-serial", "chardev:con",
                  "-chardev", PORT_SOCKET,  "-serial", "chardev:port"};
    return t;
}

// The MIPS Malta board's three 16550s: the south bridge's two on ISA (the
// marker, the port), clocked as the PC's, and the CBUS one (the console),
// whose clock of twice that cannot give the marker's 110 baud exactly.
Target mips64el(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-mips64el",
            .arch = "mips64el",
            .kernel = "vmlinuz",
            .build = b,
            .console = "/dev/ttyS2",
            .port = "/dev/ttyS1",
            .marker = "/dev/ttyS0",
            .append = "console=ttyS2,115200",
            .witness = Chip::uart16550,
            .qemuargs = {"-M", "malta", "-cpu", "5KEf", "-chardev", "null,id=mark", "-serial",
                         "chardev:mark", "-chardev", PORT_SOCKET, "-serial", "chardev:port",
                         "-chardev", CONSOLE_FILE, "-serial", "chardev:con"}};
}

// IBM Z: no 8250; the port is the service processor's VT220 terminal
// (sclp_vt220), whose driver keeps no line settings, and the console is
// on virtio. The guest runs the suite too.
Target s390x(const char *name, const char *b)
{
    return {.name = name,
            .qemu = "qemu-system-s390x",
            .arch = "s390x",
            .kernel = "vmlinuz",
            .modules = "console",
            .build = b,
            .console = "/dev/hvc0",
            .port = "/dev/ttysclp0",
            .append = "console=hvc0",
            .counts = false,
            .qemuargs = {"-M", "s390-ccw-virtio", "-chardev", PORT_SOCKET, "-device",
                         "sclpconsole,chardev=port", "-device", "virtio-serial-ccw", "-chardev",
                         CONSOLE_FILE, "-device", "virtconsole,chardev=con"},
            .steps = Target::sclpsteps,
            .suite = "s390x",
            .seconds = 420,
            .banner = true,
            // Under strace, QEMU's s390x takes 2 to 7.5 s for a run of ser
            // on a busy machine, where the hang-up test allows 5.
            .strace = false};
}

// A board's guest that runs the test suite of the build alone.
Target suite(Target t, const char *name)
{
    t.name = name;
    t.steps = Target::nosteps;
    t.suite = t.build;
    t.seconds = 420;
    return t;
}

std::vector<Target> targets()
{
    return {uart16550("uart16550", "x86"),
            ftdi("ftdi", "x86"),
            acm("acm", "x86"),
            pl011("pl011", "aarch64"),
            imx("imx", "armhf"),
            riscv64("riscv64", "riscv64"),
            ppc64el("ppc64el", "ppc64el"),
            mips64el("mips64el", "mips64el"),
            s390x("s390x", "s390x"),
            pl011("pl011-armhf", "armhf"),
            suite(ppc64el("", "ppc64el"), "ppc64el-suite"),
            suite(mips64el("", "mips64el"), "mips64el-suite"),
            suite(pl011("", "armhf"), "armhf-suite"),
            uart16550("uart16550-musl", "musl-x86_64"),
            ftdi("ftdi-musl", "musl-x86_64"),
            acm("acm-musl", "musl-x86_64"),
            pl011("pl011-musl", "musl-aarch64"),
            imx("imx-musl", "musl-armhf"),
            rpi3pl011("rpi3-pl011", "aarch64"),
            rpi3pl011("rpi3-pl011-musl", "musl-aarch64"),
            orangepi("orangepi", "armhf"),
            orangepi("orangepi-musl", "musl-armhf"),
            exynos("exynos", "armhf"),
            exynos("exynos-musl", "musl-armhf"),
            zcu102("zcu102", "aarch64"),
            zcu102("zcu102-musl", "musl-aarch64"),
            sifive("sifive", "riscv64"),
            rpi3mini("rpi3-mini", "aarch64"),
            rpi3mini("rpi3-mini-musl", "musl-aarch64")};
}

// Debian's package of a QEMU system emulator.
const char *qemupackage(const char *qemu)
{
    const struct {
        const char *program, *package;
    } packages[] = {
        {"qemu-system-x86_64", "qemu-system-x86"},    {"qemu-system-aarch64", "qemu-system-arm"},
        {"qemu-system-arm", "qemu-system-arm"},       {"qemu-system-ppc64", "qemu-system-ppc"},
        {"qemu-system-mips64el", "qemu-system-mips"}, {"qemu-system-riscv64", "qemu-system-misc"},
        {"qemu-system-s390x", "qemu-system-misc"},
    };
    for (const auto &p : packages)
        if (strcmp(p.program, qemu) == 0)
            return p.package;
    return "qemu-system";
}

const Build *findbuild(const char *name)
{
    for (const Build &b : builds)
        if (strcmp(b.name, name) == 0)
            return &b;
    return nullptr;
}

struct File {
    std::string host, guest;
};

// Where the suite build of a target lies.
std::string suitedir(const Target &t)
{
    return std::string(VM_BIN_DIR) + "/suite-" + t.suite;
}

// The files a target's guest holds besides its modules. The suite build's
// programs lie at the paths they have here, which the suite has compiled
// in, with the C++ library beside the C library.
std::vector<File> guestfiles(const Target &t, const std::string &cache)
{
    const Build &b = *findbuild(t.build);
    const std::string dir = b.dir;
    std::vector<File> files = {{cache + "/" + t.arch + "/busybox", "bin/busybox"},
                               {dir + "/ser", "bin/ser"},
                               {dir + "/vm/vmprobe", "bin/vmprobe"},
                               {dir + "/vm/vmlib", "bin/vmlib"}};
    if (b.glibc) {
        const std::string root = b.libc;
        files.push_back({root + "/" + b.glibc, b.glibc});
        files.push_back({root + "/" + b.loader, b.interp ? b.interp : b.loader});
        if (t.suite)
            for (const char *lib : {"lib/libm.so.6", "lib/libstdc++.so.6", "lib/libgcc_s.so.1"})
                files.push_back({root + "/" + lib, lib});
    }
    if (t.suite) {
        // strace for the suite's own architecture, which the build's
        // name is; its tests trace ser.
        if (t.strace)
            files.push_back({cache + "/" + t.suite + "/strace", "bin/strace"});
        const std::string top = suitedir(t);
        files.push_back({top + "/tests/ser_tests", (top + "/tests/ser_tests").substr(1)});
        // The programs and preloaded libraries the suite starts.
        std::error_code ec;
        for (const std::string sub : {"", "/tests"})
            for (const auto &e : std::filesystem::directory_iterator(top + sub, ec)) {
                const std::string path = e.path().string();
                const auto perms = e.status(ec).permissions();
                if (e.is_regular_file(ec) && path != top + "/tests/ser_tests" &&
                    (perms & std::filesystem::perms::owner_exec) != std::filesystem::perms::none)
                    files.push_back({path, path.substr(1)});
            }
    }
    return files;
}

// ---------------------------------------------------------------- helpers

bool writefile(const std::string &path, const std::string &data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

void replaceall(std::string &s, const std::string &key, const std::string &value)
{
    for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size())
        s.replace(at, key.size(), value);
}

// ---------------------------------------------------------------- initramfs

// One newc archive entry.
void cpioentry(std::string &out, const std::string &name, unsigned mode, const std::string &data,
               unsigned rmajor = 0, unsigned rminor = 0)
{
    static unsigned ino = 1;
    char head[111];
    snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino++,
             mode, 0U, 0U, 1U, 0U, static_cast<unsigned>(data.size()), 0U, 0U, rmajor, rminor,
             static_cast<unsigned>(name.size() + 1), 0U);
    out += head;
    out += name;
    out += '\0';
    out.append((4 - out.size() % 4) % 4, '\0');
    out += data;
    out.append((4 - out.size() % 4) % 4, '\0');
}

// The guest's init: load the modules, wait for the devices, then run the
// steps, each between two marks. A mark sets the marker UART's format (the
// chip's trace shows it), or is a line in the copy of the usbmon text after
// every request queued so far; a target with neither has no marks.
std::string initscript(const Target &t)
{
    std::string s = R"(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin LD_LIBRARY_PATH=/lib
mount -t devtmpfs dev /dev
exec </dev/null >/dev/null 2>&1
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t debugfs debug /sys/kernel/debug
for m in $(cat /modules/order); do insmod /modules/$m.ko; done
for d in DEVICES; do
  i=0
  while [ ! -e $d ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
done
# A virtio console may be there before it can be opened.
i=0
while ! (: >CONSOLE) 2>/dev/null && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
exec >CONSOLE 2>&1
echo "@@ begin"
read up idle </proc/uptime
echo "@@ boot up seconds=$up"
for d in DEVICES; do [ -e $d ] || echo "@@ error no device $d"; done
)";
    std::string devices = std::string(t.console) + " " + t.port;
    if (t.marker) {
        // Each step's marker speed, as the code the guest's C library takes.
        devices += std::string(" ") + t.marker;
        s += "mark() {\n  case $1 in\n";
        for (int step = 0; step < vmtrace::marks; step++)
            s += "  " + std::to_string(step) + ") vmprobe mark MARK " +
                 std::to_string(kit::speedcode(vmtrace::markspeed(t.witness, step))) + ";;\n";
        s += "  esac\n}\nvmprobe hold MARK " +
             std::to_string(kit::speedcode(vmtrace::markspeed(t.witness, 0))) + "\n";
    } else if (t.witness == Chip::usbmon) {
        s += "mark() { vmprobe usbmark /tmp/mon.pid $1; }\n"
             "vmprobe monitor /sys/kernel/debug/usb/usbmon/0u /tmp/mon /tmp/mon.pid\n";
    } else {
        s += "mark() { :; }\n";
    }
    if (t.gadget) {
        devices += std::string(" ") + t.gadget;
        s += std::string("vmprobe far ") + t.gadget + " /tmp/far\n";
    }
    if (t.steps == Target::uartsteps)
        s += R"(mark 1
vmprobe away PORT awayARGS
mark 2
vmprobe run tool /bin/ser PORT
mark 3
vmprobe show PORT aftertool
vmprobe canon PORT canonARGS
mark 4
vmlib PORT
mark 5
vmprobe show PORT afterlib
mark 6
vmprobe run noarg /bin/ser
vmprobe run missing /bin/ser /nonexistent
vmprobe run directory /bin/ser /
vmprobe run null /bin/ser /dev/null
mark 7
vmprobe show PORT afterbad
mark 8
vmprobe stop PORT /tmp/held
vmprobe run held /bin/ser PORT
vmprobe show PORT heldrun
vmprobe end /tmp/held
vmprobe show PORT released
mark 9
vmprobe run flowing /bin/ser PORT
mark 10
vmprobe show PORT afterflowing
)";
    // A terminal that keeps no line settings: what it kept of the away
    // format, ser on it, and the library's exchange.
    if (t.steps == Target::sclpsteps)
        s += R"(vmprobe away PORT away
vmprobe run tool /bin/ser PORT
vmprobe show PORT aftertool
vmprobe canon PORT canon
vmlib PORT
vmprobe show PORT afterlib
)";
    if (t.gadget)
        s += "vmprobe end /tmp/far\n";
    if (t.witness == Chip::usbmon)
        s += "mark 11\nvmprobe end /tmp/mon.pid\nsed 's/^/@@ mon /' /tmp/mon\n";
    // The suite on pseudo-terminals of the guest's kernel, its output a
    // line each on the console; then the example program.
    if (t.suite) {
        s += R"(mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
cd /tmp
HOME=/tmp TMPDIR=/tmp SUITE/tests/ser_tests --gtest_color=no >/tmp/suite.log 2>&1
echo "@@ suite result status=$?"
sed 's/^/@@ suite| /' /tmp/suite.log
vmprobe run example SUITE/tests/c_caller
)";
        replaceall(s, "SUITE", suitedir(t));
    }
    s += "echo \"@@ end\"\n";
    if (t.late)
        s += "for m in $(cat /late/order); do insmod /late/$m.ko; done\n";
    s += std::string(t.off) + "\n";
    replaceall(s, "DEVICES", devices);
    replaceall(s, "CONSOLE", t.console);
    replaceall(s, "PORT", t.port);
    const std::string speed =
        t.away.baud == 19200 ? "" : " " + std::to_string(kit::speedcode(t.away.baud));
    replaceall(s, "awayARGS", std::string(t.cts ? "away" : "away nocts") + speed);
    replaceall(s, "canonARGS", "canon" + speed);
    if (t.marker)
        replaceall(s, "MARK", t.marker);
    return s;
}

bool initramfs(const Target &t, const std::string &cache, const std::string &path,
               std::string &error)
{
    std::string out, data;
    for (const char *dir : {"bin", "dev", "proc", "sys", "tmp", "lib", "lib64",
                            "lib/x86_64-linux-gnu", "modules", "late"})
        cpioentry(out, dir, S_IFDIR | 0755, "");
    // The suite starts programs as /usr/bin/NAME.
    cpioentry(out, "usr", S_IFDIR | 0755, "");
    cpioentry(out, "usr/bin", S_IFLNK | 0777, "../bin");
    cpioentry(out, "dev/console", S_IFCHR | 0600, "", 5, 1);
    cpioentry(out, "init", S_IFREG | 0755, initscript(t));
    // None of these files is empty: an empty one could not be read. The
    // directories of those deeper down come first.
    std::set<std::string> made = {"bin", "lib", "lib64", "lib/x86_64-linux-gnu"};
    for (const File &f : guestfiles(t, cache)) {
        if ((data = kit::slurp(f.host)).empty()) {
            error = "cannot read " + f.host;
            return false;
        }
        for (size_t slash = f.guest.find('/'); slash != std::string::npos;
             slash = f.guest.find('/', slash + 1))
            if (made.insert(f.guest.substr(0, slash)).second)
                cpioentry(out, f.guest.substr(0, slash), S_IFDIR | 0755, "");
        cpioentry(out, f.guest, S_IFREG | 0755, data);
    }
    // The order of the modules to load, none on some boards; the late ones
    // in a directory of their own.
    for (const auto &set : {std::pair<const char *, const char *>{t.modules, "modules/"},
                            std::pair<const char *, const char *>{t.late, "late/"}}) {
        if (!set.first)
            continue;
        const std::string modules = cache + "/" + t.arch + "/" + set.first + "/";
        const std::string order = kit::slurp(modules + "order");
        if (access((modules + "order").c_str(), R_OK) != 0) {
            error = "cannot read " + modules + "order";
            return false;
        }
        cpioentry(out, std::string(set.second) + "order", S_IFREG | 0644, order);
        for (const std::string &module : kit::lines(order)) {
            const std::string name = module + ".ko", ko = modules + name;
            if ((data = kit::slurp(ko)).empty()) {
                error = "cannot read " + ko;
                return false;
            }
            cpioentry(out, set.second + name, S_IFREG | 0644, data);
        }
    }
    cpioentry(out, "TRAILER!!!", 0, "");
    if (!writefile(path, out)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the run

struct GuestRun {
    std::string error;                     // why the run did not happen
    std::map<std::string, Fields> reports; // "label kind"
    std::vector<std::string> guesterrors;
    bool ended = false;
    std::string capture; // what reached the far end
    std::string logfile; // a second witness: QEMU's copy, or the bytes on the USB bus
    std::string console;
    std::vector<vmtrace::Event> events;
    std::string suite; // the suite's output
};

// The one run of this program and its target, for the tests to check.
GuestRun &result()
{
    static GuestRun r;
    return r;
}

const Target *&current()
{
    static const Target *t = nullptr;
    return t;
}

// The guest's report lines ("@@ ..."); the usbmon lines it passed on are
// gathered into monitor.
void parseconsole(GuestRun &r, std::string &monitor)
{
    for (std::string line : kit::lines(r.console)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t tag = line.find("@@ ");
        if (tag == std::string::npos)
            continue;
        line = line.substr(tag + 3);
        if (line == "end") {
            r.ended = true;
        } else if (line.compare(0, 6, "error ") == 0) {
            r.guesterrors.push_back(line);
        } else if (line.compare(0, 7, "suite| ") == 0) {
            r.suite += line.substr(7) + "\n";
        } else if (line == "suite|") {
            r.suite += "\n";
        } else if (line.compare(0, 4, "mon ") == 0) {
            monitor += line.substr(4) + "\n";
        } else if (line.compare(0, 10, "far bytes ") == 0) {
            r.capture = vmguest::unhex(line.substr(10));
        } else {
            const size_t sp1 = line.find(' ');
            const size_t sp2 = line.find(' ', sp1 + 1);
            if (sp1 != std::string::npos && sp2 != std::string::npos)
                r.reports[line.substr(0, sp2)] = vmguest::fields(line.substr(sp2 + 1));
        }
    }
}

// Boots the guest with the socket served, until it powers off or the
// deadline passes; QEMU is killed by its PID in every case.
void boot(const Target &t, const std::string &cache, const std::string &dir, GuestRun &r)
{
    const int listener = vmguest::listenat(dir + "/port.sock", r.error);
    if (listener < 0)
        return;

    const std::string arch = cache + "/" + t.arch + "/";
    std::vector<std::string> args =
        vmguest::qemucommand(t.qemu, 256, arch + t.kernel, dir + "/initramfs.cpio");
    if (t.singlethread)
        for (std::string &a : args)
            if (a == "tcg")
                a = "tcg,thread=single";
    args.insert(args.end(), {"-append", std::string(t.append) + " loglevel=1 panic=-1", "-trace",
                             "enable=serial_update_parameters", "-trace", "enable=usb_serial_set_*",
                             "-trace", "enable=pl011_write", "-D", dir + "/trace.log"});
    if (t.dtb) {
        args.emplace_back("-dtb");
        args.push_back(arch + t.dtb);
    }
    for (std::string a : t.qemuargs) {
        replaceall(a, "@", dir);
        args.push_back(a);
    }
    kit::Child qemu(vmguest::startqemu(args, dir + "/qemu.log"));
    if (qemu.pid < 0) {
        r.error = std::string("cannot start QEMU: ") + strerror(errno);
        close(listener);
        return;
    }

    const double deadline = kit::now() + t.seconds;
    int conn = -1, status = 0;
    bool answered = false, exited = false;
    std::string sockbytes;
    while (qemu.pid > 0) {
        if (waitpid(qemu.pid, &status, WNOHANG) == qemu.pid) {
            qemu.pid = -1; // reaped
            exited = true;
            continue;
        }
        if (kit::now() > deadline) {
            qemu.wait(0); // killed and reaped
            r.error = "the guest did not power off within " + std::to_string(t.seconds) + " s";
            break;
        }
        struct pollfd pf = {conn >= 0 ? conn : listener, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0)
            continue;
        if (conn < 0) {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        char buf[256];
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) {
            close(conn);
            conn = -1;
            continue;
        }
        sockbytes.append(buf, static_cast<size_t>(n));
        // Play the device: the command "AT" with its carriage return gets
        // the reply "OK" CR LF, once.
        if (!answered && sockbytes.size() >= 3 &&
            sockbytes.compare(sockbytes.size() - 3, 3, "AT\r") == 0) {
            answered = write(conn, "OK\r\n", 4) == 4;
        }
    }
    if (conn >= 0)
        close(conn);
    close(listener);
    if (exited && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        r.error =
            "QEMU failed (status " + std::to_string(status) + "): " + kit::slurp(dir + "/qemu.log");
    r.console = kit::slurp(dir + "/console.log");
    std::string monitor;
    parseconsole(r, monitor);
    if (t.witness == Chip::usbmon) {
        r.events = vmtrace::parse(monitor, Chip::usbmon);
        r.logfile = vmtrace::sent(r.events, 1, 11);
    } else {
        r.capture = sockbytes;
        r.logfile = kit::slurp(dir + "/port.log");
        r.events = vmtrace::parse(kit::slurp(dir + "/trace.log"), t.witness);
        // QEMU's mini UART sends the divisor's bytes out as data, which
        // the chip does not (the trace shows them as stray bytes).
        if (t.witness == Chip::rpi3mini) {
            r.capture = vmtrace::chipbytes(r.events, r.capture);
            r.logfile = vmtrace::chipbytes(r.events, r.logfile);
        }
    }
    // Firmware that writes on the port before Linux starts (OpenSBI's
    // banner, s390's boot loader's word on KASLR, ending in a line feed) is
    // not the programs' doing.
    if (t.banner) {
        for (std::string *bytes : {&r.capture, &r.logfile}) {
            const size_t lf = bytes->rfind('\n');
            if (lf != std::string::npos)
                bytes->erase(0, lf + 1);
        }
    }
}

// ---------------------------------------------------------------- checks

const Target &tgt()
{
    return *current();
}

const Fields &report(const std::string &key)
{
    static const Fields none;
    const auto it = result().reports.find(key);
    return it == result().reports.end() ? none : it->second;
}

// The settings a guest reported, as a record the kit describes: the flag
// words with the speed codes in c_cflag, the line discipline and the
// control characters, in Linux's common encoding (vmprobe translates its
// architecture's own), which is the host's. A setting the guest could not
// translate is a failure.
termios settings(const Fields &rep)
{
    termios t{};
    const auto flags = [&rep](const char *key) {
        return static_cast<tcflag_t>(strtoul(vmguest::get(rep, key).c_str(), nullptr, 8));
    };
    t.c_iflag = flags("iflag");
    t.c_oflag = flags("oflag");
    t.c_cflag = flags("cflag");
    t.c_lflag = flags("lflag");
    t.c_line = static_cast<cc_t>(number(rep, "line"));
    const std::string cc = vmguest::unhex(vmguest::get(rep, "cc"));
    for (size_t i = 0; i < cc.size() && i < NCCS; i++)
        t.c_cc[i] = static_cast<cc_t>(cc[i]);
    EXPECT_EQ(vmguest::get(rep, "untranslated"), "0,0,0,0,0")
        << "bits of c_iflag, c_oflag, c_cflag, c_lflag and the speed codes the guest has no "
           "common name for";
    return t;
}

// How many bytes the driver sent between two reports (and marks): its own
// transmit count, or for a driver that counts none, the bytes on the bus.
long sent(const char *from, const char *to, int frommark, int tomark)
{
    if (!tgt().counts)
        return static_cast<long>(vmtrace::sent(result().events, frommark, tomark).size());
    return number(report(std::string(to) + " icount"), "tx") -
           number(report(std::string(from) + " icount"), "tx");
}

// The far end's bytes split between the programs by what the driver sent:
// the tool's first, then the library's.
std::string share(const char *program)
{
    const long tool = sent("away", "aftertool", 2, 3);
    const size_t toolbytes = tool > 0 ? static_cast<size_t>(tool) : 0;
    if (strcmp(program, "tool") == 0)
        return result().capture.substr(0, toolbytes);
    const long lib = sent("aftertool", "afterlib", 4, 5);
    return toolbytes < result().capture.size()
               ? result().capture.substr(toolbytes, lib > 0 ? static_cast<size_t>(lib) : 0)
               : "";
}

// A program's stream as the guest reported it in hex.
std::string text(const Fields &rep, const char *key)
{
    const auto it = rep.find(key);
    return it == rep.end() ? "(missing)" : vmguest::unhex(it->second);
}

class Guest : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(result().error, "");
        ASSERT_TRUE(result().guesterrors.empty()) << result().guesterrors.front();
        ASSERT_TRUE(result().ended) << "the guest did not finish its steps; its console:\n"
                                    << result().console;
    }
};

// The chip's own format as its witness saw it at the step before a program
// ran (7E2 at 19200, as the guest set the port) and at the step after it
// (9600 8N1). A chip nobody can watch has only the settings read back.
void expectchipformats(int before, int after, const char *who)
{
    if (tgt().witness == Chip::none)
        return;
    Format chipformat;
    ASSERT_TRUE(vmtrace::formatat(result().events, before, chipformat))
        << "no chip format seen before " << who;
    EXPECT_EQ(chipformat, tgt().away) << "the chip before " << who;
    ASSERT_TRUE(vmtrace::formatat(result().events, after, chipformat))
        << "no chip format seen after " << who;
    EXPECT_EQ(chipformat, (Format{9600, 'N', 8, 1})) << "the chip after " << who;
}

TEST_F(Guest, ToolPutsTheLineTo9600_8N1AndSendsOneCarriageReturn)
{
    ASSERT_FALSE(report("away termios").empty()) << "no settings reported before ser";
    ASSERT_FALSE(report("aftertool termios").empty()) << "no settings reported after ser";
    const termios before = settings(report("away termios"));
    const termios after = settings(report("aftertool termios"));
    const auto &run = report("tool run");

    // The port really started away from the format.
    EXPECT_EQ(kit::formatwords(before), tgt().awaywords) << "the port before ser";
    if (tgt().cts) {
        EXPECT_NE(before.c_cflag & CRTSCTS, 0U) << "crtscts before ser";
    }

    EXPECT_EQ(number(run, "status"), 0);
    EXPECT_EQ(hex(text(run, "out")), "(none)") << "ser printed on standard output";
    EXPECT_EQ(text(run, "err"), "") << "ser printed on standard error";
    EXPECT_GE(number(run, "us"), 500000) << "ser did not wait half a second";

    EXPECT_EQ(kit::formatwords(after), "9600 8N1 clocal cread") << "the port after ser";
    EXPECT_TRUE(kit::onlyformatchanged(before, after));

    EXPECT_EQ(sent("away", "aftertool", 2, 3), 1) << "what the driver sent for ser";
    EXPECT_EQ(hex(share("tool")), "0d") << "what the far end received from ser";

    expectchipformats(2, 3, "ser");
}

TEST_F(Guest, LibraryExchangesATAndOK)
{
    const auto &lib = report("lib result");
    ASSERT_FALSE(lib.empty()) << "vmlib reported nothing; the guest's console:\n"
                              << result().console;
    EXPECT_EQ(number(lib, "init"), 1);
    EXPECT_EQ(number(lib, "write"), 1);
    EXPECT_EQ(number(lib, "read"), 1);
    EXPECT_EQ(number(lib, "baud"), 9600);
    EXPECT_EQ(vmguest::get(lib, "reply"), "OK");
    EXPECT_EQ(sent("aftertool", "afterlib", 4, 5), 3) << "what the driver sent for the library";
    EXPECT_EQ(hex(share("lib")), "41 54 0d") << "what the far end received from the library";

    expectchipformats(4, 5, "the library");
}

// All the far end may ever see: the tool's CR, the library's AT CR, the CR
// of the run with output stopped where the driver passed it on at once,
// and the CR of the run with output flowing.
std::string allbytes()
{
    return tgt().holds ? "0d 41 54 0d 0d" : "0d 41 54 0d 0d 0d";
}

TEST_F(Guest, BadInputReportsAndTouchesNoUart)
{
    const struct {
        const char *label, *line;
    } cases[] = {
        {"noarg", "***UNABLE TO OPEN PORT: no device given (usage: ser DEVICE)\n"},
        {"missing", "***UNABLE TO OPEN PORT: No such file or directory\n"},
        {"directory", "***UNABLE TO OPEN PORT: not a terminal device\n"},
        {"null", "***UNABLE TO OPEN PORT: not a terminal device\n"},
    };
    for (const auto &c : cases) {
        const auto &run = report(std::string(c.label) + " run");
        EXPECT_EQ(number(run, "status"), 1) << c.label;
        EXPECT_EQ(text(run, "err"), c.line) << c.label;
        EXPECT_EQ(text(run, "out"), "") << c.label;
    }
    if (tgt().witness != Chip::none) {
        EXPECT_EQ(vmtrace::programmed(result().events, 6, 7), 0)
            << "the port was programmed during bad input";
    }
    EXPECT_EQ(sent("afterlib", "afterbad", 6, 7), 0) << "the port transmitted during bad input";
    EXPECT_EQ(hex(result().capture), allbytes()) << "all that reached the far end";
    EXPECT_EQ(hex(result().logfile), allbytes())
        << (tgt().witness == Chip::usbmon ? "the bytes on the USB bus"
                                          : "QEMU's own copy of what the port sent");
}

// Output stopped by another opener (as an XOFF received would). A driver
// that holds the byte back keeps it queued: ser discards it, says so and
// fails, and nothing leaves when output restarts. A driver that passes it
// on regardless (the USB ones: usb-serial, cdc-acm) has sent it: status 0.
TEST_F(Guest, OutputHeldBackIsDiscardedAndReported)
{
    const auto &held = report("held run");
    if (tgt().holds) {
        EXPECT_EQ(number(held, "status"), 1) << "ser with output held back";
        EXPECT_EQ(text(held, "out"),
                  "***WRITE FAILED: output held back, carriage return discarded\n");
        EXPECT_EQ(sent("afterbad", "released", 8, 9), 0) << "the byte left after output restarted";
    } else {
        EXPECT_EQ(number(held, "status"), 0) << "ser on a driver that sent the byte anyway";
        EXPECT_EQ(text(held, "out"), "");
        EXPECT_EQ(sent("afterbad", "released", 8, 9), 1) << "what the driver sent, output stopped";
    }
    EXPECT_EQ(text(held, "err"), "");
    EXPECT_GE(number(held, "us"), 500000) << "ser did not wait half a second";
    // Waiting for the held byte would never end: output restarts only after
    // ser. A second on an idle machine; TCG guests side by side on a busy
    // one have taken 1.2 s.
    EXPECT_LT(number(held, "us"), 3000000) << "ser with output stopped did not end";
    EXPECT_EQ(number(report("heldrun icount"), "outq"), 0) << "a byte was left in the driver";

    // Output flowing again: the byte leaves, status 0.
    const auto &flowing = report("flowing run");
    EXPECT_EQ(number(flowing, "status"), 0) << text(flowing, "out") << text(flowing, "err");
    EXPECT_EQ(text(flowing, "out"), "");
    EXPECT_EQ(sent("released", "afterflowing", 9, 10), 1)
        << "what the driver sent with output flowing";
    const std::string &far = result().capture;
    EXPECT_EQ(hex(far.size() >= 4 ? far.substr(4) : ""), tgt().holds ? "0d" : "0d 0d")
        << "what the far end received after the library";
}

// ---------------------------------------------------------------- the suite

// What the suite's run in the guest gave, test by test, from GoogleTest's
// lines: "[ RUN      ] NAME", then "[       OK ] NAME (N ms)", "[  FAILED
// ] NAME..." or "[  SKIPPED ] NAME (N ms)", the skip's message the line
// before. A test that began and never ended is left in unfinished.
struct SuiteRun {
    std::vector<std::string> passed, failed, skipped;
    std::map<std::string, std::string> why; // a skipped test's message
    std::string unfinished;
};

SuiteRun suiteresults(const std::string &output)
{
    SuiteRun r;
    std::string test, last;
    for (const std::string &line : kit::lines(output)) {
        const auto tagged = [&line](const char *tag) { return line.rfind(tag, 0) == 0; };
        if (tagged("[ RUN      ] ")) {
            test = line.substr(13);
            continue;
        }
        const bool ok = tagged("[       OK ] "), failed = tagged("[  FAILED  ] "),
                   skipped = tagged("[  SKIPPED ] ");
        if (!test.empty() && (ok || failed || skipped)) {
            (ok ? r.passed : failed ? r.failed : r.skipped).push_back(test);
            if (skipped)
                r.why[test] = last;
            test.clear();
        } else if (!line.empty() && line[0] != '[') {
            last = line;
        }
    }
    r.unfinished = test;
    return r;
}

// The counts for the log, and each test that did not pass, with why.
void printsuite(const char *name, const SuiteRun &r)
{
    printf("%s suite: %zu passed, %zu failed, %zu skipped\n", name, r.passed.size(),
           r.failed.size(), r.skipped.size());
    for (const std::string &t : r.failed)
        printf("  failed: %s\n", t.c_str());
    for (const std::string &t : r.skipped)
        printf("  skipped: %s: %s\n", t.c_str(), r.why.at(t).c_str());
    if (!r.unfinished.empty())
        printf("  unfinished: %s\n", r.unfinished.c_str());
}

class Suite : public Guest {};

TEST_F(Suite, PassesOnTheGuestsKernel)
{
    const SuiteRun r = suiteresults(result().suite);
    EXPECT_EQ(r.unfinished, "") << "the test that did not end; the suite's output:\n"
                                << result().suite;
    EXPECT_GT(r.passed.size(), 0U) << "the suite's output:\n" << result().suite;
    std::string failed;
    for (const std::string &t : r.failed)
        failed += t + "\n";
    EXPECT_EQ(failed, "") << "the suite's output:\n" << result().suite;
    EXPECT_EQ(number(report("suite result"), "status"), 0);
}

// The speed cases are why the suite runs here: on the real kernel none of
// them may be skipped (qemu-user skips them, and hides the faults).
TEST_F(Suite, RunsTheSpeedCasesOnTheRealKernel)
{
    const SuiteRun r = suiteresults(result().suite);
    size_t ran = 0;
    for (const auto *list : {&r.passed, &r.failed})
        for (const std::string &t : *list)
            ran += t.find("SplitSpeeds") != std::string::npos;
    EXPECT_GE(ran, 18U) << "the SplitSpeeds cases that ran";
    for (const std::string &t : r.skipped)
        EXPECT_TRUE(t.find("SplitSpeeds") == std::string::npos &&
                    t.find("bits_per_second") == std::string::npos)
            << t << " skipped: " << r.why.at(t);
}

TEST_F(Suite, ExampleGetsItsReplyAt9600)
{
    const auto &run = report("example run");
    EXPECT_EQ(number(run, "status"), 0);
    EXPECT_EQ(text(run, "out"), "reply \"OK\" at 9600 baud\n");
    EXPECT_EQ(text(run, "err"), "");
}

// ---------------------------------------------------------------- the SCLP

class Sclp : public Guest {};

// The driver has no way to set a line format: the kernel puts back its
// speed, size, parity and stop bits after every change and keeps only the
// modem-line and receiver flags. The away format does not stick.
TEST_F(Sclp, DriverKeepsNoLineFormat)
{
    ASSERT_FALSE(report("away termios").empty()) << "no settings reported before ser";
    EXPECT_EQ(kit::formatwords(settings(report("away termios"))), "38400 8N1 -clocal cread")
        << "the terminal after it was asked for 19200 7E2 -clocal";
}

// With no line there is no speed to be wrong: ser sends its carriage
// return and succeeds.
TEST_F(Sclp, SerSendsItsCarriageReturn)
{
    const auto &run = report("tool run");
    EXPECT_EQ(number(run, "status"), 0);
    EXPECT_EQ(hex(text(run, "out")), "(none)") << "ser printed on standard output";
    EXPECT_EQ(text(run, "err"), "") << "ser printed on standard error";
    EXPECT_EQ(kit::formatwords(settings(report("aftertool termios"))), "38400 8N1 clocal cread")
        << "the terminal after ser";
    EXPECT_EQ(hex(result().capture.substr(0, 1)), "0d") << "what the far end received from ser";
}

// The library tells its caller that the driver kept no format at all.
TEST_F(Sclp, LibraryReportsTheFormatWasNotKept)
{
    const auto &lib = report("lib result");
    ASSERT_FALSE(lib.empty()) << "vmlib reported nothing; the guest's console:\n"
                              << result().console;
    EXPECT_EQ(number(lib, "init"), 0);
    EXPECT_EQ(vmguest::get(lib, "initerror"), "EOPNOTSUPP");
    EXPECT_EQ(number(lib, "write"), 1);
    EXPECT_EQ(number(lib, "read"), 1);
    EXPECT_EQ(vmguest::get(lib, "reply"), "OK");
    EXPECT_EQ(hex(result().capture), "0d 41 54 0d") << "all that reached the far end";
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const std::vector<Target> all = targets();
    const Target *t = nullptr;
    for (const Target &each : all)
        if (argc == 3 && strcmp(each.name, argv[1]) == 0)
            t = &each;
    if (!t) {
        fputs("usage: ser_vm_tests TARGET CACHEDIR [gtest options]; TARGET one of:", stderr);
        for (const Target &each : all)
            fprintf(stderr, " %s", each.name);
        fputs("\n", stderr);
        return 2;
    }
    current() = t;
    const std::string cache = argv[2];

    // What the guest needs; missing outside CI is a skip that says how to get it.
    std::string missing;
    const Build &b = *findbuild(t->build);
    if (!kit::have(t->qemu))
        missing = std::string(t->qemu) + " not found: install Debian's " + qemupackage(t->qemu);
    else if (access((cache + "/" + t->arch + "/ready").c_str(), R_OK) != 0)
        missing = "the guest's kernel is not in " + cache + ": vm/fetch " + cache +
                  " fills it from Debian's archive";
    std::vector<File> parts = guestfiles(*t, cache);
    if (t->dtb)
        parts.push_back({cache + "/" + t->arch + "/" + t->dtb, ""});
    for (const File &f : parts) {
        if (!missing.empty() || access(f.host.c_str(), R_OK) == 0)
            continue;
        missing = "no " + f.host + ": ";
        if (f.host.compare(0, cache.size(), cache) == 0)
            missing += "vm/fetch " + cache + " fills it from Debian's archive";
        else if (strncmp(b.name, "musl-", 5) == 0)
            missing += "the test vm.musl builds it (it needs Debian's " + std::string(b.package) +
                       " and musl-tools)";
        else
            missing += std::string("the ") + b.name + " build needs Debian's " + b.package;
    }
    if (!missing.empty())
        return vmguest::unprepared(t->name, missing);

    // The run's directory, under TMPDIR when that is set.
    const char *tmp = getenv("TMPDIR");
    std::string made = std::string(tmp && *tmp ? tmp : "/tmp") + "/ser-vm.XXXXXX";
    if (!mkdtemp(made.data())) {
        perror("mkdtemp");
        return 1;
    }
    const char *dir = made.c_str();
    std::string error;
    const double start = kit::now();
    if (!initramfs(*t, cache, std::string(dir) + "/initramfs.cpio", error))
        result().error = "cannot build the initramfs: " + error;
    else
        boot(*t, cache, dir, result());
    // The whole run, and how long Linux had been up when its devices were
    // there and the steps began.
    printf("%s guest: %.1f s (Linux up %s s at the first step)\n", t->name, kit::now() - start,
           vmguest::get(result().reports["boot up"], "seconds").c_str());
    if (t->suite)
        printsuite(t->name, suiteresults(result().suite));
    // The tests of what this guest runs, unless asked for others.
    if (testing::GTEST_FLAG(filter) == "*") {
        std::string filter = t->steps == Target::uartsteps   ? "Guest.*"
                             : t->steps == Target::sclpsteps ? "Sclp.*"
                                                             : "";
        if (t->suite)
            filter += std::string(filter.empty() ? "" : ":") + "Suite.*";
        testing::GTEST_FLAG(filter) = filter;
    }
    const int status = RUN_ALL_TESTS();
    vmguest::finish(dir);
    return status;
}
