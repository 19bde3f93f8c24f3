// The service's children: the resolver, and the program, run with its lines read.
#pragma once

#include "settings.h"

// Nothing inheritable, permitted or effective (which empties the ambient set too), for this
// process and what it runs, and no way to gain any: true where the kernel reads back an empty
// permitted set.
bool give_up_privileges();

// Forks a child with a new pipe to the parent (both ends close-on-exec): the child gets its end
// in OUT and 0, the parent its end in IN and the child's PID; -1, said as WHAT, where it fails.
int fork_piped(int &in, int &out, const char *what);

// Called with each line of the program's output, its line end included.
typedef void (*line_reader)(const char *line, void *context);

// Runs PROGRAM with the options of SETTINGS and ADDRESS as its words, its output read line by
// line; its exit status, or -1 where it could not be run or did not end by itself. UNPRIVILEGED:
// without any privilege (CAP_SYS_TIME included).
int run_program(const char *program, const Settings &settings, const char *address,
                bool unprivileged, line_reader read_line, void *context);
