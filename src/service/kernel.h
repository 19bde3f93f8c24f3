// The clock's steps beyond a set: the kernel told of it, and the clock file, whose modification
// time is the last time known to be right.
#pragma once

// After the program set the clock, BEGAN_NS (boot time) being when it started: tells the kernel
// that the clock is set and how well (unless OFF_UTC: options that set it off UTC on purpose),
// and keeps the clock file. What fails here is said, and changes nothing of the set: a kernel
// that refused, or a clock file that cannot be kept.
void synced(long long began_ns, bool off_utc);
// Early in the boot: a clock earlier than the clock file is set to it. 0, or 2.
int advance();
// At shutdown: the clock file takes the clock's time. 0, or 2.
int save();
// After a set: the hardware clock takes the clock's time, where the kernel counts the clock as
// synchronised and the hardware clock keeps UTC. 0, or 2.
int set_hardware_clock();
