// The confinement over the real kernel, in a child process: what is left of its privileges, and
// which calls the filter lets through. Run through the clock harness, so that a child started as
// root has no CAP_SYS_TIME to keep. The paths that keep CAP_SYS_TIME run in a new user namespace,
// whose CAP_SYS_TIME the kernel never honours for this machine's clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <initializer_list>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/glue.h"

namespace {

int outcome(long result)
{
    return result == -1 ? errno : 0;
}

// Each attempt of the confined child and the error number it met (0: it went through).
enum { CONFINED, LOADED, OPEN, SOCKET, EXEC, RAW, MAP_EXEC, MAP_DATA, CLOCK, ATTEMPTS };

constexpr clockid_t NO_SUCH_CLOCK = 0x7fff;  // refused by the kernel before any privilege check

// How the child stands before it confines itself.
struct start {
    const char *name;
    bool own_namespace;  // a new user namespace, in which the child holds every capability
    void (*prepare)();   // run there first
    const char *uid;     // what it ends as
    const char *caps;    // CapPrm and CapEff at the end (nullptr: root's, whatever they are here)
    const char *inh = "0000000000000000";  // CapInh at the end
    bool confined = true;                  // whether it ends holding CAP_SYS_TIME at most
};

void as_it_is()
{
}

// nobody's user, in no group, with the capability sets `data` (of those it held as root).
void nobody_with(__user_cap_data_struct (&data)[2])
{
    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
        _exit(3);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capset, &header, data) != 0)
        _exit(3);
}

// ... with CAP_SYS_TIME permitted but not effective, as a file capability +p gives it.
void permitted_not_effective()
{
    __user_cap_data_struct data[2]{};
    data[0].permitted = 1u << CAP_SYS_TIME;
    nobody_with(data);
}

void in_groups()
{
    const gid_t groups[] = {4, 27};
    if (setgroups(2, groups) != 0)
        _exit(3);
}

void in_one_group()
{
    const gid_t groups[] = {27};
    if (setgroups(1, groups) != 0)
        _exit(3);
}

// Started by a set-user-ID-root program: the real user is not root, the effective and saved are.
void set_user_id_root()
{
    if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0)
        _exit(3);
}

// A parent's filter that refuses these calls with EPERM, as a unit's SystemCallFilter= may.
void refuse(std::initializer_list<long> calls)
{
    std::vector<sock_filter> prog{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (long nr : calls) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0)
        _exit(3);
}

void capset_refused()
{
    refuse({SYS_capset});
}

void capset_and_user_change_refused()
{
    if (setgroups(0, nullptr) != 0)  // whatever groups the test was started with (su gives some)
        _exit(3);
    refuse({SYS_capset, SYS_setresuid, SYS_setuid, SYS_setresgid, SYS_setgid, SYS_setgroups,
#ifdef SYS_setresuid32  // 32-bit ARM: the calls with 32-bit ids, which its C library makes
            SYS_setresuid32, SYS_setuid32, SYS_setresgid32, SYS_setgid32, SYS_setgroups32
#endif
    });
}

// Root's user with CAP_SYS_TIME permitted but not effective.
void root_time_not_effective()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        _exit(3);
    data[0].effective &= ~(1u << CAP_SYS_TIME);
    if (syscall(SYS_capset, &header, data) != 0)
        _exit(3);
}

// nobody's user holding `cap` permitted, effective, inheritable and ambient.
void nobody_with_ambient(unsigned cap)
{
    __user_cap_data_struct data[2]{};
    data[cap / 32].permitted = data[cap / 32].effective = data[cap / 32].inheritable =
        1u << (cap % 32);
    nobody_with(data);
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
        _exit(3);
}

// ... where capset is refused: CAP_SYS_TIME, and a capability of the sets' second word.
void ambient_time_capset_refused()
{
    nobody_with_ambient(CAP_SYS_TIME);
    capset_refused();
}

void ambient_wake_alarm_capset_refused()
{
    nobody_with_ambient(CAP_WAKE_ALARM);
    capset_refused();
}

// nobody's user with CAP_SYS_TIME and CAP_NET_ADMIN permitted, neither effective, where capset
// is refused.
void permitted_beyond_time_capset_refused()
{
    __user_cap_data_struct data[2]{};
    data[0].permitted = 1u << CAP_SYS_TIME | 1u << CAP_NET_ADMIN;
    nobody_with(data);
    capset_refused();
}

void keep_caps_locked()
{
    if (prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0) != 0)
        _exit(3);
}

constexpr const char *NO_CAPS = "0000000000000000";
constexpr const char *TIME_ONLY = "0000000002000000";
constexpr const char *NOBODY = "65534\t65534\t65534\t65534";

