// The socket library over real loopback sockets, its address conversions and error numbers, and
// the endpoint and its error texts on top of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net_n.h"
#include "nov_err.h"
#include "platform/glue.h"
#include "platform/rt.h"
#include "platform/sock.h"

namespace {

// --- error texts ----------------------------------------------------------------------------

TEST(NovErr, EveryTableTextAndTheThreeDigitFallback)
{
    const struct {
        int16_t err;
        const char *text;
    } cases[] = {
        {0, "No error"},
        {35, "Operation would block"},
        {36, "Operation now in progress"},
        {37, "Operation already in progress"},
        {38, "Socket operation on non-socket"},
        {39, "Destination address required"},
        {40, "Message too long"},
        {41, "Protocol wrong type for socket"},
        {42, "Protocol not available"},
        {43, "Protocol not supported"},
        {44, "Socket type not supported"},
        {45, "Operation not supported on socket"},
        {46, "Protocol family not supported"},
        {47, "Address family not supported by protocol family"},
        {48, "Address already in use"},
        {49, "Can't assign requested address"},
        {50, "Network is down"},
        {51, "Network is unreachable"},
        {52, "Network dropped connection on reset"},
        {53, "Software caused connection abort"},
        {54, "Connection reset by peer"},
        {55, "No buffer space available"},
        {56, "Socket is already connected"},
        {57, "Socket is not connected"},
        {58, "Can't send after socket shutdown"},
        {59, "Too many references: can't splice"},
        {60, "Connection timed out"},
        {61, "Connection refused"},
        {62, "Too many levels of symbolic links"},
        {63, "File name too long"},
        {64, "Host is down"},
        {65, "No route to host"},
        {66, "Protocol stack not installed"},
        {67, "Asynchronous operation cannot be performed"},
        {68, "Synchronous operation cannot be performed"},
        {69, "no RCB available"},
        {22, "022 Unknown Error"},
        {34, "034 Unknown Error"},
        {70, "070 Unknown Error"},
        {1234, "234 Unknown Error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(nov_err(c.err), c.text) << c.err;
}

TEST(NovErr, UnknownNumbersShareOneBuffer)
{
    const char *first = nov_err(22);
    const char *second = nov_err(70);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "070 Unknown Error");
}

// --- error numbers --------------------------------------------------------------------------

TEST(ErrorNumbers, EverySocketErrorTakesItsBsdNumber)
{
    // The host's number for each of the library's numbers 35 to 65, in the library's order.
    const int host[] = {
        EAGAIN,       EINPROGRESS, EALREADY,        ENOTSOCK,        EDESTADDRREQ, EMSGSIZE,
        EPROTOTYPE,   ENOPROTOOPT, EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP,   EPFNOSUPPORT,
        EAFNOSUPPORT, EADDRINUSE,  EADDRNOTAVAIL,   ENETDOWN,        ENETUNREACH,  ENETRESET,
        ECONNABORTED, ECONNRESET,  ENOBUFS,         EISCONN,         ENOTCONN,     ESHUTDOWN,
        ETOOMANYREFS, ETIMEDOUT,   ECONNREFUSED,    ELOOP,           ENAMETOOLONG, EHOSTDOWN,
        EHOSTUNREACH,
    };
    static_assert(sizeof host / sizeof host[0] == 65 - 35 + 1);
    for (int i = 0; i < 31; i++)
        EXPECT_EQ(sock::from_host_errno(host[i]), 35 + i) << host[i];
}

TEST(ErrorNumbers, HostNumbersLandOnTheLibrarysOwnOrOutsideTheTable)
{
    const struct {
        int host;
        int16_t lib;
    } cases[] = {
        {EPERM, 1},        {EBADF, 9},         {EINVAL, 22},       {EMFILE, 24},
        {EAGAIN, 35},      {EDEADLK, 11},      {EADDRINUSE, 48},   {EADDRNOTAVAIL, 49},
        {ENETUNREACH, 51}, {ECONNREFUSED, 61}, {EHOSTUNREACH, 65}, {ENAMETOOLONG, 63},
        {ELOOP, 62},       {ENOSYS, 138},      {ENOTEMPTY, 139},   {EPROTO, 71},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sock::from_host_errno(c.host), c.lib) << c.host;
    // No two host numbers share a library number, and none takes one of the library's own.
    std::map<int16_t, int> seen;
    for (int e = 1; e < 134; e++) {
        int16_t lib = sock::from_host_errno(e);
        EXPECT_TRUE(seen.emplace(lib, e).second) << e << " and " << seen[lib];
        EXPECT_FALSE(lib >= 66 && lib <= 69) << e;
    }
}

// --- addresses ------------------------------------------------------------------------------

TEST(InetAddr, FollowsTheOldBsdRules)
{
    const struct {
        const char *text;
        const char *dotted;  // nullptr: not an address
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"192.168.100.200", "192.168.100.200"},  // the dotted form at its longest, 15 characters
        {"10.1", "10.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0X7F.0XA", "127.0.0.10"},
        {"0177.0.0.1", "127.0.0.1"},
        {"167772161", "10.0.0.1"},
        {"10.65537", "10.1.0.1"},
        {"1.2.65535", "1.2.255.255"},
        {"256.1.1.1", "0.1.1.1"},
        {"1.2.2.256", "1.2.2.0"},
        {"10.256.0.1", "10.0.0.1"},  // a leading part is cut to its byte, never carried
        {"1.256.1", "1.0.0.1"},
        {"1.2.3.0x1ff", "1.2.3.255"},
        {"1.0x1ffffff", "1.255.255.255"},
        {"1.0x2000000", "1.0.0.0"},  // the last part cut to the bits it fills
        {"1.2.0x10000", "1.2.0.0"},
        {"1.2.3.4 trailing text", "1.2.3.4"},
        {"1.2.3.4\tx", "1.2.3.4"},
        {"1.2.3.4\r", "1.2.3.4"},  // every white space ends the address, as in a CR LF file
        {"1.2.3.4\v", "1.2.3.4"},
        {"1.2.3.4\f", "1.2.3.4"},
        {"1.2.3.4\n", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.4.", nullptr},
        {"1..2", nullptr},
        {"", nullptr},
        {"timeserver", nullptr},
        {"08.1.1.1", nullptr},
        {"1.2.3.4x", nullptr},
        {"255.255.255.255", nullptr},  // all-ones is the "not an address" value itself
    };
    for (const auto &c : cases) {
        uint32_t got = sock::inet_addr(c.text);
        if (c.dotted == nullptr) {
            EXPECT_EQ(got, 0xFFFFFFFFu) << c.text;
            continue;
        }
        EXPECT_STREQ(sock::inet_ntoa(sock::in_addr{got}), c.dotted) << c.text;
    }
}

TEST(Endpoint, GetAddressRefusesNonAddressesAndAdd2strGivesTheTextBack)
{
    int32_t a = getAddress("10.0.0.1");
    const uint8_t want[4] = {10, 0, 0, 1};
    EXPECT_EQ(memcmp(&a, want, 4), 0);
    EXPECT_EQ(getAddress("10.1"), a);
    EXPECT_STREQ(add2str(a), "10.0.0.1");
    EXPECT_EQ(getAddress("timeserver"), 0);
    EXPECT_EQ(getAddress("255.255.255.255"), 0);
    EXPECT_EQ(getAddress("0.0.0.0"), 0);
}

// --- completions on a real loopback socket --------------------------------------------------

struct recorded {
    int16_t bytes;
    int32_t address;
    int16_t port;
};
std::vector<recorded> posts;

void record(int16_t bytes, int32_t address, int16_t port)
{
    posts.push_back({bytes, address, port});
}

// A plain socket on 127.0.0.1 that talks to the endpoint.
class Loopback : public testing::Test {
protected:
    void SetUp() override
    {
        posts.clear();
        memset(buf, 0, sizeof buf);
        ASSERT_EQ(listenUDP(0, buf, 48, record), nullptr) << lastErr();
        peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
        socklen_t len = sizeof peer_addr;
        getsockname(peer, reinterpret_cast<sockaddr *>(&peer_addr), &len);
        // learn the endpoint's port from what it sends
        ASSERT_EQ(sendUDP(static_cast<int32_t>(peer_addr.sin_addr.s_addr),
                          ntohs(peer_addr.sin_port), "x", 1),
                  0);
        len = sizeof endpoint;
        char c;
        ASSERT_EQ(recvfrom(peer, &c, 1, 0, reinterpret_cast<sockaddr *>(&endpoint), &len), 1);
    }
    void TearDown() override
    {
        closeUDP();
        close(peer);
    }
    void send_to_endpoint(const void *data, size_t n)
    {
        ASSERT_EQ(
            ::sendto(peer, data, n, 0, reinterpret_cast<sockaddr *>(&endpoint), sizeof endpoint),
            static_cast<ssize_t>(n));
    }
    // Calls clock() until something is posted or a few ticks have passed.
    void pump(size_t want_posts)
    {
        int32_t end = rt::clock() + 10;
        while (posts.size() < want_posts && rt::clock() <= end) {
        }
    }
    uint8_t buf[48];
    int peer = -1;
    sockaddr_in peer_addr{}, endpoint{};
};

TEST_F(Loopback, EachDatagramIsPostedWithSenderAndCountAndTheReceiveIsArmedAgain)
{
    uint8_t first[48], second[60];
    memset(first, 1, sizeof first);
    memset(second, 2, sizeof second);
    send_to_endpoint(first, 20);
    send_to_endpoint(second, sizeof second);
    pump(1);
    ASSERT_EQ(posts.size(), 1u);  // one completion per clock() call
    EXPECT_EQ(posts[0].bytes, 20);
    EXPECT_EQ(static_cast<uint32_t>(posts[0].address), peer_addr.sin_addr.s_addr);
    EXPECT_EQ(static_cast<uint16_t>(posts[0].port), peer_addr.sin_port);
    pump(2);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].bytes, 48);  // cut to the buffer
    EXPECT_EQ(buf[47], 2);
}

