// Names resolved without the clock's privilege: see resolve.h.
#include "resolve.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "io.h"
#include "sock.h"

namespace {

constexpr int WAIT_MS =
    30000;  // for all the names of a run: a resolver's own time-outs are shorter

struct Answer {  // what the child hands back for one name: one write, shorter than a pipe's buffer
    int32_t server;
    Resolved resolved;
};

#if defined(__x86_64__) && !defined(__ILP32__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
#define NATIVE_ARCH AUDIT_ARCH_ARM
#endif

#ifdef NATIVE_ARCH
// What a resolver has no business doing, each for its reason: anything else the unit's own
// filter allows, since resolvers (nsswitch's modules among them) differ from machine to machine.
const long denied[] = {
    // the clock
    SYS_clock_settime,
    SYS_settimeofday,
    SYS_adjtimex,
    SYS_clock_adjtime,
#ifdef SYS_clock_settime64
    SYS_clock_settime64,
    SYS_clock_adjtime64,
#endif
    // running anything else, reaching other processes
    SYS_execve,
    SYS_execveat,
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    // changing files: their names, sizes, times (the clock file's) and modes
    SYS_openat2,
    SYS_renameat,
    SYS_renameat2,
    SYS_unlinkat,
    SYS_mkdirat,
    SYS_mknodat,
    SYS_symlinkat,
    SYS_linkat,
    SYS_truncate,
    SYS_ftruncate,
    SYS_utimensat,
    SYS_fchmod,
    SYS_fchmodat,
#ifdef SYS_utimensat_time64
    SYS_utimensat_time64,
#endif
#ifdef SYS_truncate64
    SYS_truncate64,
    SYS_ftruncate64,
#endif
#ifdef SYS_fchmodat2
    SYS_fchmodat2,
#endif
#ifdef SYS_open
    SYS_creat,
    SYS_rename,
    SYS_unlink,
    SYS_mkdir,
    SYS_mknod,
    SYS_symlink,
    SYS_link,
    SYS_chmod,
#endif
#ifdef SYS_utimes
    SYS_utimes,
    SYS_futimesat,
#endif
#ifdef SYS_utime
    SYS_utime,
#endif
};
// Files are opened to be read alone: the index of the flags among each call's arguments.
const long opening[][2] = {
    {SYS_openat, 2},
#ifdef SYS_open
    {SYS_open, 1},
#endif
};
constexpr uint32_t WRITING = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

#define LOAD(what) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(what))
#define JUMP_IF(value, yes, no)                                                                    \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(value), (yes), (no))
#define COUNT(table) (sizeof(table) / sizeof((table)[0]))

void load_filter()
{
    constexpr size_t OPENING = COUNT(opening), DENIED = COUNT(denied);
    constexpr size_t SIZE = 4 + 3 * OPENING + DENIED + 2;
    sock_filter prog[SIZE];
    size_t i = 0;
    auto emit = [&](sock_filter f) { prog[i++] = f; };
    auto to = [&](size_t target) { return static_cast<uint8_t>(target - i - 1); };
    const size_t allow = SIZE - 2, deny = SIZE - 1;
    emit(LOAD(offsetof(seccomp_data, arch)));
    emit(JUMP_IF(NATIVE_ARCH, 0, to(deny)));
    emit(LOAD(offsetof(seccomp_data, nr)));
    emit(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, to(deny), 0));  // another ABI's numbers
    for (const auto &[call, flags] : opening) {
        emit(JUMP_IF(call, 0, 2));
        emit(LOAD(offsetof(seccomp_data, args) + flags * sizeof(uint64_t)));  // the low half
        emit(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, WRITING, to(deny), to(allow)));
    }
    for (long call : denied)
        emit(JUMP_IF(call, to(deny), 0));
    emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    sock_fprog fprog{static_cast<unsigned short>(i), prog};
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0);  // the unit's filter stays if not
}
#else
void load_filter()
{
}  // an architecture the table does not know: the privileges are gone anyway
#endif

[[noreturn]] void resolver(const Settings &settings, int out)
{
    if (!give_up_privileges()) {
        std::fprintf(stderr,
                     "orlix-service: the resolver cannot give up its privileges: stopped\n");
        _exit(2);
    }
    load_filter();
    for (int i = 0; i < settings.server_count; ++i) {
        if (is_address(settings.servers[i]))
            continue;
        Answer answer{i, {}};
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *list = nullptr;
        answer.resolved.error = getaddrinfo(settings.servers[i], nullptr, &hints, &list);
        for (addrinfo *a = list; a && answer.resolved.count < MAX_PER_NAME; a = a->ai_next)
            answer.resolved.address[answer.resolved.count++] =
                reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
        if (list)
            freeaddrinfo(list);
        if (write(out, &answer, sizeof answer) != sizeof answer)
            _exit(2);
    }
    _exit(0);
}

// The child's answers into RESOLVED, until it ends or the time is up.
void read_answers(int in, const Settings &settings, Resolved *resolved)
{
    long long deadline = boottime_ns() / 1000000 + WAIT_MS;
    for (;;) {
        long long left = deadline - boottime_ns() / 1000000;
        pollfd p{in, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return;
        Answer answer;
        if (read(in, &answer, sizeof answer) != sizeof answer)
            return;
        if (answer.server >= 0 && answer.server < settings.server_count &&
            answer.resolved.count >= 0 && answer.resolved.count <= MAX_PER_NAME)
            resolved[answer.server] = answer.resolved;
    }
}

}  // namespace

bool resolve(const Settings &settings, Resolved *resolved)
{
    bool names = false;
    for (int i = 0; i < settings.server_count; ++i) {
        bool address = is_address(settings.servers[i]);
        resolved[i] = {address ? 0 : NO_ANSWER, address, {sock::inet_addr(settings.servers[i])}};
        names = names || !address;
    }
    if (!names)
        return true;
    int in = -1, out = -1;
    pid_t child = fork_piped(in, out, "starting the resolver");
    if (child == 0)
        resolver(settings, out);
    if (child < 0)
        return false;
    read_answers(in, settings, resolved);
    close(in);
    kill(child, SIGKILL);  // where it took too long; otherwise it has ended already
    waitpid(child, nullptr, 0);
    return true;
}

const char *resolve_error(int error)
{
    return error == NO_ANSWER ? "the resolver gave no answer" : gai_strerror(error);
}
