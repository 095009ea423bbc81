/* SPDX-License-Identifier: MIT */
/*
 * The speeds a port's speed code can ask for, by their rates in bits per
 * second, in the order of the kernel's codes: the one list that the kit's
 * table of codes (C++) is derived from, and that the guests' programs (C)
 * can follow. X(n) stands for the speed whose name is B and its rate
 * (B134 is 134.5 baud). In the kernel's common encoding the first sixteen
 * are the codes 0 to 017, and the rest 010001 on.
 */
#ifndef SER_KIT_SPEEDS_H
#define SER_KIT_SPEEDS_H

// clang-format off
#define KIT_SPEEDS(X) \
    X(0) X(50) X(75) X(110) X(134) X(150) X(200) X(300) X(600) X(1200) X(1800) X(2400) \
    X(4800) X(9600) X(19200) X(38400) X(57600) X(115200) X(230400) X(460800) X(500000) \
    X(576000) X(921600) X(1000000) X(1152000) X(1500000) X(2000000) X(2500000) X(3000000) \
    X(3500000) X(4000000)
// clang-format on

#endif /* SER_KIT_SPEEDS_H */
