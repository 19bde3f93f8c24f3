// The call filter as the kernel would run it, on the architecture the tests are built for: a
// small interpreter of the few classic BPF instructions the filter uses. It runs natively and,
// cross-built, under a user-mode emulator (tests/cross/run), where a filter cannot be loaded:
// a wrong architecture in the filter, or none at all, shows there without booting a machine.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include "platform/glue.h"

namespace {

// The architecture the kernel reports for this build's calls, spelled out here by number.
#if defined(__x86_64__)
constexpr uint32_t ARCH = 0xC000003E;  // 64-bit, little-endian, EM_X86_64
#elif defined(__aarch64__)
constexpr uint32_t ARCH = 0xC00000B7;  // 64-bit, little-endian, EM_AARCH64
#elif defined(__arm__)
constexpr uint32_t ARCH = 0x40000028;  // little-endian, EM_ARM
#endif

// The calls of a run on this architecture, as its C library makes them.
#if defined(SYS_clock_gettime64)
const long run_calls[] = {SYS_clock_gettime64, SYS_clock_settime64, SYS_ppoll_time64, SYS_sendto,
                          SYS_recvfrom,        SYS_write,           SYS_exit_group};
constexpr long MAP = SYS_mmap2;
#else
const long run_calls[] = {SYS_clock_gettime, SYS_clock_settime, SYS_ppoll,     SYS_sendto,
                          SYS_recvfrom,      SYS_write,         SYS_exit_group};
constexpr long MAP = SYS_mmap;
#endif
const long other_calls[] = {SYS_openat, SYS_socket, SYS_execve, SYS_getpid, SYS_capset};

constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW;
constexpr uint32_t DENY = SECCOMP_RET_ERRNO | EPERM;

class Filter : public testing::Test {
protected:
    void SetUp() override
    {
        n = rt::call_filter(prog);
        ASSERT_GT(n, 0u) << "no call filter for this architecture";
        ASSERT_LE(n, rt::CALL_FILTER_MAX);
    }
    // What the filter returns for this call.
    uint32_t verdict(long nr, uint32_t arch = ARCH, uint64_t arg2 = 0)
    {
        seccomp_data d{};
        d.nr = static_cast<int>(nr);
        d.arch = arch;
        d.args[2] = arg2;
        uint32_t a = 0;
        for (size_t pc = 0; pc < n; pc++) {
            const sock_filter &f = prog[pc];
            switch (f.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                memcpy(&a, reinterpret_cast<const char *>(&d) + f.k, sizeof a);
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                pc += a == f.k ? f.jt : f.jf;
                break;
            case BPF_JMP | BPF_JSET | BPF_K:
                pc += (a & f.k) != 0 ? f.jt : f.jf;
                break;
            case BPF_RET | BPF_K:
                return f.k;
            default:
                ADD_FAILURE() << "an instruction the kernel's filters have but this test not: "
                              << f.code;
                return 0;
            }
        }
        ADD_FAILURE() << "the filter runs off its end";
        return 0;
    }
    sock_filter prog[rt::CALL_FILTER_MAX];
    size_t n = 0;
};

TEST_F(Filter, AllowsTheRunsCallsOfThisArchitectureAlone)
{
    for (long nr : run_calls) {
        EXPECT_EQ(verdict(nr), ALLOW) << "call " << nr;
        EXPECT_EQ(verdict(nr, ARCH ^ __AUDIT_ARCH_64BIT), DENY) << "call " << nr;
        EXPECT_EQ(verdict(nr, AUDIT_ARCH_I386), DENY) << "call " << nr;
    }
    for (long nr : other_calls)
        EXPECT_EQ(verdict(nr), DENY) << "call " << nr;
}

TEST_F(Filter, MapsMemoryThatIsNeverExecutable)
{
    EXPECT_EQ(verdict(MAP, ARCH, PROT_READ | PROT_WRITE), ALLOW);
    EXPECT_EQ(verdict(MAP, ARCH, PROT_READ), ALLOW);
    EXPECT_EQ(verdict(MAP, ARCH, PROT_READ | PROT_EXEC), DENY);
    EXPECT_EQ(verdict(MAP, ARCH, PROT_EXEC), DENY);
}

#if defined(__x86_64__)
TEST_F(Filter, RefusesTheX32CallsThatShareTheArchitecture)
{
    for (long nr : run_calls)
        EXPECT_EQ(verdict(nr | 0x40000000), DENY) << "call " << nr;
}
#endif

}  // namespace