// The tick just begun: clock() sleeps to it, and a late wake-up may land in a later one.
int32_t at_a_new_tick()
{
    int32_t t = rt::clock(), now = t;
    while (now == t)
        now = rt::clock();
    return now;
}

// A busy machine may keep this thread from running for a tick, which looks like the sleeps below.
// A working clock() shows its tick in one try of ten at least; a faulty one never does.
constexpr int TRIES = 10;

TEST_F(Loopback, ADatagramEndsTheSleepInsideItsTick)
{
    for (int attempt = 0; attempt < TRIES; attempt++) {
        posts.clear();
        int32_t tick = at_a_new_tick(), delivered_at = 0;
        std::thread sender([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a fifth of a tick
            send_to_endpoint("abc", 3);
        });
        while (posts.empty() && delivered_at <= tick + 10)  // a wake-up that never comes
            delivered_at = rt::clock();
        sender.join();
        if (delivered_at == tick)
            return;
    }
    // A sleep that the socket did not end lasts until the next tick begins.
    FAIL() << "every datagram was seen in a later tick than it was sent in";
}

TEST_F(Loopback, TheDeadlineReadRightAfterASendDoesNotSleep)
{
    for (int attempt = 0; attempt < TRIES; attempt++) {
        int32_t tick = at_a_new_tick();  // with nothing new seen
        ASSERT_EQ(sendUDP(static_cast<int32_t>(peer_addr.sin_addr.s_addr),
                          ntohs(peer_addr.sin_port), "x", 1),
                  0);
        if (rt::clock() == tick)
            return;
    }
    // A sleep here would make the attempt a tick longer than its wait.
    FAIL() << "the call after every send returned in a later tick";
}

