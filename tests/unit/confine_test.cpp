// The confinement over the real kernel, in a child process: what is left of its privileges, and
// which calls the filter lets through. Run through the clock harness, so that a child started as
// root has no CAP_SYS_TIME to keep. The paths that keep CAP_SYS_TIME run in a new user namespace,
// whose CAP_SYS_TIME the kernel never honours for this machine's clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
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
#include <sys/wait.h>
#include <unistd.h>

#include "platform/glue.h"

namespace {

int outcome(long result)
{
    return result == -1 ? errno : 0;
}

// Each attempt of the confined child and the error number it met (0: it went through).
enum { LOADED, OPEN, SOCKET, EXEC, RAW, MAP_EXEC, MAP_DATA, CLOCK, ATTEMPTS };

constexpr clockid_t NO_SUCH_CLOCK = 0x7fff;  // refused by the kernel before any privilege check

// How the child stands before it confines itself.
struct start {
    const char *name;
    bool own_namespace;  // a new user namespace, in which the child holds every capability
    void (*prepare)();   // run there first
    const char *uid;     // what it ends as
    const char *caps;    // CapPrm and CapEff at the end
};

void as_it_is()
{
}

// nobody's user with CAP_SYS_TIME permitted but not effective, as a file capability +p gives it.
void permitted_not_effective()
{
    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(3);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].permitted = 1u << CAP_SYS_TIME;
    if (syscall(SYS_capset, &header, data) != 0)
        _exit(3);
}

void in_groups()
{
    const gid_t groups[] = {4, 27};
    if (setgroups(2, groups) != 0)
        _exit(3);
}

void keep_caps_locked()
{
    if (prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0) != 0)
        _exit(3);
}

constexpr const char *NO_CAPS = "0000000000000000";
constexpr const char *TIME_ONLY = "0000000002000000";
constexpr const char *NOBODY = "65534\t65534\t65534\t65534";

const start starts[] = {
    {"RootWithoutTime", false, as_it_is, NOBODY, NO_CAPS},
    {"NamespaceRoot", true, as_it_is, NOBODY, TIME_ONLY},
    {"PermittedNotEffective", true, permitted_not_effective, NOBODY, TIME_ONLY},
    {"SupplementaryGroups", true, in_groups, NOBODY, TIME_ONLY},
    {"KeepCapsLocked", true, keep_caps_locked, "0\t0\t0\t0", TIME_ONLY},
};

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
    rt::drop_privileges();
    int got[ATTEMPTS];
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

class Confine : public testing::TestWithParam<start> {};

TEST_P(Confine, EndsHoldingCapSysTimeAloneIfAtAllAndMakesOnlyTheRunsCalls)
{
    const start &how = GetParam();
    bool root = geteuid() == 0;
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
    auto status = status_of(pid);
    close(hold[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(results[0]);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof got)) << "child ended with " << wstatus;

    EXPECT_EQ(got[LOADED], 0);
    for (int attempt : {OPEN, SOCKET, EXEC, RAW, MAP_EXEC})
        EXPECT_EQ(got[attempt], EPERM) << "attempt " << attempt;
    EXPECT_EQ(got[MAP_DATA], 0);
    EXPECT_EQ(got[CLOCK], EINVAL) << "the filter must let the clock's own call through";
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Seccomp"], "2");
    EXPECT_EQ(status["CapPrm"], how.caps);
    EXPECT_EQ(status["CapEff"], how.caps);
    EXPECT_EQ(status["CapInh"], NO_CAPS);
    EXPECT_EQ(status["CapAmb"], NO_CAPS);
    if (root) {
        EXPECT_EQ(status["Uid"], how.uid);
        EXPECT_EQ(status["Gid"], NOBODY);
        EXPECT_EQ(status["Groups"], "");
    }
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

INSTANTIATE_TEST_SUITE_P(Starts, Confine, testing::ValuesIn(starts),
                         [](const testing::TestParamInfo<start> &info) { return info.param.name; });

}  // namespace
