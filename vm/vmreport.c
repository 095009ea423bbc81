/* SPDX-License-Identifier: MIT */
/*
 * The report lines of vmprobe, the guest's side of the serial driver
 * tests: one line each, written at once, and the settings and counters of
 * a port in Linux's common encoding, which the host reads.
 */
#include "vmprobe.h"

#include "../kit/speeds.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

/* The driver's counters (TIOCGICOUNT) as the kernel lays them out on every
 * architecture: 20 ints, received and sent bytes the fifth and sixth. The
 * musl builds see no kernel headers, so the layout is spelled here. */
enum { icount_words = 20, icount_rx = 4, icount_tx = 5 };

/* Write one report line in one request, so the console never splits it. */
void report(const char *fmt, ...)
{
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n > sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n] = '\n';
    if (write(1, line, (size_t)n + 1) < 0)
        _exit(2);
}

void fail(const char *what, const char *port)
{
    report("@@ error %s %s: %s", what, port, strerror(errno));
    exit(2);
}

int openport(const char *port)
{
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        fail("open", port);
    return fd;
}

void hex(char *out, const unsigned char *in, size_t len)
{
    for (size_t i = 0; i < len; i++)
        sprintf(out + 2 * i, "%02x", in[i]);
    out[2 * len] = '\0';
}

/* The settings are reported in Linux's common encoding (asm-generic's:
 * x86, arm, riscv and s390 use it as it is), whatever this architecture's
 * own: powerpc and mips number some flags, the speed codes and the
 * control characters otherwise, and the host reads the report with its
 * own record. Each row is a setting by this C library's names (a bit, or
 * one value of a field of bits) and the same in the common encoding. */
struct bits {
    tcflag_t mask, value, common;
};

#define BIT(name, common)                                                                          \
    {                                                                                              \
        name, name, common                                                                         \
    }

static const struct bits iflags[] = {
    BIT(IGNBRK, 01),    BIT(BRKINT, 02),      BIT(IGNPAR, 04),    BIT(PARMRK, 010),
    BIT(INPCK, 020),    BIT(ISTRIP, 040),     BIT(INLCR, 0100),   BIT(IGNCR, 0200),
    BIT(ICRNL, 0400),   BIT(IUCLC, 01000),    BIT(IXON, 02000),   BIT(IXANY, 04000),
    BIT(IXOFF, 010000), BIT(IMAXBEL, 020000), BIT(IUTF8, 040000),
};

static const struct bits oflags[] = {
    BIT(OPOST, 01),        BIT(OLCUC, 02),         BIT(ONLCR, 04),         BIT(OCRNL, 010),
    BIT(ONOCR, 020),       BIT(ONLRET, 040),       BIT(OFILL, 0100),       BIT(OFDEL, 0200),
    {NLDLY, NL1, 0400},    {CRDLY, CR1, 01000},    {CRDLY, CR2, 02000},    {CRDLY, CR3, 03000},
    {TABDLY, TAB1, 04000}, {TABDLY, TAB2, 010000}, {TABDLY, TAB3, 014000}, {BSDLY, BS1, 020000},
    {VTDLY, VT1, 040000},  {FFDLY, FF1, 0100000},
};

static const struct bits cflags[] = {
    {CSIZE, CS6, 020}, {CSIZE, CS7, 040},  {CSIZE, CS8, 060},         {CSIZE, CS5, 0},
    BIT(CSTOPB, 0100), BIT(CREAD, 0200),   BIT(PARENB, 0400),         BIT(PARODD, 01000),
    BIT(HUPCL, 02000), BIT(CLOCAL, 04000), BIT(CMSPAR, 010000000000), BIT(CRTSCTS, 020000000000),
};

static const struct bits lflags[] = {
    BIT(ISIG, 01),       BIT(ICANON, 02),     BIT(XCASE, 04),       BIT(ECHO, 010),
    BIT(ECHOE, 020),     BIT(ECHOK, 040),     BIT(ECHONL, 0100),    BIT(NOFLSH, 0200),
    BIT(TOSTOP, 0400),   BIT(ECHOCTL, 01000), BIT(ECHOPRT, 02000),  BIT(ECHOKE, 04000),
    BIT(FLUSHO, 010000), BIT(PENDIN, 040000), BIT(IEXTEN, 0100000), BIT(EXTPROC, 0200000),
};