TEST_F(Loopback, AWaitWhoseTimeHasPassedStillSeesAReadyDatagram)
{
    send_to_endpoint("abc", 3);
    pollfd p{sock::armed_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(rt::wait_readable(sock::armed_fd(), rt::monotonic_ns() - 1));
}

TEST_F(Loopback, ACompletionLeavesTheErrorNumberAlone)
{
    sock::errnum = 51;
    send_to_endpoint("abc", 3);
    pump(1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(sock::errnum, 51);
}

TEST_F(Loopback, AnEmptyDatagramIsPostedWhateverTheErrorNumberHeld)
{
    for (int held : {0, EAGAIN, EINTR, ECONNREFUSED}) {
        posts.clear();
        send_to_endpoint("", 0);
        pollfd p{sock::armed_fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        errno = held;  // a receive that succeeds leaves it as it was
        EXPECT_TRUE(sock::complete_one()) << held;
        ASSERT_EQ(posts.size(), 1u) << held;
        EXPECT_EQ(posts[0].bytes, 0) << held;
    }
}

TEST_F(Loopback, NothingIsPostedAfterClose)
{
    closeUDP();
    send_to_endpoint("abc", 3);
    pump(1);
    EXPECT_TRUE(posts.empty());
    EXPECT_EQ(sock::armed_fd(), -1);
    ASSERT_EQ(listenUDP(0, buf, 48, record), nullptr);  // for TearDown's close
}

TEST(Completion, AFailedReceiveIsArmedAgainWithoutAPost)
{
    // An error queued on a connected socket is reported by the next receive.
    posts.clear();
    uint8_t buf[48];
    ASSERT_EQ(listenUDP(0, buf, 48, record), nullptr);
    int fd = sock::armed_fd();
    ASSERT_GE(fd, 0);
    int closed_port_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dead{};
    dead.sin_family = AF_INET;
    dead.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(closed_port_fd, reinterpret_cast<sockaddr *>(&dead), sizeof dead);
    socklen_t len = sizeof dead;
    getsockname(closed_port_fd, reinterpret_cast<sockaddr *>(&dead), &len);
    close(closed_port_fd);  // nobody listens there now
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&dead), sizeof dead), 0);
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);  // answered by port unreachable
    int32_t end = rt::clock() + 10;
    while (rt::clock() <= end && sock::armed_fd() == fd) {
    }
    // the error completion came, re-armed at once: still armed, nothing posted
    EXPECT_EQ(sock::armed_fd(), fd);
    EXPECT_TRUE(posts.empty());
    int err = 0;
    len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0) << "the pending error was consumed by a completion";
    closeUDP();
}