constexpr const char *ROOT = "0\t0\t0\t0";
constexpr const char *WAKE_ALARM_ONLY = "0000000800000000";

const start starts[] = {
    {"RootWithoutTime", false, as_it_is, NOBODY, NO_CAPS},
    {"NamespaceRoot", true, as_it_is, NOBODY, TIME_ONLY},
    {"PermittedNotEffective", true, permitted_not_effective, NOBODY, TIME_ONLY},
    {"RootPermittedNotEffective", true, root_time_not_effective, NOBODY, TIME_ONLY},
    {"SupplementaryGroups", true, in_groups, NOBODY, TIME_ONLY},
    {"OneSupplementaryGroup", true, in_one_group, NOBODY, TIME_ONLY},
    {"SetUserIdRoot", false, set_user_id_root, NOBODY, NO_CAPS},
    {"KeepCapsLocked", true, keep_caps_locked, ROOT, TIME_ONLY},
    // Where the capability sets cannot be written, the change of user empties them.
    {"RootCapsetRefused", false, capset_refused, NOBODY, NO_CAPS},
    {"NamespaceRootCapsetRefused", true, capset_refused, NOBODY, NO_CAPS},
    {"AmbientCapsetRefused", true, ambient_time_capset_refused, NOBODY, TIME_ONLY, TIME_ONLY},
    // Where nothing can be given up, the confinement says so, and the run stops.
    {"RootNothingGivenUp", false, capset_and_user_change_refused, ROOT, nullptr, NO_CAPS, false},
    {"AmbientBeyondTimeCapsetRefused", true, ambient_wake_alarm_capset_refused, NOBODY,
     WAKE_ALARM_ONLY, WAKE_ALARM_ONLY, false},
    {"PermittedBeyondTimeCapsetRefused", true, permitted_beyond_time_capset_refused, NOBODY,
     nullptr, NO_CAPS, false},
};

// Each call that the rest of a run makes, made raw (past the vDSO, which answers the clocks
// without a call on most machines but not on all, and past the C library), with the outcome it
// has when the filter lets it through.
struct raw_call {
    const char *name;
    long (*make)();
    int outcome;
};

timespec zero_time{0, 0};

const raw_call run_calls[] = {
    {"clock_gettime",
     [] {
         timespec t;
         return syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
     },
     0},
    {"gettimeofday",
     [] {
         timeval t;
         return syscall(SYS_gettimeofday, &t, nullptr);
     },
     0},
#ifdef SYS_time
    {"time", [] { return syscall(SYS_time, nullptr) > 0 ? 0L : -1L; }, 0},
#endif
    {"ppoll", [] { return syscall(SYS_ppoll, nullptr, 0, &zero_time, nullptr, 8); }, 0},
    {"restart_syscall", [] { return syscall(SYS_restart_syscall); }, EINTR},
    {"sendto", [] { return syscall(SYS_sendto, -1, "", 0, 0, nullptr, 0); }, EBADF},
    {"recvfrom", [] { return syscall(SYS_recvfrom, -1, nullptr, 0, 0, nullptr, nullptr); }, EBADF},
    {"write", [] { return syscall(SYS_write, -1, "", 0); }, EBADF},
    {"close", [] { return syscall(SYS_close, -1); }, EBADF},
    {"brk", [] { return syscall(SYS_brk, 0) > 0 ? 0L : -1L; }, 0},
    {"munmap",
     [] {
         void *p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p == MAP_FAILED ? -1 : syscall(SYS_munmap, p, 4096);
     },
     0},
};
constexpr size_t RUN_CALLS = sizeof run_calls / sizeof run_calls[0];

void write_all(int fd, const void *p, size_t n)
{
    if (write(fd, p, n) != static_cast<ssize_t>(n))
        _exit(1);
}

void confined_child(const start &how, int results, int hold)
{
    if (how.own_namespace) {
        if (unshare(CLONE_NEWUSER) != 0)
            _exit(2);
        write_all(results, "u", 1);
        char mapped;
        if (read(hold, &mapped, 1) != 1)  // the parent maps its ids
            _exit(2);
    }
    how.prepare();
    int got[ATTEMPTS];
    got[CONFINED] = rt::drop_privileges();
    got[LOADED] = rt::load_call_filter();
    got[OPEN] = outcome(open("/etc/hostname", O_RDONLY));
    got[SOCKET] = outcome(socket(AF_INET, SOCK_DGRAM, 0));
    char *argv[] = {const_cast<char *>("true"), nullptr};
    got[EXEC] = outcome(execve("/bin/true", argv, environ));
    got[RAW] = outcome(syscall(SYS_getppid));
    void *code = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    got[MAP_EXEC] = code == MAP_FAILED ? errno : 0;
    void *data = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    got[MAP_DATA] = data == MAP_FAILED ? errno : 0;
    // A raw call, with no shim between it and the kernel, but for a clock that does not exist:
    // the kernel refuses it with EINVAL before any privilege check (the filter would give EPERM),
    // so no clock is ever set.
    timespec t{0, 0};
    got[CLOCK] = outcome(syscall(SYS_clock_settime, NO_SUCH_CLOCK, &t));
    write_all(results, got, sizeof got);
    int made[RUN_CALLS];
    for (size_t k = 0; k < RUN_CALLS; k++)
        made[k] = outcome(run_calls[k].make());
    write_all(results, made, sizeof made);
    pollfd p{hold, POLLIN, 0};
    ppoll(&p, 1, nullptr, nullptr);  // until the parent has read the status and closes its end
    _exit(0);
}

