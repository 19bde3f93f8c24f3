// The client driven in-process over the fake platform: command line, answer checks, the cycle's
// attempts and the time conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fake_platform.h"
#include "orlix.h"

namespace {

// Expected outputs are put together from this text and the constants below and mostly compared
// whole, so a change to one character of the program's wording or line ends shows up in many tests
// at once.
const std::string BANNER = "*** ORLIX - sets the clock from an SNTP server - the ORLIX project\r\n"
                           "Version 1.5 for Novell Client32\r\n";
const std::string WRONG_ARGS = "Wrong number of args, try running with no args for usage.\r\n";
const std::string UNKNOWN = "Unknown option - Try no args for help.\r\n";
const uint32_t LOCALHOST = 0x0100007F;  // 127.0.0.1 in network order on this host
// 123 is 0x7B. Its network order bytes 00 7B read as 0x7B00 on a little-endian host, so this
// constant and LOCALHOST tie the tests to such a host.
const uint16_t NTP_PORT = 0x7B00;       // 123 in network order
// Less the 2208988800 seconds between 1900 and 1970 this is 1702944000 in Unix time, the value the
// offset cases start from.
const uint32_t SERVED = 3911932800u;    // 2023-12-19 00:00:00 UTC in NTP seconds
// The lines of a clock set to SERVED at the fake's wall clock.
const std::string SET = "Old time: Tue Nov 14 22:13:20 2023\nNew time: Tue Dec 19 00:00:00 2023\n";

// Base of the tests that run the whole client. The fake platform keeps its state in the global
// fake::st: a test arranges it first, then calls run(), then looks at the exit code, at out and at
// what the fake recorded.
class Client : public testing::Test {
protected:
    void SetUp() override
    {
        // The expected Old time and New time lines are in UTC, so the zone of the machine running
        // the tests must not show through.
        setenv("TZ", "UTC", 1);
        fake::reset();
    }
    // Answers every request at the tick it is sent, with the given transmit seconds.
    void serve(uint32_t whole, uint32_t fract = 0)
    {
        // The lambda is stored in fake::st and called later, during run(), when the parameters of
        // serve() are gone. It must therefore capture them by value.
        fake::st.on_send = [=](const packet &rq, int32_t tick) {
            fake::st.inbox.push_back({tick, fake::answer(rq, whole, fract), LOCALHOST, NTP_PORT});
        };
    }
    int run(std::vector<std::string> args)
    {
        return fake::run(args, &out);
    }
    std::string out;
};

// The sender here is 0x0200007F in the datagrams: on a little-endian host its bytes are 7F 00 00
// 02, which is 127.0.0.2.
const std::string FROM_OTHER =
    "Error: repsonse from [127.0.0.2], not queried server- ignoring.\r\n";

// The test name of a case in a table whose cases have names.
template <typename T>
std::string by_name(const testing::TestParamInfo<T> &i)
{
    // gtest accepts only letters, digits and underscores in a test name and wants each name unique
    // within its suite, so the name fields of the case tables must keep to that.
    return i.param.name;
}

// Makes d a kiss-o'-death with this code.
void kiss(fake::datagram &d, const char *code)
{
    // Byte 1 is the stratum, and 0 marks the reference identifier in bytes 12 to 15 as a kiss
    // code. The datagram must already hold at least 16 bytes.
    d.bytes[1] = 0;
    // Exactly four characters are copied without the terminating zero, so code must have at least
    // four.
    memcpy(&d.bytes[12], code, 4);
}

// --- command line ---------------------------------------------------------------------------

// Shows a case by its arguments in test names and messages.
std::string joined(const std::vector<std::string> &args)
{
    std::string text;
    // The space goes in front of an argument once there is text before it, so {"/O2", "/S-30"}
    // gives "/O2 /S-30" with no blank at either end.
    for (const auto &a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

struct CommandCase {
    std::vector<std::string> args;
    // All the output that follows BANNER. Options are handled from left to right and each accepted
    // one is echoed at once, so echoes come before a later error: "/P5" and "/Q" give "port=5" and
    // then the unknown option line.
    std::string after_banner;
    // gtest finds this friend by argument-dependent lookup and uses it in failure messages, which
    // would otherwise show the raw bytes of the struct.
    friend void PrintTo(const CommandCase &c, std::ostream *os)
    {
        *os << joined(c.args);
    }
};

class CommandLine : public Client, public testing::WithParamInterface<CommandCase> {};

// The number cases pin down how values are narrowed. Port, hours, wait and count keep the low 16
// bits: 65560 is 65536 + 24 and gives 24 hours, while 65536 gives 0, which is invalid for a port
// or a wait but allowed as a count. A port of 65535 is echoed as -1. Seconds keep 32 bits, so
// 4294967297, which is 2^32 + 1, gives 1.
TEST_P(CommandLine, PrintsExactLinesAndEndsWithTwoBeforeAnyNetworkUse)
{
    EXPECT_EQ(run(GetParam().args), 2);
    EXPECT_EQ(out, BANNER + GetParam().after_banner);
    // No request was recorded and no receive was armed, so the run ended before it touched the
    // network.
    EXPECT_TRUE(fake::st.sent.empty());
    EXPECT_FALSE(fake::st.armed);
}

// Two servers stop every accepted command line just before the network, so echoes show alone.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    testing::Values(
        CommandCase{{"/P0"}, "Error:Invalid port specified.\r\n"},
        CommandCase{{"/P"}, "Error:Invalid port specified.\r\n"},
        CommandCase{{"/Pabc"}, "Error:Invalid port specified.\r\n"},
        CommandCase{{"/P65536"}, "Error:Invalid port specified.\r\n"},
        CommandCase{{"/P65535", "a", "b"}, "port=-1\r\n" + WRONG_ARGS},
        CommandCase{{"/P-1", "a", "b"}, "port=-1\r\n" + WRONG_ARGS},
        CommandCase{{"/P \t+42x", "a", "b"}, "port=42\r\n" + WRONG_ARGS},
        CommandCase{{"/p123", "10.0.0.1"}, UNKNOWN}, CommandCase{{"/", "10.0.0.1"}, UNKNOWN},
        CommandCase{{"/v", "10.0.0.1"}, UNKNOWN},
        CommandCase{{"/O25"}, "Error:Invalid offset specified.\r\n"},
        CommandCase{{"/O-25"}, "Error:Invalid offset specified.\r\n"},
        CommandCase{{"/O24", "/O-24", "/O65560", "a", "b"},
                    "hours offset=24\r\nhours offset=-24\r\nhours offset=24\r\n" + WRONG_ARGS},
        CommandCase{{"/W0"}, "Error:Invalid wait specified.\r\n"},
        CommandCase{{"/W-5"}, "Error:Invalid wait specified.\r\n"},
        CommandCase{{"/W65536"}, "Error:Invalid wait specified.\r\n"},  // its low 16 bits
        CommandCase{{"/W1", "a", "b"}, "wait=1\r\n" + WRONG_ARGS},
        CommandCase{{"/W\n\v\f\r5", "a", "b"}, "wait=5\r\n" + WRONG_ARGS},  // atol's white space
        CommandCase{{"/C-1"}, "Error:Invalid count specified.\r\n"},
        CommandCase{{"/C65536", "/C0", "a", "b"}, "count=0\r\ncount=0\r\n" + WRONG_ARGS},
        CommandCase{{"/S-30", "/S", "a", "b"},
                    "seconds offset=-30\r\nseconds offset=0\r\n" + WRONG_ARGS},
        CommandCase{{"/S2147483648", "/S4294967297", "a", "b"},
                    "seconds offset=-2147483648\r\nseconds offset=1\r\n" + WRONG_ARGS},
        CommandCase{{"/Vxyz", "a", "b"}, "Verbose mode enabled\r\n" + WRONG_ARGS},
        CommandCase{{"/V", "10.0.0.1", "/P5"}, "Verbose mode enabled\r\n" + WRONG_ARGS},
        CommandCase{{"/V"}, "Verbose mode enabled\r\n" + WRONG_ARGS},
        CommandCase{{"/P5", "/Q", "10.0.0.1"}, "port=5\r\n" + UNKNOWN},
        CommandCase{{"0.0.0.0"}, "Error: Invalid host name: 0.0.0.0.\r\n"},
        CommandCase{{"255.255.255.255"}, "Error: Invalid host name: 255.255.255.255.\r\n"},
        CommandCase{{"timeserver"}, "Error: Invalid host name: timeserver.\r\n"}));

TEST_F(Client, NoArgumentsShowsTheSeventeenUsageLines)
{
    EXPECT_EQ(run({}), 2);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix. It has to be an ASSERT: substr() below throws if the output is shorter than the
    // banner.
    ASSERT_EQ(out.rfind(BANNER, 0), 0u);
    std::string usage = out.substr(BANNER.size());
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 17);
    EXPECT_EQ(usage.rfind("Usage: ORLIX [/Ooffset] [/Ssoffset] [/Pport] [/Wwait] [/Ccount] [/V] "
                          "server\r\n",
                          0),
              0u);
    // The line ends on both sides of the search text make it match a complete line, indentation
    // included, and not part of a longer one.
    EXPECT_NE(usage.find("\r\n         1=Timeout waiting for respose from server\r\n"),
              std::string::npos);
}

