// The service's children: see child.h.
#include "child.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io.h"

// Drops the bounding-set entry first, since that takes a capability the empty capset then removes;
// success is judged by reading the state back.
bool give_up_privileges()
{
    // Root's user gets its capabilities back from the bounding set at the next exec.
    if (getuid() == 0 || geteuid() == 0)
        prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits each 64-bit capability set over two structs; zeroed, they clear all of
    // them.
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capset, &header, data) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    // Either suffices: no root user, or CAP_SYS_TIME gone from the bounding set.
    bool timeless = getuid() != 0 && geteuid() != 0;
    timeless = timeless || prctl(PR_CAPBSET_READ, CAP_SYS_TIME, 0, 0, 0) == 0;
    return syscall(SYS_capget, &header, data) == 0 && data[0].permitted == 0 &&
           data[1].permitted == 0 && timeless;
}

namespace {

// Runs in the forked child; any failure ends it with 127, which run_program() returns like the
// program's own exit code.
[[noreturn]] void become(const char *program, const Settings &settings, const char *address,
                         bool unprivileged, int out)
{
    if (dup2(out, 1) != 1 || (unprivileged && !give_up_privileges())) {
        fail(program);
        _exit(127);
    }
    // Zero-filled, so a null ends the list: two options give program, two options, address, null.
    char *args[MAX_OPTIONS + 3] = {const_cast<char *>(program)};
    for (int i = 0; i < settings.option_count; ++i)
        args[i + 1] = settings.options[i];
    args[settings.option_count + 1] = const_cast<char *>(address);
    execv(program, args);
    fail(program);
    _exit(127);
}

// The lines read from IN, each handed to READ_LINE; one longer than kept is handed in parts.
void read_lines(int in, line_reader read_line, void *context)
{
    char line[1024];
    size_t used = 0;
    for (ssize_t n; (n = read(in, line + used, 1)) > 0 || (n < 0 && errno == EINTR);) {
        used += n;
        // One byte stays free for the terminator: a 1500-byte line arrives as 1023 and 477 bytes,
        // newline included.
        if (used == sizeof line - 1 || line[used - 1] == '\n') {
            line[used] = '\0';
            read_line(line, context);
            used = 0;
        }
    }
    if (used > 0) {
        line[used] = '\0';
        read_line(line, context);
    }
}

}  // namespace

// Returns 0 in the child with only out set, the child's pid in the parent with only in set, or -1.
int fork_piped(int &in, int &out, const char *what)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return fail(what), -1;
    std::fflush(stdout);  // what is buffered is said once, by the parent
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        out = ends[1];
        return 0;
    }
    // While the parent held this end open, its reads would never reach end of file.
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return fail(what), -1;
    }
    in = ends[0];
    return child;
}

int run_program(const char *program, const Settings &settings, const char *address,
                bool unprivileged, line_reader read_line, void *context)
{
    int in = -1, out = -1;
    pid_t child = fork_piped(in, out, program);
    if (child == 0)
        become(program, settings, address, unprivileged, out);
    if (child < 0)
        return -1;
    // Drained before waiting, as a child blocked on a full pipe would never exit.
    read_lines(in, read_line, context);
    close(in);
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return fail(program), -1;
    // A child killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
