// The confinement over the real kernel, in a child process: what is left of its privileges, and
// which calls the filter lets through. Run through the clock harness, so that a child started as
// root has no CAP_SYS_TIME to keep.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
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
enum { LOADED, OPEN, SOCKET, EXEC, RAW, MAP_EXEC, MAP_DATA, ATTEMPTS };

void confined_child(int results, int hold)
{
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
    if (write(results, got, sizeof got) != sizeof got)
        _exit(1);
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

TEST(Confine, AConfinedChildHoldsNothingAndMakesOnlyTheRunsCalls)
{
    bool root = geteuid() == 0;
    ASSERT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_TIME), 0) << "run through scripts/run-clocked";
    int results[2], hold[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(results[0]);
        close(hold[1]);
        confined_child(results[1], hold[0]);
    }
    close(results[1]);
    close(hold[0]);
    int got[ATTEMPTS] = {};
    ASSERT_EQ(read(results[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    auto status = status_of(pid);
    close(hold[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(results[0]);

    EXPECT_EQ(got[LOADED], 0);
    for (int attempt : {OPEN, SOCKET, EXEC, RAW, MAP_EXEC})
        EXPECT_EQ(got[attempt], EPERM) << "attempt " << attempt;
    EXPECT_EQ(got[MAP_DATA], 0);
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Seccomp"], "2");
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
        EXPECT_EQ(status[set], "0000000000000000") << set;
    if (root) {
        const passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
        EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
        EXPECT_EQ(status["Groups"], "");
    }
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

}  // namespace