// --- the message ----------------------------------------------------------------------------

TEST(Message, BytemangleReversesTheFourBytes)
{
    EXPECT_EQ(bytemangle(0x78563412u), 0x12345678u);
    EXPECT_EQ(bytemangle(bytemangle(0xDEADBEEFu)), 0xDEADBEEFu);
    EXPECT_EQ(bytemangle(0u), 0u);
    EXPECT_EQ(bytemangle(0xFFFFFFFFu), 0xFFFFFFFFu);
    // The bytes as they arrive, most significant first. Copied into an integer on a little-endian
    // host they read 0x406E5CDA, and bytemangle turns that into the sent value 0xDA5C6E40. The
    // verbose run further down prints the same pair.
    const uint8_t wire[4] = {0xDA, 0x5C, 0x6E, 0x40};
    uint32_t raw;
    memcpy(&raw, wire, 4);
    EXPECT_EQ(raw, 0x406E5CDAu);
    EXPECT_EQ(bytemangle(raw), 0xDA5C6E40u);
}

TEST(Message, RequestIs1BThenZerosWithTheNonceInTheTransmitTimestamp)
{
    packet p;
    // The packet starts out full of 0x77, so a field that build_request left alone would differ
    // from the expected zeros.
    memset(&p, 0x77, sizeof p);
    // Stored little-endian, the two words become the bytes 1 to 8 in order, which is what the loop
    // below expects at offsets 40 to 47.
    const timestamp nonce{0x04030201u, 0x08070605u};
    build_request(&p, &nonce);
    // 0x1B is 00 011 011 in binary: leap 0, version 3, mode 3 for a client. The initializer sets
    // the other 47 bytes to zero.
    uint8_t want[48] = {0x1B};
    for (int i = 0; i < 8; i++)
        want[40 + i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(memcmp(&p, want, 48), 0);
}

// --- printtime ------------------------------------------------------------------------------

TEST(Printtime, BreaksDownWithZeroPaddingAndCutsTheLabel)
{
    // Labels are right-aligned in 15 columns and longer ones are cut there. The last case is the
    // largest 32-bit value: 49710 days take 4294944000 seconds and leave 23295, which is 6 hours,
    // 28 minutes and 15 seconds.
    const struct {
        const char *label;
        uint32_t in;
        const char *want;
    } cases[] = {
        {"Recieved", 3600,
         "       Recieved: raw 0000003600, days 000000, hours 01, minutes 00, seconds 00\r\n"},
        {"A label of twenty chars", 59,
         "A label of twen: raw 0000000059, days 000000, hours 00, minutes 00, seconds 59\r\n"},
        {"Old time", 4294967295u,
         "       Old time: raw 4294967295, days 049710, hours 06, minutes 28, seconds 15\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fake::capture([&] { printtime(c.label, c.in); }), c.want);
}

// --- time conversion ------------------------------------------------------------------------

struct ConversionCase {
    std::vector<std::string> options;
    // The transmit timestamp the server sends. The case with whole 0 needs fract 1, because a
    // timestamp that is zero throughout is rejected as unsynchronized.
    uint32_t whole, fract;
    // Unix seconds the clock must be set to, in 64 bits since some cases go past 2147483647.
    int64_t set_to;
    friend void PrintTo(const ConversionCase &c, std::ostream *os)
    {
        *os << joined(c.options) << " transmit " << c.whole << "." << c.fract;
    }
};

class Conversion : public Client, public testing::WithParamInterface<ConversionCase> {};

// The results follow from subtracting 2208988800 modulo 2^32 and adding the offsets in 64 bits.
// With "/O2" and "/S-30", 3911932800 becomes 1702944000, then 1702951170 after adding 7200 and
// taking off 30. A transmit value of 123010304 is below 2208988800, so it wraps to 2208988800 and
// lands in 2040.
TEST_P(Conversion, SetsTheServersWholeSecondsPlusOffsets)
{
    serve(GetParam().whole, GetParam().fract);
    std::vector<std::string> args = GetParam().options;
    args.push_back("127.0.0.1");
    EXPECT_EQ(run(args), 0) << out;
    // Comparing with a vector of one element checks the value and also that the clock was set
    // exactly once.
    EXPECT_EQ(fake::st.stime_calls, std::vector<int64_t>{GetParam().set_to});
    EXPECT_TRUE(fake::st.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Conversion,
    testing::Values(ConversionCase{{}, 2208988800u, 0xFFFFFFFFu, 0},  // fraction dropped
                    ConversionCase{{}, 0, 1, 2085978496},             // era 1: 2036-02-07 06:28:16
                    ConversionCase{{"/O-6"}, 3911932800u, 0, 1702944000 - 6 * 3600},
                    ConversionCase{{"/O2", "/S-30"}, 3911932800u, 0, 1702944000 + 7200 - 30},
                    // 2040-01-01 00:00:00 UTC, past the 32-bit time limit of 2038
                    ConversionCase{{}, 123010304u, 0, 2208988800LL},
                    ConversionCase{{"/O24", "/S2147483647"},
                                   4294967295u,
                                   0,
                                   2085978495LL + 86400 + 2147483647LL}));

TEST_F(Client, SuccessPrintsOldAndNewTime)
{
    const struct {
        uint32_t whole;
        const char *new_time;
    } cases[] = {
        {3911932800u, "Tue Dec 19 00:00:00 2023"},
        {123010304u, "Sun Jan  1 00:00:00 2040"},  // past the 32-bit time limit of 2038
    };
    for (const auto &c : cases) {
        // SetUp() runs once for the whole test, not for each pass of this loop. The reset has to
        // come before serve() and the assignment to now, as both write into the state it renews.
        fake::reset();
        serve(c.whole);
        fake::st.now = 1700000000;
        out.clear();
        EXPECT_EQ(run({"127.0.0.1"}), 0);
        EXPECT_EQ(out,
                  BANNER + "Old time: Tue Nov 14 22:13:20 2023\nNew time: " + c.new_time + "\n");
    }
}

TEST_F(Client, VerboseShowsEveryStepInOrder)
{
    // All eight bytes differ, so a swapped or mixed-up byte would show. The client prints the two
    // words as they lie in memory first, 406e5cda and 4030201, and then the seconds in host order,
    // da5c6e40.
    serve(0xDA5C6E40u, 0x01020304u);
    fake::st.now = 1700000000;
    EXPECT_EQ(run({"/V", "/O-1", "127.0.0.1"}), 0);
    // The numbers follow one another: 3663490624 - 2208988800 = 1454501824, and "/O-1" takes off
    // 3600 to give 1454498224. The zone line shows zeros because SetUp() chose UTC.
    const std::string want =
        BANNER +
        "Verbose mode enabled\r\n"
        "hours offset=-1\r\n"
        "DOS TZ envronment variable set to seconds=0, daylight=0.\r\n"
        "Opening listen for response packet...\r\n"
        "Sending request packet to 127.0.0.1:123...\r\n"
        "Recieved response  1080974554.67305985 [406e5cda.4030201].\r\n"
        "Reordered recieved data 3663490624 [da5c6e40].\r\n"
        "       Recieved: raw 3663490624, days 042401, hours 12, minutes 17, seconds 04\r\n"
        "  Epoc adjusted: raw 1454501824, days 016834, hours 12, minutes 17, seconds 04\r\n"
        "    With offset: raw 1454498224, days 016834, hours 11, minutes 17, seconds 04\r\n"
        "       Old time: raw 1700000000, days 019675, hours 22, minutes 13, seconds 20\r\n"
        "Old time: Tue Nov 14 22:13:20 2023\n"
        "New time: Wed Feb  3 11:17:04 2016\n"
        "Closing UDP port...\r\n"
        "Exit: Success.\r\n";
    EXPECT_EQ(out, want);
}

// How each kind of run ends in verbose mode, after the request has gone out.
struct EndingCase {
    const char *name;
    // Called just before run() to set up the fake, either with an answer handler or with an error
    // to inject.
    std::function<void()> arrange;
    // What follows the request line. After a failed send neither the closing line nor the exit
    // line is printed, yet the endpoint must still end up closed.
    std::string tail;
    int code;
    friend void PrintTo(const EndingCase &c, std::ostream *os)
    {
        *os << c.name;
    }
};

class VerboseEnding : public Client, public testing::WithParamInterface<EndingCase> {};

TEST_P(VerboseEnding, ClosesAndSaysWhy)
{
    GetParam().arrange();
    // A single attempt means a single request line, so the text in front of the tail is the same
    // for all the cases.
    EXPECT_EQ(run({"/V", "/C1", "127.0.0.1"}), GetParam().code);
    EXPECT_EQ(out, BANNER +
                       "Verbose mode enabled\r\n"
                       "count=1\r\n"
                       "DOS TZ envronment variable set to seconds=0, daylight=0.\r\n"
                       "Opening listen for response packet...\r\n"
                       "Sending request packet to 127.0.0.1:123...\r\n" +
                       GetParam().tail);
    EXPECT_TRUE(fake::st.closed);
}

// SERVED is 0xE92B5B80. Shown before its bytes are reordered it reads 805b2be9, or 2153458665, and
// the fraction is 0.
const std::string RECEIVED = "Recieved response  2153458665.0 [805b2be9.0].\r\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, VerboseEnding,
    testing::Values(
        EndingCase{"KissCode",
                   [] {
                       fake::st.on_send = [](const packet &rq, int32_t tick) {
                           fake::datagram d{tick, fake::answer(rq, SERVED), LOCALHOST, NTP_PORT};
                           kiss(d, "RATE");
                           fake::st.inbox.push_back(d);
                       };
                   },
                   RECEIVED + "Error: server sent kiss code RATE - giving up.\r\n"
                              "Closing UDP port...\r\n"
                              "Exit: Error 2\r\n",
                   2},
        EndingCase{"Ignored",
                   [] {
                       fake::st.on_send = [](const packet &rq, int32_t tick) {
                           // The received line is printed before the sender is checked, so in
                           // verbose mode even a datagram that is then ignored leaves both lines.
                           fake::st.inbox.push_back(
                               {tick, fake::answer(rq, SERVED), 0x0200007F, NTP_PORT});
                       };
                   },
                   RECEIVED + FROM_OTHER +
                       "Error: time out.\r\n"
                       "Closing UDP port...\r\n"
                       "Exit: Error 1\r\n",
                   1},
        EndingCase{"SendFailure", [] { fake::st.send_error = 51; },
                   "Error sending request packet:Network is unreachable\r\n", 2}),
    by_name<EndingCase>);

TEST_F(Client, RefusedClockIsAnErrorWithoutOldAndNewLines)
{
    serve(3911932800u);
    // The answer itself is good, so the run gets as far as the offset step and fails only when it
    // sets the clock. The tail then goes straight from the offset line to the error, which shows
    // that no Old time or New time line is printed.
    fake::st.stime_error = EPERM;
    EXPECT_EQ(run({"/V", "127.0.0.1"}), 2);
    const std::string tail = "    With offset: raw 1702944000, days 019710, hours 00, minutes 00, "
                             "seconds 00\r\n"
                             "Error setting clock:Operation not permitted\r\n"
                             "Closing UDP port...\r\n"
                             "Exit: Error 2\r\n";
    // Without this guard a short output would make the unsigned subtraction below wrap round, and
    // substr() would throw instead of giving a readable failure.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_TRUE(fake::st.closed);
}

// --- checks on answers ----------------------------------------------------------------------

// A first datagram changed by `spoil`, then (unless the first ends the run) a good answer.
struct CheckCase {
    const char *name;
    // Gets a complete, valid answer and changes it, so the outcome of a case comes down to what
    // the lambda altered.
    std::function<void(fake::datagram &)> spoil;
    std::string line;  // printed for the first datagram
    // 0 means the clock was set, from the first datagram or the good one after it. An empty line
    // together with 0 means the first was accepted. 2 means a kiss code ended the run, and the
    // good answer was not used.
    int code;
    friend void PrintTo(const CheckCase &c, std::ostream *os)
    {
        *os << c.name;
    }
};

class Checks : public Client, public testing::WithParamInterface<CheckCase> {};

// With "/C1" there is no second attempt to fall back on. The good answer comes 2 ticks after the
// request, well inside the default wait of 18, so code 0 after a rejected datagram proves that the
// same attempt kept waiting.
TEST_P(Checks, RejectedDatagramPrintsOneLineAndWaitingGoesOn)
{
    fake::st.on_send = [](const packet &rq, int32_t tick) {
        fake::datagram bad{tick, fake::answer(rq, 3911932800u), LOCALHOST, NTP_PORT};
        GetParam().spoil(bad);
        fake::st.inbox.push_back(bad);
        fake::st.inbox.push_back({tick + 2, fake::answer(rq, 3911932800u), LOCALHOST, NTP_PORT});
    };
    EXPECT_EQ(run({"/C1", "127.0.0.1"}), GetParam().code) << out;
    EXPECT_EQ(out, BANNER + "count=1\r\n" + GetParam().line + (GetParam().code == 0 ? SET : ""));
    EXPECT_EQ(fake::st.stime_calls.size(), GetParam().code == 0 ? 1u : 0u);
    EXPECT_TRUE(fake::st.closed);
}

// Printed for a wrong mode as well as for a wrong originate timestamp. The mode is the low three
// bits of byte 0, where only 4, a server's answer, passes: 0x1B ends in 011 and is refused.
const std::string NO_MATCH = "Error: response does not match request - ignoring.\r\n";
// Covers leap 3, stratum 0 without a code that ends the run, a stratum of 16 or more, and a zero
// transmit timestamp. 0xDC is 11 011 100: leap 3, version 3, mode 4.
const std::string UNSYNCED = "Error: server not synchronized - ignoring.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, Checks,
    testing::Values(
        CheckCase{"Short", [](fake::datagram &d) { d.bytes.resize(47); },
                  "Error: recieved packet too small - ignoring.\r\n", 0},
        CheckCase{"Empty", [](fake::datagram &d) { d.bytes.clear(); },
                  "Error: recieved packet too small - ignoring.\r\n", 0},
        CheckCase{"OtherSender", [](fake::datagram &d) { d.from_addr = 0x0200007F; }, FROM_OTHER,
                  0},
        CheckCase{"OtherPortAccepted", [](fake::datagram &d) { d.from_port = 0x3930; }, "", 0},
        CheckCase{"LongerThan48Accepted", [](fake::datagram &d) { d.bytes.resize(68, 0xEE); }, "",
                  0},
        CheckCase{"Stratum1Accepted", [](fake::datagram &d) { d.bytes[1] = 1; }, "", 0},
        CheckCase{"Stratum15Accepted", [](fake::datagram &d) { d.bytes[1] = 15; }, "", 0},
        CheckCase{"Leap1Accepted", [](fake::datagram &d) { d.bytes[0] = 0x5C; }, "", 0},
        CheckCase{"Leap2Accepted", [](fake::datagram &d) { d.bytes[0] = 0x9C; }, "", 0},
        CheckCase{"DenyAboveStratum0Accepted",
                  [](fake::datagram &d) { memcpy(&d.bytes[12], "DENY", 4); }, "", 0},
        CheckCase{"Mode0", [](fake::datagram &d) { d.bytes[0] = 0x18; }, NO_MATCH, 0},
        CheckCase{"SymmetricMode", [](fake::datagram &d) { d.bytes[0] = 0x19; }, NO_MATCH, 0},
        CheckCase{"ClientMode", [](fake::datagram &d) { d.bytes[0] = 0x1B; }, NO_MATCH, 0},
        CheckCase{"BroadcastMode", [](fake::datagram &d) { d.bytes[0] = 0x1D; }, NO_MATCH, 0},
        CheckCase{"ControlMode", [](fake::datagram &d) { d.bytes[0] = 0x1E; }, NO_MATCH, 0},
        CheckCase{"PrivateMode", [](fake::datagram &d) { d.bytes[0] = 0x1F; }, NO_MATCH, 0},
        CheckCase{"OriginateDiffers", [](fake::datagram &d) { d.bytes[31] ^= 1; }, NO_MATCH, 0},
        CheckCase{"ForgedKiss",
                  [](fake::datagram &d) {
                      kiss(d, "DENY");
                      // Byte 24 is the first of the originate timestamp, which must repeat the
                      // nonce. The request is matched before the kiss code is obeyed, so a DENY
                      // that does not carry the nonce cannot stop the run.
                      d.bytes[24] ^= 1;
                  },
                  NO_MATCH, 0},
        CheckCase{"LeapUnsynced", [](fake::datagram &d) { d.bytes[0] = 0xDC; }, UNSYNCED, 0},
        CheckCase{"LeapUnsyncedVersion4", [](fake::datagram &d) { d.bytes[0] = 0xE4; }, UNSYNCED,
                  0},
        CheckCase{"Stratum0", [](fake::datagram &d) { kiss(d, "INIT"); }, UNSYNCED, 0},
        // Codes that begin like those that end the run are other codes, and only ignored.
        CheckCase{"KissLikeDeny", [](fake::datagram &d) { kiss(d, "DENX"); }, UNSYNCED, 0},
        CheckCase{"KissLikeRstr", [](fake::datagram &d) { kiss(d, "RSTX"); }, UNSYNCED, 0},
        CheckCase{"KissLikeRate", [](fake::datagram &d) { kiss(d, "RATX"); }, UNSYNCED, 0},
        CheckCase{"Stratum16", [](fake::datagram &d) { d.bytes[1] = 16; }, UNSYNCED, 0},
        CheckCase{"Stratum255", [](fake::datagram &d) { d.bytes[1] = 255; }, UNSYNCED, 0},
        CheckCase{"TransmitZero",
                  [](fake::datagram &d) { std::fill(d.bytes.begin() + 40, d.bytes.end(), 0); },
                  UNSYNCED, 0},
        CheckCase{"KissDeny", [](fake::datagram &d) { kiss(d, "DENY"); },
                  "Error: server sent kiss code DENY - giving up.\r\n", 2},
        CheckCase{"KissCodeIsFourBytesWhateverFollows",  // a reference timestamp right after it
                  [](fake::datagram &d) {
                      kiss(d, "DENY");
                      // Bytes 16 to 23 follow the code directly. If the client took the code as a
                      // string and not as four bytes, the X characters would end up in the
                      // comparison or in the printed line.
                      memset(&d.bytes[16], 'X', 8);
                  },
                  "Error: server sent kiss code DENY - giving up.\r\n", 2},
        CheckCase{"KissRstr", [](fake::datagram &d) { kiss(d, "RSTR"); },
                  "Error: server sent kiss code RSTR - giving up.\r\n", 2},
        CheckCase{"KissRate", [](fake::datagram &d) { kiss(d, "RATE"); },
                  "Error: server sent kiss code RATE - giving up.\r\n", 2}),
    by_name<CheckCase>);

// --- attempts -------------------------------------------------------------------------------

TEST_F(Client, EveryAttemptSendsTheSameNonceAndALateAnswerCountsInTheNext)
{
    fake::st.on_send = [](const packet &rq, int32_t tick) {
        // The fake has already recorded the request when it calls on_send, so the size is 1 during
        // the first send. With "/W5" the second request leaves at tick + 7, so an answer due at
        // tick + 10 arrives during the second attempt.
        if (fake::st.sent.size() == 1)  // the first request is answered after its attempt
            fake::st.inbox.push_back(
                {tick + 10, fake::answer(rq, 3911932800u), LOCALHOST, NTP_PORT});
    };
    EXPECT_EQ(run({"/W5", "/C3", "127.0.0.1"}), 0) << out;
    ASSERT_EQ(fake::st.sent.size(), 2u);
    // Equal bytes mean an equal nonce, and that is why the answer to the first request still
    // matches in the second attempt. A new nonce for each attempt would make late answers useless.
    EXPECT_EQ(fake::st.sent[0].bytes, fake::st.sent[1].bytes);
    EXPECT_EQ(fake::st.sent[0].bytes[0], 0x1B);
    EXPECT_EQ(fake::st.sent[0].to_port, NTP_PORT);
    EXPECT_EQ(fake::st.sent[0].to_addr, LOCALHOST);
}

TEST_F(Client, TheNonceIsEightBytesFromTheRandomSource)
{
    fake::st.random_step = 1;  // bytes unlike those an earlier run left in the nonce
    serve(SERVED);
    EXPECT_EQ(run({"127.0.0.1"}), 0) << out;
    ASSERT_EQ(fake::st.sent.size(), 1u);
    std::vector<uint8_t> transmit(fake::st.sent[0].bytes.begin() + 40,
                                  fake::st.sent[0].bytes.end());
    // The transmit timestamp starts at offset 40 and runs to the end of the request. It must hold
    // exactly the bytes the random source handed out, in the same order.
    EXPECT_EQ(transmit, fake::st.random_given);
    EXPECT_EQ(fake::st.random_given.size(), 8u);
}

// Several datagrams ready at an attempt's edge: each is examined before the next can be delivered
// into the same buffer, whatever call delivered it.
struct EdgeCase {
    const char *name;
    // Picks which clock() call delivers the datagrams. At the end of an attempt the second request
    // has already gone out when they are used, so two sends are expected instead of one.
    bool at_attempt_end;                  // else ready when the first deadline is read
    std::vector<const char *> datagrams;  // "answer", "junk" (another sender), "deny" (kiss)
    std::string lines;                    // printed before the run ends
    int code;
    friend void PrintTo(const EdgeCase &c, std::ostream *os)
    {
        *os << c.name;
    }
};

class Edge : public Client, public testing::WithParamInterface<EdgeCase> {};

// One buffer takes every datagram, so an answer followed by junk would be lost if the client let
// the next one in before looking. In the case junk, answer, junk only the first junk prints a
// line, because the answer ends the run.
TEST_P(Edge, EveryDatagramIsExaminedAndTheAnswerTaken)
{
    fake::st.on_send = [](const packet &rq, int32_t tick) {
        if (fake::st.sent.size() != 1)
            return;
        // /W3: the deadline read returns tick + 1, the call that ends the attempt tick + 5
        int32_t ready = GetParam().at_attempt_end ? tick + 5 : tick;
        // Making a std::string of each entry lets the comparisons below compare text; on the plain
        // pointers they would compare addresses. The order of the list is the order in the inbox.
        for (const std::string kind : GetParam().datagrams) {
            fake::datagram d{ready, fake::answer(rq, SERVED), LOCALHOST, NTP_PORT};
            if (kind == "junk")
                d.from_addr = 0x0200007F;
            if (kind == "deny")
                kiss(d, "DENY");
            fake::st.inbox.push_back(d);
        }
    };
    EXPECT_EQ(run({"/C2", "/W3", "127.0.0.1"}), GetParam().code);
    EXPECT_EQ(out, BANNER + "count=2\r\nwait=3\r\n" + GetParam().lines +
                       (GetParam().code == 0 ? SET : ""));
    EXPECT_EQ(fake::st.stime_calls.size(), GetParam().code == 0 ? 1u : 0u);
    EXPECT_EQ(fake::st.sent.size(), GetParam().at_attempt_end ? 2u : 1u);
}

const std::string GIVING_UP = "Error: server sent kiss code DENY - giving up.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Attempts, Edge,
    testing::Values(
        EdgeCase{"AnswerJunkAtDeadlineRead", false, {"answer", "junk"}, "", 0},
        EdgeCase{"JunkAnswerJunkAtDeadlineRead", false, {"junk", "answer", "junk"}, FROM_OTHER, 0},
        EdgeCase{"KissJunkAtDeadlineRead", false, {"deny", "junk"}, GIVING_UP, 2},
        EdgeCase{"AnswerJunkAtAttemptEnd", true, {"answer", "junk"}, "", 0},
        EdgeCase{"JunkAnswerJunkAtAttemptEnd", true, {"junk", "answer", "junk"}, FROM_OTHER, 0},
        EdgeCase{"KissJunkAtAttemptEnd", true, {"deny", "junk"}, GIVING_UP, 2}),
    by_name<EdgeCase>);

TEST_F(Client, WhatTheCallEndingTheLastAttemptDeliversIsNeverExamined)
{
    fake::st.on_send = [](const packet &rq, int32_t tick) {
        // With "/W3" the deadline is tick + 4, so the clock() call that returns tick + 5 both
        // delivers this answer and ends the attempt. The Edge cases take such an answer in the
        // next attempt, but "/C1" leaves none, and the run times out.
        fake::st.inbox.push_back({tick + 5, fake::answer(rq, SERVED), LOCALHOST, NTP_PORT});
    };
    EXPECT_EQ(run({"/C1", "/W3", "127.0.0.1"}), 1);
    EXPECT_EQ(out, BANNER + "count=1\r\nwait=3\r\nError: time out.\r\n");
    EXPECT_TRUE(fake::st.inbox.empty());  // it was delivered, and then nobody looked
    EXPECT_TRUE(fake::st.stime_calls.empty());
}

TEST_F(Client, DefaultsAreFiveAttemptsOfEighteenTicks)
{
    // No answer handler is installed, so nothing arrives and each attempt runs its full length.
    EXPECT_EQ(run({"127.0.0.1"}), 1);
    ASSERT_EQ(fake::st.sent.size(), 5u);
    // deadline = tick after the send + 18; the loop's last clock() returns deadline + 1
    for (size_t i = 1; i < 5; i++)
        EXPECT_EQ(fake::st.sent[i].tick - fake::st.sent[i - 1].tick, 18 + 2) << i;
    // The last attempt is as long as the others, and the clock is not read again after it.
    EXPECT_EQ(fake::st.ticks - fake::st.sent[4].tick, 18 + 2);
}

TEST_F(Client, AnAttemptEndsAtTheFirstTickPastItsDeadline)
{
    EXPECT_EQ(run({"/V", "/W3", "/C2", "127.0.0.1"}), 1);
    ASSERT_EQ(fake::st.sent.size(), 2u);
    // deadline = tick after the send + 3; the loop's last clock() returns deadline + 1
    EXPECT_EQ(fake::st.sent[1].tick - fake::st.sent[0].tick, 3 + 2);
    EXPECT_NE(out.find("Error: time out.\r\nClosing UDP port...\r\nExit: Error 1\r\n"),
              std::string::npos);
    EXPECT_TRUE(fake::st.closed);
}

TEST_F(Client, CountZeroOpensSendsNothingAndTimesOut)
{
    // A count of 0 is valid and skips the attempts, but the endpoint is still opened and closed,
    // and the result is the timeout code.
    EXPECT_EQ(run({"/C0", "127.0.0.1"}), 1);
    EXPECT_EQ(out, BANNER + "count=0\r\nError: time out.\r\n");
    EXPECT_TRUE(fake::st.sent.empty());
    EXPECT_TRUE(fake::st.closed);
}

TEST_F(Client, PortMinusOneGoesTo65535AndShowsAsMinusOne)
{
    EXPECT_EQ(run({"/V", "/C1", "/W1", "/P65535", "127.0.0.1"}), 1);
    EXPECT_NE(out.find("Sending request packet to 127.0.0.1:-1...\r\n"), std::string::npos);
    ASSERT_EQ(fake::st.sent.size(), 1u);
    // The port is shown as a signed 16-bit number but sent as the same 16 bits. 0xFFFF reads alike
    // in either byte order, so no swapped constant is needed here.
    EXPECT_EQ(fake::st.sent[0].to_port, 0xFFFF);
}

// --- failures of the endpoint ---------------------------------------------------------------

struct EndpointCase {
    const char *name;
    std::function<void()> arrange;
    std::string line;
    // Also the expected value of closed, so the test catches an endpoint left open as well as a
    // close without an open one. It is false for the random source, whose failure ends the run
    // before any endpoint is opened.
    bool opened;  // the endpoint was open, so it must be closed again
    friend void PrintTo(const EndpointCase &c, std::ostream *os)
    {
        *os << c.name;
    }
};

class EndpointFailure : public Client, public testing::WithParamInterface<EndpointCase> {};

// These runs are not verbose, so the single error line is all that follows the banner. A short
// send carries no error number and is still a failure, reported with the text for error 0.
TEST_P(EndpointFailure, PrintsTheErrorTextAndEndsWithTwo)
{
    GetParam().arrange();
    EXPECT_EQ(run({"127.0.0.1"}), 2);
    EXPECT_EQ(out, BANNER + GetParam().line);
    EXPECT_EQ(fake::st.closed, GetParam().opened);
    EXPECT_TRUE(fake::st.stime_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, EndpointFailure,
    testing::Values(
        EndpointCase{"RandomSource", [] { fake::st.random_error = 5; },
                     "Error reading random source:Input/output error\r\n", false},
        EndpointCase{"NoStack", [] { fake::st.loaded = 0; }, "Error on listen:No error!r\n", false},
        EndpointCase{"Socket", [] { fake::st.socket_error = 24; },
                     "Error on listen:024 Unknown Error!r\n", false},
        EndpointCase{"Bind", [] { fake::st.bind_error = 48; },
                     "Error on listen:Address already in use!r\n", true},
        EndpointCase{"Arm", [] { fake::st.arm_error = 67; },
                     "Error on listen:Asynchronous operation cannot be performed!r\n", true},
        EndpointCase{"Send", [] { fake::st.send_error = 51; },
                     "Error sending request packet:Network is unreachable\r\n", true},
        EndpointCase{"ShortSend", [] { fake::st.send_short = 1; },
                     "Error sending request packet:No error\r\n", true}),
    by_name<EndpointCase>);

}  // namespace