TEST(Completion, StoresSenderLengthCellAndCountThenCallsTheRoutineOnce)
{
    static int calls;
    static uint32_t seen_usercb;
    calls = 0;
    int16_t s = sock::socket(2, 2, 0);
    sock::sockaddr_in local{};
    local.sin_family = 2;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sock::bind(s, &local, 16), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr *>(&bound), &len);

    sock::sockaddr_in from;
    memset(&from, 0xEE, sizeof from);
    int16_t fromlen = 20, result = 0;
    uint8_t buf[48];
    auto routine = [](uint32_t usercb, int16_t error_code) -> int16_t {
        calls++;
        seen_usercb = usercb;
        return error_code;
    };
    ASSERT_EQ(sock::recvfrom_anr(s, buf, 48, 0, &from, &fromlen, &result, routine, 7), 0);
    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::sendto(peer, "hello", 5, 0, reinterpret_cast<sockaddr *>(&bound), sizeof bound), 5);
    sockaddr_in peer_addr{};
    len = sizeof peer_addr;
    getsockname(peer, reinterpret_cast<sockaddr *>(&peer_addr), &len);
    int32_t end = rt::clock() + 10;
    while (calls == 0 && rt::clock() <= end) {
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_usercb, 7u);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(fromlen, 16);
    EXPECT_EQ(from.sin_family, 2);
    EXPECT_EQ(from.sin_port, peer_addr.sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(static_cast<uint8_t>(from.sin_zero[0]), 0xEE);  // not written
    EXPECT_EQ(sock::armed_fd(), -1);                          // one completion per arming
    sock::soclose(s);
    close(peer);
}

