/* SPDX-License-Identifier: MIT */
/*
 * port.h - serial port routines of ser.
 *
 * Stateless routines on an open serial terminal descriptor. Each one
 * borrows the descriptor for the length of the call: none of them opens,
 * closes or changes the file status flags (blocking mode) of it, none keeps
 * state between calls, none allocates memory. Text buffers belong to the
 * caller. Success flags are 1 for success, 0 for failure.
 *
 * Valid as C and as C++.
 */
#ifndef SER_PORT_H
#define SER_PORT_H

#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The library's sizes. SER_REPLY_SIZE is the most readport() takes in one
 * read, and so the least size of its buffer. SER_COMMAND_SIZE is the
 * command buffer ser itself uses: writeport() needs two bytes beyond the
 * text, so it holds at most SER_COMMAND_SIZE - 2 characters of text.
 */
#define SER_REPLY_SIZE 254
#define SER_COMMAND_SIZE 20

/*
 * lineformat - put the fixed line format into a settings record.
 *
 * Sets the input and output speeds of *options to 9600 baud, the input
 * running at the output's speed (an input speed of its own that the record
 * held does not survive), sets CLOCAL and CREAD, clears PARENB and CSTOPB,
 * and sets the CSIZE field to CS8. Every other field and bit (c_iflag,
 * c_oflag, c_lflag, c_line, c_cc and the rest of c_cflag, such as PARODD,
 * HUPCL and CRTSCTS) is left exactly as it was. Touches no descriptor and
 * prints nothing.
 */
void lineformat(struct termios *options);

/*
 * initport - put an open port into 9600 baud, 8N1, receiver on,
 * modem-control lines ignored.
 *
 * Reads the port's settings, changes them as lineformat() does, applies
 * them at once (TCSANOW: pending output is not waited for, pending input
 * is not discarded) and reads them back. Input, output and local modes and
 * control characters stay as the port had them; the earlier settings are
 * not saved.
 *
 * Returns 1 when the port reads back at 9600 baud both ways, 8 data bits,
 * no parity, one stop bit, CLOCAL and CREAD. Returns 0 otherwise, with
 * errno telling why:
 *   - the settings request's own error, when the settings cannot be read
 *     (before the change or after it) or the kernel refused the change:
 *     EIO, for one, when the caller is in an orphaned background process
 *     group of the port's own controlling terminal; ENOTTY when fd is not
 *     a terminal. When they cannot be read nothing is written to the port;
 *     when the change was refused the port holds what it held. EINVAL is
 *     also the C library's own word for a change of which the driver kept
 *     another data size, parity or receiver: it is returned as EINVAL only
 *     when none of the change was kept, and as EDOM otherwise;
 *   - EDOM: the change was taken, but the driver kept another speed or
 *     format (a UART that cannot do it), or kept none of it on a serial
 *     line; the port holds what the driver kept;
 *   - EOPNOTSUPP: the terminal keeps no line settings at all (speeds,
 *     data bits, parity and stop bits read back as before) and is no serial
 *     line (its driver gives no TIOCGSERIAL description of a port, as the
 *     drivers of real lines do): a virtual console, such as IBM Z's sclp one, whose output goes
 *     to no wire with a speed.
 * Linux's terminal layer never answers a settings request with EDOM or
 * EOPNOTSUPP itself; a driver of its own that answered one with
 * EOPNOTSUPP would be taken for such a console. Prints nothing.
 */
int initport(int fd);

/*
 * writeport - send one command: the text in chars followed by a carriage
 * return (0x0D), no line feed.
 *
 * chars holds the command text up to its first zero byte, and must have
 * room for two more bytes beyond it: the routine stores 0x0D and a new zero
 * byte there, in place, whatever the outcome (a buffer of SER_COMMAND_SIZE,
 * 20 bytes, holds at most 18 characters of text). The buffer's size cannot be checked here.
 *
 * Writes until every byte of the text and the carriage return is out:
 * a write interrupted by a signal is retried, a partial write is continued.
 * Returns 1 when all was written. On a write error, or a write that makes
 * no progress, prints "write failed!" on standard error and returns 0;
 * some of the bytes may then have gone out.
 */
int writeport(int fd, char *chars);

/*
 * readport - take one reply from the port into result.
 *
 * Makes one read request of at most SER_REPLY_SIZE (254) bytes into result,
 * which must be at least that long. The final byte received (normally the device's
 * line end) is replaced by the terminating zero byte, so result holds at
 * most 253 bytes of text. Whatever else the device sent stays in the port
 * for the next call. Whether the call waits, and how much it returns, is
 * decided by the port's mode (blocking or not, canonical input or not).
 *
 * Returns 1 when the read reported no error. A read that returned no
 * bytes also returns 1 and leaves the empty text in result. Nothing is ever
 * written before result[0] or after result[SER_REPLY_SIZE - 1].
 *
 * On error returns 0 and leaves result untouched. It prints on standard
 * output "SERIAL EAGAIN ERROR" when the port is non-blocking and nothing
 * was waiting, or "SERIAL read error N TEXT" (the error number and the
 * system's text for it) for any other error.
 */
int readport(int fd, char *result);

/*
 * getbaud - the port's input speed in bits per second.
 *
 * Returns 0, 50, 110, 134 (for 134.5), 150, 200, 300, 600, 1200, 1800,
 * 2400, 4800, 9600, 19200 or 38400 for the matching speed, and -1 for any
 * other speed (75, and everything above 38400) or when the settings cannot
 * be read (fd is not a terminal, or is closed). Only the input speed is
 * consulted: the port's separate input speed when it has one, otherwise
 * the speed the output also runs at. A speed set as a rate in bits per
 * second (as programs set custom rates) counts as the table's entry when it
 * is exactly one of those numbers, with one exception: a build whose C
 * library holds speeds as codes and whose compiler had no kernel headers
 * (a static musl build) cannot see such a rate and gives -1. Prints
 * nothing.
 */
int getbaud(int fd);

#ifdef __cplusplus
}
#endif

#endif /* SER_PORT_H */
