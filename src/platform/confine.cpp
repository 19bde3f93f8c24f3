// Least privilege for the run. The job needs one privilege, CAP_SYS_TIME: at the start the process
// gives up everything else (root's user included), and once its endpoint is open it can make only
// the system calls that the rest of the run makes. A step the system refuses (a unit's own
// system-call filter may) is left out: the run goes on as confined as it can get.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "glue.h"

namespace rt {

bool filter_on_arming;

static constexpr uint32_t NOBODY = 65534;  // user and group where /etc/passwd does not say

// Reads the user and group of `nobody` from /etc/passwd, if it names one.
static void find_nobody(uint32_t *uid, uint32_t *gid)
{
    static char text[65536];  // a larger passwd file is read as far as this goes
    int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return;
    text[n] = '\0';
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *next = strchr(line, '\n');
        if (strncmp(line, "nobody:", 7) == 0) {
            char *p = strchr(line + 7, ':');  // past the password field
            if (p == nullptr)
                return;
            char *end;
            unsigned long u = strtoul(p + 1, &end, 10);
            if (*end != ':')
                return;
            unsigned long g = strtoul(end + 1, &end, 10);
            if (*end != ':')
                return;
            *uid = static_cast<uint32_t>(u);
            *gid = static_cast<uint32_t>(g);
            return;
        }
        line = next != nullptr ? next + 1 : nullptr;
    }
}

// One step of confinement. The system may refuse it (a unit's own filter may): then it is left
// out, and the steps after it still count.
static void step(long result)
{
    (void)result;
}

static bool capabilities(__user_cap_data_struct data[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

static constexpr uint32_t TIME = 1u << CAP_SYS_TIME;  // in the first word of a capability set

// Each change of credentials costs the kernel a copy of them, so a step that would change nothing
// is left out: the process ends up the same either way.
void drop_privileges()
{
    __user_cap_data_struct caps[2]{};
    bool known = capabilities(caps);
    bool had_time = known && (caps[0].permitted & TIME) != 0;
    bool inheritable = !known || caps[0].inheritable != 0 || caps[1].inheritable != 0;
    bool others = !known || (caps[0].permitted & ~TIME) != 0 || caps[1].permitted != 0;
    bool ambient = inheritable;  // the ambient set lies within the inheritable one
    if (getuid() == 0 || geteuid() == 0) {
        uint32_t uid = NOBODY, gid = NOBODY;
        find_nobody(&uid, &gid);
        if (had_time)  // the permitted set survives the change of user, the effective one not
            step(prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0));
        if (getgroups(0, nullptr) != 0)
            step(setgroups(0, nullptr));
        step(setresgid(gid, gid, gid));
        step(setresuid(uid, uid, uid));
        others = had_time;  // with KEEPCAPS all are kept; without, the kernel has dropped them
        ambient = false;    // the change of user has cleared it
    }
    if (others || inheritable) {
        __user_cap_data_struct keep[2]{};
        keep[0].effective = keep[0].permitted = had_time ? TIME : 0;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        step(syscall(SYS_capset, &header, keep));
    }
    if (ambient)
        step(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0));
    step(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
}

#if defined(__x86_64__) && !defined(ORLIX_NO_CALL_FILTER)

static constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
static constexpr uint32_t FOREIGN_ABI = 0x40000000;  // x32 numbers have this bit set

// What the run makes of the kernel once its endpoint is open, each for its reason.
static const int allowed[] = {
    SYS_sendto,           // the requests
    SYS_recvfrom,         // the answers
    SYS_ppoll,            // the wait for an answer or the next tick
    SYS_restart_syscall,  // that wait, resumed after the process was stopped
    SYS_clock_gettime,    // the ticks, and the old time (the vDSO's fallbacks)
    SYS_gettimeofday,     //
    SYS_time,             //
    SYS_clock_settime,    // the job itself
    SYS_write,            // the output, and the harness's record of a set
    SYS_close,            // the endpoint, at the end
    SYS_brk,              // memory for the C library's buffers (mmap too, but never executable:
    SYS_munmap,           // load_call_filter() checks it before this list)
    SYS_rt_sigreturn,     // the end of a signal handler's run
    SYS_exit,             //
    SYS_exit_group,       // the end of the run
};

// A call not on the list fails with EPERM, so the program reports it through its normal paths.
static constexpr uint32_t DENY = SECCOMP_RET_ERRNO | EPERM;

#define LOAD(what) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, what))
#define JUMP_IF(value, yes, no) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (value), (yes), (no))
#define RETURN(action) BPF_STMT(BPF_RET | BPF_K, (action))

int load_call_filter()
{
    constexpr size_t n = sizeof allowed / sizeof allowed[0];
    sock_filter prog[n + 13];
    size_t i = 0;
    // First a load whose value the kernel cannot know beforehand. Otherwise it works out, for every
    // system call number, whether the filter always allows it, to skip the filter for those later:
    // about 0.1 ms here, more than the dozen calls left in the run could ever win back.
    prog[i++] = LOAD(instruction_pointer);
    prog[i++] = LOAD(arch);
    prog[i++] = JUMP_IF(NATIVE_ARCH, 1, 0);
    prog[i++] = RETURN(DENY);
    prog[i++] = LOAD(nr);
    prog[i++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, FOREIGN_ABI, 0, 1);
    prog[i++] = RETURN(DENY);
    prog[i++] = JUMP_IF(SYS_mmap, 0, 3);  // mmap: allowed unless the memory is to be executable
    prog[i++] = LOAD(args[2]);
    prog[i++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, static_cast<uint8_t>(n + 2));
    prog[i++] = RETURN(DENY);
    for (size_t k = 0; k < n; k++)  // each match jumps to the ALLOW after the DENY below
        prog[i++] = JUMP_IF(static_cast<uint32_t>(allowed[k]), static_cast<uint8_t>(n - k), 0);
    prog[i++] = RETURN(DENY);
    prog[i++] = RETURN(SECCOMP_RET_ALLOW);
    sock_fprog fprog{static_cast<unsigned short>(i), prog};
    // prctl rather than seccomp(2), which a unit's filter of @system-service does not allow.
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) == 0 ? 0 : -1;
}

#else

int load_call_filter()
{
    return -1;  // no filter for this architecture, or in a sanitized build (its runtime's calls)
}

#endif

}  // namespace rt
