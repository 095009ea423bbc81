/* SPDX-License-Identifier: MIT */
/* What vmprobe's parts share: its report lines (vmreport.c). */
#ifndef SER_VM_VMPROBE_H
#define SER_VM_VMPROBE_H

#include <stddef.h>

/* Write one report line ("@@ ..." from fmt) in one request, so the
 * console never splits it. */
void report(const char *fmt, ...);

/* Report the failure of what on port with errno's text, and exit 2. */
__attribute__((noreturn)) void fail(const char *what, const char *port);

/* Open port for reading and writing, not as the controlling terminal,
 * without blocking; fail if it cannot be opened. */
int openport(const char *port);

/* len bytes of in as hex digits, without spaces, into out (2 len + 1). */
void hex(char *out, const unsigned char *in, size_t len);

/* Report the settings and the counters of the open port fd under label. */
void show(int fd, const char *port, const char *label);

#endif