// --- failures to open -----------------------------------------------------------------------

TEST(Listen, WithoutFreeDescriptorsSocketFailsWithItsNumber)
{
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    int top = dup(0);  // the lowest free descriptor; limit the process to the ones below it
    close(top);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(top);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    uint8_t buf[48];
    const char *failed = listenUDP(0, buf, 48, record);
    std::string err = lastErr();
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_STREQ(failed, "Failed on socket()");
    EXPECT_EQ(err, "024 Unknown Error");
}

TEST(Listen, BindToAPortInUseReportsItsNumberAfterClosing)
{
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
    uint8_t buf[48];
    EXPECT_STREQ(listenUDP(static_cast<int16_t>(ntohs(a.sin_port)), buf, 48, record),
                 "Failed on bind()");
    EXPECT_STREQ(lastErr(), "Address already in use");
    EXPECT_EQ(sock::armed_fd(), -1);
    close(holder);
}

TEST(Sock, ASocketIsOfUdpOverIpv4Alone)
{
    struct Case {
        int16_t family, type, protocol, errnum;  // 0: the socket is made
    } cases[] = {{2, 2, 0, 0}, {2, 2, 17, 0}, {10, 2, 0, 47}, {2, 1, 0, 44}, {2, 2, 6, 43}};
    for (const auto &c : cases) {
        int16_t s = sock::socket(c.family, c.type, c.protocol);
        EXPECT_EQ(s < 0 ? sock::errnum : 0, c.errnum)
            << c.family << " " << c.type << " " << c.protocol;
        if (s >= 0)
            sock::soclose(s);
    }
}

TEST(Sock, ArgumentChecksAndASecondArmingAreRefused)
{
    int16_t s = sock::socket(2, 2, 0);
    ASSERT_GE(s, 0);
    sock::sockaddr_in from{};
    int16_t fromlen = 15, result = 0;
    uint8_t buf[48];
    auto routine = [](uint32_t, int16_t) -> int16_t { return 0; };
    EXPECT_EQ(sock::recvfrom_anr(s, buf, 48, 0, &from, &fromlen, &result, routine, 0), -1);
    EXPECT_EQ(sock::errnum, 22);
    fromlen = 16;
    EXPECT_EQ(sock::recvfrom_anr(s, buf, 48, 0, &from, &fromlen, &result, routine, 0), 0);
    EXPECT_EQ(sock::errnum, 0);
    EXPECT_EQ(sock::recvfrom_anr(s, buf, 48, 0, &from, &fromlen, &result, routine, 0), -1);
    EXPECT_EQ(sock::errnum, 67);
    EXPECT_EQ(sock::socket(10, 2, 0), -1);
    EXPECT_EQ(sock::errnum, 47);
    // An address of another family, or of another length, is refused by bind and sendto alike.
    sock::sockaddr_in v6{}, v4{};
    v6.sin_family = 10;
    v4.sin_family = 2;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const struct {
        const sock::sockaddr_in *address;
        int16_t len, errnum;
    } bad[] = {{&v6, 16, 47}, {&v4, 15, 22}, {&v4, 17, 22}};
    for (const auto &b : bad) {
        EXPECT_EQ(sock::bind(s, b.address, b.len), -1) << b.errnum << " " << b.len;
        EXPECT_EQ(sock::errnum, b.errnum);
        EXPECT_EQ(sock::sendto(s, buf, 48, 0, b.address, b.len), -1) << b.errnum << " " << b.len;
        EXPECT_EQ(sock::errnum, b.errnum);
    }
    EXPECT_EQ(sock::sendto(s, buf, -1, 0, &v4, 16), -1);  // and so is a negative length of data
    EXPECT_EQ(sock::errnum, 22);
    sock::soclose(s);
    EXPECT_EQ(sock::armed_fd(), -1);
    // Only the library's own open sockets can be armed: not a closed one, not a foreign one.
    EXPECT_EQ(sock::recvfrom_anr(s, buf, 48, 0, &from, &fromlen, &result, routine, 0), -1);
    EXPECT_EQ(sock::errnum, 9);
    int foreign = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(sock::recvfrom_anr(static_cast<int16_t>(foreign), buf, 48, 0, &from, &fromlen,
                                 &result, routine, 0),
              -1);
    EXPECT_EQ(sock::errnum, 9);
    close(foreign);
}

