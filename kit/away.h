/* SPDX-License-Identifier: MIT */
/*
 * Where the tests move a port before ser runs: away from 9600 8N1 in every
 * part of the format (19200 baud, 7 data bits, even parity, two stop bits,
 * the receiver on), with hardware flow control and the modem lines
 * honoured. The one description that the kit (C++, on pseudo-terminals)
 * and the guests' probe (C, on real drivers) both follow; each adds what
 * its own ports keep besides.
 */
#ifndef SER_KIT_AWAY_H
#define SER_KIT_AWAY_H

#include <termios.h>

/* The away format in a record, at speed (B19200, but where a chip
 * cannot run at it). */
static inline void awayformat(struct termios *t, speed_t speed)
{
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
    t->c_cflag &= ~(tcflag_t)(CSIZE | PARODD);
    t->c_cflag |= CS7 | PARENB | CSTOPB | CREAD;
}

/* The modem lines honoured and, with cts, hardware flow control on (a
 * chip whose model holds CTS low would never send with it). */
static inline void awaylines(struct termios *t, int cts)
{
    if (cts)
        t->c_cflag |= CRTSCTS;
    t->c_cflag &= ~(tcflag_t)CLOCAL;
}

#endif /* SER_KIT_AWAY_H */
