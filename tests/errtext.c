/* SPDX-License-Identifier: MIT */
/* errtext - print the C library's text for the error number given as the
 * only argument, followed by a line feed. The tests take the texts they
 * expect from the ser binary from this program, built with the same C
 * library as that binary.
 *
 *   errtext 2    prints "No such file or directory" with glibc
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fputs("usage: errtext NUMBER\n", stderr);
        return 2;
    }
    printf("%s\n", strerror(atoi(argv[1])));
    return fflush(stdout) == 0 ? 0 : 1;
}