// Handles are 16 bits wide: the socket that the host hands out on descriptor 32767 is the last
// one a handle can name, and one on 32768 is refused.
TEST(Sock, TheLargestDescriptorIsAHandleAndTheNextIsRefused)
{
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit wide{INT16_MAX + 2, std::max<rlim_t>(old.rlim_max, INT16_MAX + 2)};
    if (setrlimit(RLIMIT_NOFILE, &wide) != 0)
        GTEST_SKIP() << "the descriptor limit " << old.rlim_max << " cannot be raised to 32769";
    std::vector<int> taken;  // every descriptor below the one the next socket is to get
    auto take_up_to = [&](int last) {
        for (int fd = dup(0); fd >= 0; fd = dup(0)) {
            taken.push_back(fd);
            if (fd == last)
                break;
        }
    };
    take_up_to(INT16_MAX - 1);
    int16_t s = sock::socket(2, 2, 0);
    EXPECT_EQ(s, INT16_MAX);
    EXPECT_EQ(sock::soclose(s), 0);
    take_up_to(INT16_MAX);
    EXPECT_EQ(sock::socket(2, 2, 0), -1);
    EXPECT_EQ(sock::errnum, 24);
    EXPECT_EQ(fcntl(INT16_MAX + 1, F_GETFD), -1) << "the refused socket is left open";
    for (int fd : taken)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

// In a child whose socket() calls fail with err (a seccomp rule, as a host without IPv4 or a
// unit's filter would refuse them): what loaded() says, and whether it kept errno.
constexpr int NO_FILTERS = 10;  // a filter cannot be loaded here (a user-mode emulator refuses)

int loaded_where_socket_fails_with(int err)
{
    pid_t pid = fork();
    if (pid == 0) {
        sock_filter prog[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog fprog{sizeof prog / sizeof prog[0], prog};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0)
            _exit(errno == EINVAL ? NO_FILTERS : 9);
        errno = 77;
        int16_t present = sock::loaded();
        _exit(errno == 77 ? present : 8);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST(Sock, LoadedIsZeroOnlyWhereTheHostHasNoIpv4Sockets)
{
    const struct {
        int err;
        int loaded;
    } cases[] = {{EAFNOSUPPORT, 0}, {EPROTONOSUPPORT, 0}, {EACCES, 1}, {EMFILE, 1}, {EPERM, 1}};
    for (const auto &c : cases) {
        int loaded = loaded_where_socket_fails_with(c.err);
        if (loaded == NO_FILTERS)
            GTEST_SKIP() << "no system-call filter can be loaded here";
        EXPECT_EQ(loaded, c.loaded) << strerror(c.err);
    }
}

// The sockets this process holds (other descriptors, a preloaded library's, do not count).
int open_sockets()
{
    int n = 0;
    for (int fd = 0; fd < 1024; fd++) {
        char link[64] = {};
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && strncmp(link, "socket:", 7) == 0)
            n++;
    }
    return n;
}

TEST(Sock, TheProbeSocketIsTheOneHandedOutNextAndNoneIsLeft)
{
    int lowest = dup(0);  // the lowest free descriptor
    close(lowest);
    int before = open_sockets();
    ASSERT_EQ(sock::loaded(), 1);
    ASSERT_EQ(sock::loaded(), 1);  // a second probe, which must reuse the first one's socket
    EXPECT_EQ(open_sockets(), before + 1) << "probing again makes no second socket";
    int16_t s = sock::socket(2, 2, 0);
    EXPECT_EQ(s, lowest);
    int16_t t = sock::socket(2, 2, 0);
    EXPECT_EQ(open_sockets(), before + 2);
    sock::soclose(t);
    sock::soclose(s);
    EXPECT_EQ(open_sockets(), before);
}

}  // namespace
