// SPDX-License-Identifier: MIT
// The guests of the serial driver tests: the builds of this tree they run,
// and the boards, one row each, each making a target for every build it
// runs. This table is the one list of them: ser_vm_tests --list prints
// the targets, CTest registers a test of each from it (vm/guests.cmake),
// and tools/lint holds vm/README.md's list of the boards to it.
#include "harness.h"

#include <string.h>

namespace vmharness {

namespace {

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

const Build *findbuild(const char *name)
{
    for (const Build &b : builds)
        if (name && strcmp(b.name, name) == 0)
            return &b;
    return nullptr;
}

#define PORT_SOCKET "socket,id=port,path=@/port.sock,server=off,logfile=@/port.log"
#define CONSOLE_FILE "file,id=con,path=@/console.log"

// The boards. Each row's comment says what is special about it.
std::vector<Board> boards()
{
    return {
        // The x86 PC with the port on its second 16550.
        {.name = "uart16550",
         .qemu = "qemu-system-x86_64",
         .qemuargs = {"-M", "pc", "-chardev", CONSOLE_FILE, "-serial", "chardev:con", "-chardev",
                      PORT_SOCKET, "-serial", "chardev:port", "-chardev", "null,id=mark", "-serial",
                      "chardev:mark"},
         .arch = "amd64",
         .kernel = "vmlinux",
         .append = "console=ttyS0,115200",
         .console = "/dev/ttyS0",
         .port = "/dev/ttyS1",
         .marker = "/dev/ttyS2",
         .chip = Chip::uart16550,
         .build = "x86",
         .musl = "musl-x86_64"},
        // An FTDI FT232 on QEMU's xHCI. usb-serial passes each byte on to
        // the adapter whether or not output is stopped: it cannot hold it back.
        {.name = "ftdi",
         .qemu = "qemu-system-x86_64",
         .qemuargs = {"-M", "pc", "-chardev", CONSOLE_FILE, "-serial", "chardev:con", "-chardev",
                      "null,id=mark", "-serial", "chardev:mark", "-device", "qemu-xhci", "-chardev",
                      PORT_SOCKET, "-device", "usb-serial,chardev=port"},
         .arch = "amd64",
         .kernel = "vmlinux",
         .append = "console=ttyS0,115200",
         .console = "/dev/ttyS0",
         .port = "/dev/ttyUSB0",
         .marker = "/dev/ttyS1",
         .chip = Chip::ftdi,
         .holds = false,
         .build = "x86",
         .musl = "musl-x86_64"},
        // USB CDC-ACM with no USB device from QEMU: the kernel's dummy host
        // controller with the serial gadget on it; ttyGS0 plays the device,
        // usbmon shows the line coding and the bytes on the bus. cdc-acm
        // hands each byte to the bus whether or not output is stopped, and
        // counts none.
        {.name = "acm",
         .qemu = "qemu-system-x86_64",
         .qemuargs = {"-M", "pc", "-chardev", CONSOLE_FILE, "-serial", "chardev:con"},
         .arch = "amd64",
         .kernel = "vmlinux",
         .modules = "acm",
         .append = "console=ttyS0,115200",
         .console = "/dev/ttyS0",
         .port = "/dev/ttyACM0",
         .gadget = "/dev/ttyGS0",
         .chip = Chip::usbmon,
         .counts = false,
         .holds = false,
         .build = "x86",
         .musl = "musl-x86_64"},
        // The arm64 virt board's PL011, the console on virtio, a PCI 16550
        // marker. It also runs the armhf programs (32-bit on a 64-bit
        // kernel) and the armhf test suite.
        {.name = "pl011",
         .qemu = "qemu-system-aarch64",
         .qemuargs = {"-M", "virt", "-cpu", "cortex-a57", "-chardev", PORT_SOCKET, "-serial",
                      "chardev:port", "-device", "virtio-serial-device", "-chardev", CONSOLE_FILE,
                      "-device", "virtconsole,chardev=con", "-chardev", "null,id=mark", "-device",
                      "pci-serial,chardev=mark"},
         .arch = "arm64",
         .kernel = "vmlinuz",
         .append = "console=hvc0",
         .console = "/dev/hvc0",
         .port = "/dev/ttyAMA0",
         .marker = "/dev/ttyS0",
         .chip = Chip::pl011,
         .build = "aarch64",
         .musl = "musl-aarch64",
         .also = "armhf",
         .suite = "armhf"},
        // The i.MX6UL board's second UART; QEMU's model traces nothing, so
        // the witnesses are the far end's bytes, the driver's counters and
        // the settings read back. Power-off does not end this board; reboot
        // does.
        {.name = "imx",
         .qemu = "qemu-system-arm",
         .qemuargs = {"-M", "mcimx6ul-evk", "-chardev", CONSOLE_FILE, "-serial", "chardev:con",
                      "-chardev", PORT_SOCKET, "-serial", "chardev:port"},
         .arch = "armhf",
         .kernel = "vmlinuz",
         .dtb = "imx6ul-14x14-evk.dtb",
         .append = "console=ttymxc0,115200",
         .console = "/dev/ttymxc0",
         .port = "/dev/ttymxc1",
         .off = "reboot -f",
         .build = "armhf",
         .musl = "musl-armhf"},
        // RISC-V virt's ns16550a (8250 through of_serial), the console on
        // virtio over PCI (built in, where virtio-mmio is a module), a PCI
        // 16550 marker. OpenSBI prints its banner on the port first.
        {.name = "riscv64",
         .qemu = "qemu-system-riscv64",
         .qemuargs = {"-M", "virt", "-chardev", PORT_SOCKET, "-serial", "chardev:port", "-device",
                      "virtio-serial-pci", "-chardev", CONSOLE_FILE, "-device",
                      "virtconsole,chardev=con", "-chardev", "null,id=mark", "-device",
                      "pci-serial,chardev=mark"},
         .arch = "riscv64",
         .kernel = "vmlinux",
         .append = "console=hvc0",
         .console = "/dev/hvc0",
         .port = "/dev/ttyS0",
         .marker = "/dev/ttyS1",
         .chip = Chip::virt16550,
         .banner = true,
         .build = "riscv64"},
        // POWER's pseries machine: the console on the hypervisor's virtual
        // terminal (hvc0), the port and the marker on two 16550s on PCI.
        {.name = "ppc64el",
         .qemu = "qemu-system-ppc64",
         .qemuargs = {"-M", "pseries", "-chardev", CONSOLE_FILE, "-device", "spapr-vty,chardev=con",
                      "-chardev", PORT_SOCKET, "-device", "pci-serial,chardev=port", "-chardev",
                      "null,id=mark", "-device", "pci-serial,chardev=mark"},
         .arch = "ppc64el",
         .kernel = "vmlinux",
         .append = "console=hvc0",
         .console = "/dev/hvc0",
         .port = "/dev/ttyS0",
         .marker = "/dev/ttyS1",
         .chip = Chip::uart16550,
         .build = "ppc64el",
         .suite = "ppc64el"},
        // The MIPS Malta board's three 16550s: the south bridge's two on ISA
        // (the marker, the port), clocked as the PC's, and the CBUS one (the
        // console), whose clock of twice that cannot give the marker's 110
        // baud exactly.
        {.name = "mips64el",
         .qemu = "qemu-system-mips64el",
         .qemuargs = {"-M", "malta", "-cpu", "5KEf", "-chardev", "null,id=mark", "-serial",
                      "chardev:mark", "-chardev", PORT_SOCKET, "-serial", "chardev:port",
                      "-chardev", CONSOLE_FILE, "-serial", "chardev:con"},
         .arch = "mips64el",
         .kernel = "vmlinuz",
         .append = "console=ttyS2,115200",
         .console = "/dev/ttyS2",
         .port = "/dev/ttyS1",
         .marker = "/dev/ttyS0",
         .chip = Chip::uart16550,
         .build = "mips64el",
         .suite = "mips64el"},
        // IBM Z: no 8250; the port is the service processor's VT220 terminal
        // (sclp_vt220), whose driver keeps no line settings, and the console
        // is on virtio. The kernel writes its messages on the port as well
        // (sclp_vt220 registers its console whatever console= says). The
        // guest runs the suite after its steps.
        {.name = "s390x",
         .qemu = "qemu-system-s390x",
         .qemuargs = {"-M", "s390-ccw-virtio", "-chardev", PORT_SOCKET, "-device",
                      "sclpconsole,chardev=port", "-device", "virtio-serial-ccw", "-chardev",
                      CONSOLE_FILE, "-device", "virtconsole,chardev=con"},
         .arch = "s390x",
         .kernel = "vmlinuz",
         .modules = "console",
         .append = "console=hvc0",
         .console = "/dev/hvc0",
         .port = "/dev/ttysclp0",
         .counts = false,
         .portconsole = true,
         .steps = Steps::sclp,
         .seconds = 420,
         .banner = true,
         // Under strace, QEMU's s390x takes 2 to 7.5 s for a run of ser on
         // a busy machine, where the hang-up test allows 5.
         .strace = false,
         .build = "s390x",
         .suite = "s390x",
         .suitealong = true},
        // The Raspberry Pi 3's PL011 (amba-pl011), its Bluetooth child taken
        // out of the device tree; the console on the mini UART, which also
        // marks the steps. The board has four cores and 1 GB; Linux brings
        // up one. Its reset is the watchdog's, loaded after the steps.
        {.name = "rpi3-pl011",
         .qemu = "qemu-system-aarch64",
         .qemuargs = {"-M", "raspi3b", "-m", "1G", "-smp", "4", "-trace",
                      "enable=memory_region_ops_write", "-chardev", PORT_SOCKET, "-serial",
                      "chardev:port", "-chardev", CONSOLE_FILE, "-serial", "chardev:con"},
         .arch = "arm64",
         .kernel = "vmlinuz",
         .dtb = "bcm2837-rpi-3-b.dtb",
         .late = "rpi3",
         .append = "console=ttyS1 maxcpus=1",
         .console = "/dev/ttyS1",
         .port = "/dev/ttyAMA0",
         .marker = "/dev/ttyS1",
         .chip = Chip::rpi3pl011,
         .singlethread = true,
         .off = "reboot -f",
         .build = "aarch64",
         .musl = "musl-aarch64"},
        // The Raspberry Pi 3's mini UART (8250_bcm2835aux), the Pi's serial0
        // by default; the PL011 the console and the marker. The chip has 7
        // or 8 data bits, no parity and one stop bit.
        {.name = "rpi3-mini",
         .qemu = "qemu-system-aarch64",
         .qemuargs = {"-M", "raspi3b", "-m", "1G", "-smp", "4", "-trace",
                      "enable=memory_region_ops_write", "-chardev", CONSOLE_FILE, "-serial",
                      "chardev:con", "-chardev", PORT_SOCKET, "-serial", "chardev:port"},
         .arch = "arm64",
         .kernel = "vmlinuz",
         .dtb = "bcm2837-rpi-3-b.dtb",
         .late = "rpi3",
         .append = "console=ttyAMA0 maxcpus=1",
         .console = "/dev/ttyAMA0",
         .port = "/dev/ttyS1",
         .marker = "/dev/ttyAMA0",
         .chip = Chip::rpi3mini,
         // The model's CTS stays low and the serial core honours it.
         .cts = false,
         .singlethread = true,
         .off = "reboot -f",
         // QEMU's model takes the divisor's high byte for the interrupt
         // enable register: at 19200 (divisor 0x0a2c) it enables the
         // transmit interrupt and the guest stalls in it; at 38400 (0x0516)
         // it does not. The driver keeps 7 data bits and drops parity and
         // the second stop bit from the settings, as the chip does.
         .away = {38400, 'N', 7, 1},
         .awaywords = "38400 7N1 -clocal cread",
         .build = "aarch64",
         .musl = "musl-aarch64"},
        // The Orange Pi PC's second UART (8250_dw, DesignWare), its first
        // the console and its third the marker, both switched on in the
        // device tree.
        {.name = "orangepi",
         .qemu = "qemu-system-arm",
         .qemuargs = {"-M", "orangepi-pc", "-m", "1G", "-smp", "4", "-chardev", CONSOLE_FILE,
                      "-serial", "chardev:con", "-chardev", PORT_SOCKET, "-serial", "chardev:port",
                      "-chardev", "null,id=mark", "-serial", "chardev:mark"},
         .arch = "armhf",
         .kernel = "vmlinuz",
         .dtb = "sun8i-h3-orangepi-pc.dtb",
         .append = "console=ttyS0,115200 maxcpus=1",
         .console = "/dev/ttyS0",
         .port = "/dev/ttyS1",
         .marker = "/dev/ttyS2",
         .chip = Chip::dw8250,
         .singlethread = true,
         .build = "armhf",
         .musl = "musl-armhf"},
        // The Samsung Exynos4210 board's first UART (samsung-uart), the
        // second the console and the third the marker, its device tree as
        // Debian ships it. The board has two cores; Linux brings up one.
        {.name = "exynos",
         .qemu = "qemu-system-arm",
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
                      "-serial",  "chardev:spare"},
         .arch = "armhf",
         .kernel = "vmlinuz",
         .dtb = "exynos4210-smdkv310.dtb",
         .append = "console=ttySAC1,115200 maxcpus=1",
         .console = "/dev/ttySAC1",
         .port = "/dev/ttySAC0",
         .marker = "/dev/ttySAC2",
         .chip = Chip::exynos,
         .singlethread = true,
         .awaywords = "19200 7E2 clocal cread", // the driver keeps clocal on
         .build = "armhf",
         .musl = "musl-armhf"},
        // The Xilinx ZynqMP ZCU102's second UART (xuartps, Cadence), the
        // first the console and the marker; a fixed clock in the device
        // tree stands in for the platform firmware's.
        {.name = "zcu102",
         .qemu = "qemu-system-aarch64",
         .qemuargs = {"-M", "xlnx-zcu102", "-m", "2G", "-trace", "enable=memory_region_ops_write",
                      "-chardev", CONSOLE_FILE, "-serial", "chardev:con", "-chardev", PORT_SOCKET,
                      "-serial", "chardev:port"},
         .arch = "arm64",
         .kernel = "vmlinuz",
         .dtb = "zynqmp-zcu102-rev1.0.dtb",
         .append = "console=ttyPS0,115200 maxcpus=1",
         .console = "/dev/ttyPS0",
         .port = "/dev/ttyPS1",
         .marker = "/dev/ttyPS0",
         .chip = Chip::cadence,
         // The model's CTS stays low (a socket has no modem lines) and the
         // serial core honours it: with crtscts the byte would never leave.
         .cts = false,
         .build = "aarch64",
         .musl = "musl-aarch64"},
        // The SiFive HiFive Unleashed's second UART (sifive-serial) on QEMU's
        // own device tree, the first the console and the marker; OpenSBI
        // from qemu-system-data. The chip has 8 data bits and no parity
        // whatever the settings say.
        {.name = "sifive",
         .qemu = "qemu-system-riscv64",
         .qemuargs = {"-M", "sifive_u", "-m", "512", "-smp", "2", "-trace",
                      "enable=memory_region_ops_write", "-chardev", CONSOLE_FILE, "-serial",
                      "chardev:con", "-chardev", PORT_SOCKET, "-serial", "chardev:port"},
         .arch = "riscv64",
         .kernel = "vmlinux",
         .append = "console=ttySIF0 maxcpus=1",
         .console = "/dev/ttySIF0",
         .port = "/dev/ttySIF1",
         .marker = "/dev/ttySIF0",
         .chip = Chip::sifive,
         .singlethread = true,
         .off = "reboot -f",
         // The driver keeps 8 data bits whatever it is asked and keeps
         // parenb though the chip has no parity.
         .away = {19200, 'N', 8, 2},
         .awaywords = "19200 8E2 -clocal cread",
         .build = "riscv64"},
    };
}

} // namespace

std::vector<Target> targets()
{
    std::vector<Target> out;
    for (const Board &b : boards()) {
        const char *along = b.suitealong ? b.suite : nullptr;
        out.push_back({b.name, b, findbuild(b.build), b.steps, along, b.seconds});
        if (b.musl)
            out.push_back(
                {std::string(b.name) + "-musl", b, findbuild(b.musl), b.steps, nullptr, b.seconds});
        if (b.also)
            out.push_back({std::string(b.name) + "-" + b.also, b, findbuild(b.also), b.steps,
                           nullptr, b.seconds});
        if (b.suite && !b.suitealong)
            out.push_back({std::string(b.suite) + "-suite", b, findbuild(b.suite), Steps::none,
                           b.suite, 420});
    }
    return out;
}

const Target *findtarget(const std::vector<Target> &all, const std::string &name)
{
    for (const Target &t : all)
        if (t.name == name && t.build)
            return &t;
    return nullptr;
}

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

} // namespace vmharness
