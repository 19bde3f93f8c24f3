// Least privilege for the run. The job needs one privilege, CAP_SYS_TIME. At the first read of
// the network, right after the first request has gone out, the process gives up everything else
// (root's user included) and from then on can make only the system calls that the rest of the run
// makes: the kernel's cost of both overlaps the server's answer, and nothing from the network is
// read by a process that holds more. A step the system refuses (a unit's own system-call filter
// may) is left out and the run goes on, but it fails closed: where the capability sets cannot be
// written, the change of user is made without KEEPCAPS, so that it empties them (CAP_SYS_TIME
// too: setting the clock then fails and says so), and where the end state still holds more than
// CAP_SYS_TIME, the run stops before it reads anything.
#include <cerrno>
#include <cstddef>
#include <cstdio>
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
#include "rt.h"

namespace rt {

bool confine_on_read;

static constexpr uid_t NOBODY = 65534;  // nobody's user and group: Debian's fixed id, and the
                                        // kernel's overflow id, so no user database is read
static constexpr uint32_t TIME = 1u << CAP_SYS_TIME;  // in the first word of a capability set

// The capability sets now, or false where the kernel will not say.
static bool read_capabilities(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

// Whether the process holds CAP_SYS_TIME permitted now; `fallback` where the kernel will not say.
static bool holds_time(bool fallback)
{
    __user_cap_data_struct data[2]{};
    if (!read_capabilities(data))
        return fallback;
    return (data[0].permitted & TIME) != 0;
}

static bool write_sets(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

// The capability sets as they end: CAP_SYS_TIME permitted and effective if kept, nothing else,
// nothing inheritable (which empties the ambient set too). False if the kernel refused.
static bool write_capabilities(bool keep_time)
{
    __user_cap_data_struct keep[2]{};
    keep[0].effective = keep[0].permitted = keep_time ? TIME : 0;
    return write_sets(keep);
}

// Whether the process holds nothing but CAP_SYS_TIME, read back (the ambient set is a part of the
// permitted one).
static bool holds_at_most_time()
{
    __user_cap_data_struct data[2]{};
    return read_capabilities(data) && (data[0].permitted & ~TIME) == 0 && data[1].permitted == 0;
}

// A step of the confinement that the system may refuse: it is left out, and the run goes on.
static void step(long result)
{
    (void)result;
}

// Root's user for nobody's, and no supplementary groups. The permitted set survives the change of
// user only with KEEPCAPS, which is set only to keep CAP_SYS_TIME where the sets can be written
// afterwards: where it is locked off, the process stays root's user rather than lose the one
// privilege the job needs (the capability sets confine it all the same); where the sets cannot be
// written, KEEPCAPS is cleared, so that the change of user empties them.
static void become_nobody(bool keep_time)
{
    if (getgroups(0, nullptr) != 0)
        step(setgroups(0, nullptr));
    step(setresgid(NOBODY, NOBODY, NOBODY));
    int keeps = prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0);
    if (keep_time && keeps != 1 && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return;
    if (!keep_time && keeps == 1)
        step(prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0));
    step(setresuid(NOBODY, NOBODY, NOBODY));
}

static bool started_as_root()
{
    uid_t r = 0, e = 0, s = 0;
    return getresuid(&r, &e, &s) != 0 || r == 0 || e == 0 || s == 0;
}

bool drop_privileges()
{
    // CAP_SYS_TIME is kept only where the sets can be written at all: the sets written as they
    // are, which changes nothing. Without it there is nothing to keep, and nothing to probe.
    __user_cap_data_struct now[2]{};
    bool keep_time = read_capabilities(now) && (now[0].permitted & TIME) != 0 && write_sets(now);
    if (started_as_root())
        become_nobody(keep_time);
    // What the change of user kept depends on securebits, KEEPCAPS and the user namespace: read
    // back rather than assumed. The sets are written every time, so the end state is set.
    if (keep_time)
        keep_time = holds_time(keep_time);
    bool written = write_capabilities(keep_time) || write_capabilities(false);
    // Sets written with nothing inheritable have emptied the ambient set too.
    if (!written)
        step(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0));
    step(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    return written || holds_at_most_time();
}

void confine()
{
    int saved = errno;  // the caller's error number is not this step's business
    if (!drop_privileges()) {
        fprintf(stderr, "orlix: cannot give up the privileges beyond CAP_SYS_TIME: stopped\n");
        end(2);
    }
    load_call_filter();
    errno = saved;
}

// The architecture whose calls the filter knows, as the kernel reports it. An ABI that shares a
// compiler macro with one of them but not its calls (x32 defines __x86_64__) gets no filter.
#if defined(__x86_64__) && !defined(__ILP32__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#define FOREIGN_ABI 0x40000000  // x32 numbers have this bit set, with the same audit arch
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64  // 32-bit arm tasks report another one
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
#define NATIVE_ARCH AUDIT_ARCH_ARM  // little-endian EABI
#endif

#if defined(NATIVE_ARCH) && !defined(ORLIX_NO_CALL_FILTER)

// Calls that an architecture lacks: their rows are left out there.
static constexpr long NO_CALL = -1;
#ifndef SYS_time
#define SYS_time NO_CALL  // arm64 and 32-bit arm: the clocks' calls alone
#endif
#ifndef SYS_mmap
#define SYS_mmap NO_CALL  // 32-bit arm: mmap2 alone
#endif
#ifndef SYS_mmap2
#define SYS_mmap2 NO_CALL  // 64-bit: mmap alone
#endif
#ifndef SYS_sigreturn
#define SYS_sigreturn NO_CALL  // 64-bit: rt_sigreturn alone
#endif
#ifndef SYS_clock_gettime64
#define SYS_clock_gettime64 NO_CALL  // the 64-bit time calls of 32-bit architectures
#endif
#ifndef SYS_clock_settime64
#define SYS_clock_settime64 NO_CALL
#endif
#ifndef SYS_ppoll_time64
#define SYS_ppoll_time64 NO_CALL
#endif

// What the rest of the run makes of the kernel once its first request is out, each for its reason.
// A 32-bit C library with 64-bit time makes the *64 calls, and the others where the kernel
// lacks those.
static const long allowed[] = {
    SYS_sendto,           // the requests
    SYS_recvfrom,         // the answers
    SYS_ppoll,            // the wait for an answer or the next tick
    SYS_ppoll_time64,     //
    SYS_restart_syscall,  // that wait resumed with its remaining time, after a stop or a signal
    SYS_clock_gettime,    // the ticks, and the old time (the vDSO's fallbacks)
    SYS_clock_gettime64,  //
    SYS_gettimeofday,     //
    SYS_time,             //
    SYS_clock_settime,    // the job itself
    SYS_clock_settime64,  //
    SYS_write,            // the output, and the harness's record of a set
    SYS_close,            // the endpoint, at the end
    SYS_brk,              // memory for the C library's buffers (mappings too, but never
    SYS_munmap,           // executable: call_filter() checks them before this list)
    SYS_rt_sigreturn,     // the end of a signal handler's run
    SYS_sigreturn,        //
    SYS_exit,             //
    SYS_exit_group,       // the end of the run
};
static const long mapping[] = {SYS_mmap, SYS_mmap2};  // allowed unless executable
// The arch and ABI checks (5 instructions at most), 3 for each mapping call, one for each allowed
// call, and the two ends: call_filter() writes no more than the platform makes room for.
static_assert(5 + 3 * sizeof mapping / sizeof mapping[0] + sizeof allowed / sizeof allowed[0] + 2 <=
              CALL_FILTER_MAX);

// A call not on the list fails with EPERM, so the program reports it through its normal paths.
static constexpr uint32_t DENY = SECCOMP_RET_ERRNO | EPERM;

#define LOAD(what) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, what))
#define JUMP_IF(value, yes, no) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (value), (yes), (no))
#define RETURN(action) BPF_STMT(BPF_RET | BPF_K, (action))

// The rows that this architecture has.
static size_t present(const long *calls, size_t n, uint32_t *out)
{
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (calls[i] != NO_CALL)
            out[k++] = static_cast<uint32_t>(calls[i]);
    return k;
}

#ifdef FOREIGN_ABI
static constexpr size_t ABI_CHECK = 1;
#else
static constexpr size_t ABI_CHECK = 0;
#endif

size_t call_filter(sock_filter *prog)
{
    uint32_t calls[sizeof allowed / sizeof allowed[0]], maps[2];
    size_t n = present(allowed, sizeof allowed / sizeof allowed[0], calls);
    size_t m = present(mapping, 2, maps);
    // Every verdict is one of the two returns at the end.
    const size_t deny = 4 + ABI_CHECK + 3 * m + n, allow = deny + 1;
    size_t i = 0;
    auto emit = [&](sock_filter f) { prog[i++] = f; };
    // The offset of a jump to TARGET from the instruction emitted next.
    auto to = [&](size_t target) { return static_cast<uint8_t>(target - i - 1); };
    // First a load whose value the kernel cannot know beforehand. Otherwise it works out, for every
    // system call number, whether the filter always allows it, to skip the filter for those later:
    // about 0.1 ms here. Without that cache every call of the rest of the run goes through the
    // filter, about two a tick while the program waits (more under a flood of datagrams), each
    // costing a few dozen instructions: far less than the cache would cost to build.
    emit(LOAD(instruction_pointer));
    emit(LOAD(arch));
    emit(JUMP_IF(NATIVE_ARCH, 0, to(deny)));
    emit(LOAD(nr));
#ifdef FOREIGN_ABI
    emit(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, FOREIGN_ABI, to(deny), 0));
#endif
    // A mapping call: its protection is loaded and decides; other calls go on to the list.
    for (size_t k = 0; k < m; k++) {
        emit(JUMP_IF(maps[k], 0, 2));
        emit(LOAD(args[2]));
        emit(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, to(deny), to(allow)));
    }
    for (size_t k = 0; k < n; k++)
        emit(JUMP_IF(calls[k], to(allow), 0));
    emit(RETURN(DENY));
    emit(RETURN(SECCOMP_RET_ALLOW));
    return i;
}

int load_call_filter()
{
    sock_filter prog[CALL_FILTER_MAX];
    sock_fprog fprog{static_cast<unsigned short>(call_filter(prog)), prog};
    // prctl rather than seccomp(2), which a unit's filter of @system-service does not allow.
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) == 0 ? 0 : -1;
}

#else

size_t call_filter(sock_filter *)
{
    return 0;  // no filter for this architecture, or in a sanitized build (its runtime's calls)
}

int load_call_filter()
{
    return -1;
}

#endif

}  // namespace rt