std::map<std::string, std::string> status_of(pid_t pid)
{
    std::map<std::string, std::string> fields;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        auto value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// Root of this namespace and nobody, each as itself, and the groups the tests give the child.
bool map_ids(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/";
    std::ofstream(dir + "uid_map") << "0 0 1\n65534 65534 1\n";
    std::ofstream(dir + "gid_map") << "0 0 1\n4 4 1\n27 27 1\n65534 65534 1\n";
    return std::ifstream(dir + "uid_map").peek() != EOF &&
           std::ifstream(dir + "gid_map").peek() != EOF;
}

// Whether this process sees every user id, as in the machine's own user namespace: a root
// that does not (as `unshare -r` makes one) cannot become nobody, nor make the starts.
bool all_ids_mapped()
{
    std::ifstream map("/proc/self/uid_map");
    long long inside = -1, outside = -1, count = 0;  // the count overflows a 32-bit long
    map >> inside >> outside >> count;
    return inside == 0 && count == 4294967295LL;
}

class Confine : public testing::TestWithParam<start> {};

TEST_P(Confine, EndsHoldingCapSysTimeAloneIfAtAllAndMakesOnlyTheRunsCalls)
{
    const start &how = GetParam();
    bool root = geteuid() == 0;
    if (root && !all_ids_mapped())
        GTEST_SKIP() << "root of a user namespace without nobody's ids (a build's fake root)";
    if (how.own_namespace && !root)
        GTEST_SKIP() << "mapping nobody into a namespace needs root";
    ASSERT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_TIME), 0) << "run through scripts/run-clocked";
    int results[2], hold[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(results[0]);
        close(hold[1]);
        confined_child(how, results[1], hold[0]);
    }
    close(results[1]);
    close(hold[0]);
    char unshared = 0;
    if (how.own_namespace) {
        EXPECT_EQ(read(results[0], &unshared, 1), 1);
        EXPECT_TRUE(map_ids(pid));
        EXPECT_EQ(write(hold[1], "m", 1), 1);
    }
    int got[ATTEMPTS] = {};
    ssize_t n = read(results[0], got, sizeof got);
    int made[RUN_CALLS] = {};
    ssize_t m = read(results[0], made, sizeof made);
    auto status = status_of(pid);
    close(hold[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(results[0]);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof got)) << "child ended with " << wstatus;

    EXPECT_EQ(got[CONFINED], how.confined);
    EXPECT_EQ(got[LOADED], 0);
    for (int attempt : {OPEN, SOCKET, EXEC, RAW, MAP_EXEC})
        EXPECT_EQ(got[attempt], EPERM) << "attempt " << attempt;
    EXPECT_EQ(got[MAP_DATA], 0);
    EXPECT_EQ(got[CLOCK], EINVAL) << "the filter must let the clock's own call through";
    ASSERT_EQ(m, static_cast<ssize_t>(sizeof made));
    for (size_t k = 0; k < RUN_CALLS; k++)
        EXPECT_EQ(made[k], run_calls[k].outcome) << run_calls[k].name;
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Seccomp"], "2");
    if (how.caps != nullptr) {
        EXPECT_EQ(status["CapPrm"], how.caps);
        EXPECT_EQ(status["CapEff"], how.caps);
    }
    EXPECT_EQ(status["CapInh"], how.inh);
    EXPECT_EQ(status["CapAmb"], NO_CAPS);
    if (root) {
        EXPECT_EQ(status["Uid"], how.uid);
        EXPECT_EQ(status["Gid"], how.confined || how.uid == NOBODY ? NOBODY : ROOT);
        EXPECT_EQ(status["Groups"], "");
    }
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

INSTANTIATE_TEST_SUITE_P(Starts, Confine, testing::ValuesIn(starts),
                         [](const testing::TestParamInfo<start> &info) { return info.param.name; });

}  // namespace