/* The speed codes, in the kernel's order: the kit's one list of speeds.
 * In the common encoding the first sixteen are the codes 0 to 017, and
 * those above 38400 have CBAUDEX (010000) set, from 010001 on. */
#define SER_VM_CODE(rate) B##rate,
static const speed_t speeds[] = {KIT_SPEEDS(SER_VM_CODE)};

/* The kernel keeps a separate input speed code in the CBAUD field moved
 * up 16 bits (zero: the input speed follows the output's); powerpc's C
 * library does not name it. */
#ifndef CIBAUD
#define CIBAUD (CBAUD << 16)
#endif

/* The control characters by index, and theirs in the common encoding. */
static const struct {
    size_t index, common;
} controls[] = {
    {VINTR, 0},     {VQUIT, 1},     {VERASE, 2},   {VKILL, 3},   {VEOF, 4},   {VTIME, 5},
    {VMIN, 6},      {VSWTC, 7},     {VSTART, 8},   {VSTOP, 9},   {VSUSP, 10}, {VEOL, 11},
    {VREPRINT, 12}, {VDISCARD, 13}, {VWERASE, 14}, {VLNEXT, 15}, {VEOL2, 16},
};

enum { common_nccs = 19 };

#define COUNT(rows) (sizeof(rows) / sizeof((rows)[0]))

/* A flag word in the common encoding; the bits no row knows are added to
 * *left. */
static tcflag_t common(tcflag_t word, const struct bits *rows, size_t n, tcflag_t *left)
{
    tcflag_t out = 0, known = 0;
    for (size_t i = 0; i < n; i++) {
        known |= rows[i].mask;
        if ((word & rows[i].mask) == rows[i].value)
            out |= rows[i].common;
    }
    *left = word & ~known;
    return out;
}

/* A speed code in the common encoding; *left gets the code when it is
 * none of the table's. */
static tcflag_t commonspeed(tcflag_t code, tcflag_t *left)
{
    for (size_t i = 0; i < COUNT(speeds); i++)
        if (speeds[i] == code)
            return (tcflag_t)(i < 16 ? i : 010000 + (i - 15));
    *left |= code;
    return 0;
}

void show(int fd, const char *port, const char *label)
{
    /* Zeroed first: musl hands the kernel's structure over as it is, and
     * the kernel fills fewer control characters than NCCS. */
    struct termios t;
    memset(&t, 0, sizeof t);
    if (tcgetattr(fd, &t) != 0)
        fail("tcgetattr", port);
    tcflag_t li, lo, lc, ll, ls = 0;
    const tcflag_t iflag = common(t.c_iflag, iflags, COUNT(iflags), &li);
    const tcflag_t oflag = common(t.c_oflag, oflags, COUNT(oflags), &lo);
    const tcflag_t lflag = common(t.c_lflag, lflags, COUNT(lflags), &ll);
    tcflag_t cflag = common(t.c_cflag & ~(tcflag_t)(CBAUD | CIBAUD), cflags, COUNT(cflags), &lc);
    const tcflag_t inunit = (tcflag_t)CIBAUD & ~((tcflag_t)CIBAUD - 1);
    cflag |= commonspeed(t.c_cflag & CBAUD, &ls);
    if (t.c_cflag & CIBAUD)
        cflag |= commonspeed((t.c_cflag & CIBAUD) / inunit, &ls) << 16;
    unsigned char cc[common_nccs];
    memset(cc, 0, sizeof cc);
    for (size_t i = 0; i < COUNT(controls); i++)
        cc[controls[i].common] = t.c_cc[controls[i].index];
    char cchex[2 * common_nccs + 1];
    hex(cchex, cc, sizeof cc);
    report("@@ %s termios iflag=%o oflag=%o cflag=%o lflag=%o line=%u cc=%s "
           "untranslated=%o,%o,%o,%o,%o",
           label, iflag, oflag, cflag, lflag, t.c_line, cchex, li, lo, lc, ll, ls);
    /* A driver that counts nothing (the SCLP's) reports -1. */
    int ic[icount_words];
    if (ioctl(fd, TIOCGICOUNT, ic) != 0)
        ic[icount_tx] = ic[icount_rx] = -1;
    int queued = -1;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0)
        fail("TIOCOUTQ", port);
    report("@@ %s icount tx=%d rx=%d outq=%d", label, ic[icount_tx], ic[icount_rx], queued);
}
