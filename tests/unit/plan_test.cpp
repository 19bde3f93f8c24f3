// What the service decides before it asks: which addresses, in which order, which of them a kiss
// code holds back, and how long a run that set nothing waits for the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiss.h"
#include "plan.h"
#include "sock.h"

namespace {

uint32_t at(const char *address)
{
    return sock::inet_addr(address);
}

std::vector<std::string> order(const Address *tries, int n)
{
    std::vector<std::string> said;
    for (int i = 0; i < n; ++i)
        said.push_back(std::string(sock::inet_ntoa({tries[i].address})) + "/" +
                       std::to_string(tries[i].server));
    return said;
}

TEST(Order, EachWordsAddressesShuffledAmongThemselvesInTheWordsOrder)
{
    const uint32_t first[] = {at("10.0.0.1")};
    const uint32_t pool[] = {at("10.0.1.1"), at("10.0.1.2"), at("10.0.1.3")};
    const uint32_t again[] = {at("10.0.1.2"), at("10.0.0.1"), at("10.0.2.1"), at("10.0.2.1")};
    struct Case {
        uint32_t random[3];
        std::vector<std::string> expected;
    } cases[] = {
        // Each new address goes to place random % (its index + 1) among its word's addresses.
        {{0, 1, 2}, {"10.0.0.1/0", "10.0.1.1/1", "10.0.1.2/1", "10.0.1.3/1", "10.0.2.1/2"}},
        {{0, 0, 0}, {"10.0.0.1/0", "10.0.1.3/1", "10.0.1.1/1", "10.0.1.2/1", "10.0.2.1/2"}},
        {{7, 3, 4}, {"10.0.0.1/0", "10.0.1.1/1", "10.0.1.3/1", "10.0.1.2/1", "10.0.2.1/2"}},
        {{0, 0, 2}, {"10.0.0.1/0", "10.0.1.2/1", "10.0.1.1/1", "10.0.1.3/1", "10.0.2.1/2"}},
    };
    for (const auto &c : cases) {
        Address tries[MAX_ADDRESSES];
        const uint32_t none[4]{};
        int n = add_addresses(tries, 0, 0, first, 1, none);
        n = add_addresses(tries, n, 1, pool, 3, c.random);
        // An address already in the list, or twice among a word's, is asked once, where it
        // first came.
        n = add_addresses(tries, n, 2, again, 4, none);
        EXPECT_EQ(order(tries, n), c.expected);
    }
}

TEST(Order, NoMoreThanTheListHolds)
{
    Address tries[MAX_ADDRESSES];
    std::vector<uint32_t> many(MAX_ADDRESSES + 5), random(many.size());
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<uint32_t>(i + 1);
    EXPECT_EQ(add_addresses(tries, 0, 0, many.data(), static_cast<int>(many.size()), random.data()),
              MAX_ADDRESSES);
}

TEST(RetryDelay, DoublingFromSecondsThenHalfAnHour)
{
    const int expected[] = {12, 24, 48, 96, 192, 384, 1800, 1800};
    for (int failures = 1; failures <= 8; ++failures)
        EXPECT_EQ(retry_delay_s(failures), expected[failures - 1]) << failures;
    EXPECT_EQ(retry_delay_s(1000), LAST_RETRY_S);
}

// The rounds against a silent server from the boot's first on (at FIRST_S of uptime), each taking
// RUN_S: at most eight (24 requests with /C3) in the boot's first 11 minutes; one within 6
// minutes of a server that answers from then on; at most two (6 requests) in any hour after.
TEST(RetryDelay, ASilentServerIsNeitherHammeredNorLongForgotten)
{
    for (double first_s : {5.0, 60.0, 240.0}) {
        const double run_s = 3.2;  // /C3 /W18: three requests and their waits
        std::vector<double> starts{first_s};
        for (int failures = 1; starts.back() < 6 * 3600; ++failures)
            starts.push_back(starts.back() + run_s + retry_delay_s(failures));
        int early = 0;
        bool soon_after = false;
        for (double s : starts) {
            early += s < 660;
            soon_after = soon_after || (s >= 660 && s <= 660 + 360 - run_s);
        }
        EXPECT_LE(early, 8) << first_s;
        EXPECT_TRUE(soon_after) << first_s;
        for (size_t i = 0; i + 2 < starts.size(); ++i)
            EXPECT_TRUE(starts[i] < 660 || starts[i + 2] - starts[i] > 3600) << first_s << " " << i;
    }
}

const char *SERVERS = "pool.example 192.0.2.9";

TEST(Kisses, DenyAndRstrHoldForGoodRateForHalfAnHourThenTwiceAsLong)
{
    Kisses kisses{};
    read_kisses(kisses, "", SERVERS);
    const long long t = 1800000000;
    EXPECT_EQ(held(kisses, at("10.0.0.1"), t), 0);
    remember(kisses, at("10.0.0.1"), 0, "DENY", t);
    remember(kisses, at("192.0.2.9"), 1, "RSTR", t);
    remember(kisses, at("10.0.0.2"), 0, "RATE", t);
    EXPECT_TRUE(kisses.changed);
    const struct {
        long long now;
        long long deny, rstr, rate;
    } cases[] = {
        {t, FOR_GOOD, FOR_GOOD, 1800},
        {t + 1799, FOR_GOOD, FOR_GOOD, 1},
        {t + 1800, FOR_GOOD, FOR_GOOD, 0},
        {t + 86400 * 365, FOR_GOOD, FOR_GOOD, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(held(kisses, at("10.0.0.1"), c.now), c.deny) << c.now;
        EXPECT_EQ(held(kisses, at("192.0.2.9"), c.now), c.rstr) << c.now;
        EXPECT_EQ(held(kisses, at("10.0.0.2"), c.now), c.rate) << c.now;
    }
    // RATE again, after its wait: twice as long each time, up to a day.
    long long now = t + 1800;
    for (long long hold : {3600, 7200, 14400, 28800, 57600, 86400, 86400}) {
        remember(kisses, at("10.0.0.2"), 0, "RATE", now);
        EXPECT_EQ(held(kisses, at("10.0.0.2"), now), hold) << now - t;
        now += hold;
    }
    // An answer ends it; the next RATE starts from half an hour again.
    forget(kisses, at("10.0.0.2"));
    EXPECT_EQ(held(kisses, at("10.0.0.2"), now), 0);
    remember(kisses, at("10.0.0.2"), 0, "RATE", now);
    EXPECT_EQ(held(kisses, at("10.0.0.2"), now), 1800);
}

TEST(Kisses, AWallClockSetBackCountsTheWaitFromNow)
{
    Kisses kisses{};
    read_kisses(kisses, "", SERVERS);
    remember(kisses, at("10.0.0.2"), 0, "RATE", 1800000000);
    EXPECT_EQ(held(kisses, at("10.0.0.2"), 1700000000), 1800);
    EXPECT_EQ(held(kisses, at("10.0.0.2"), 1700000000 + 1800), 0);
}

TEST(Kisses, KeptAcrossRunsForTheSameServersAlone)
{
    Kisses kisses{};
    read_kisses(kisses, "", SERVERS);
    remember(kisses, at("10.0.0.1"), 0, "DENY", 1800000000);
    remember(kisses, at("10.0.0.2"), 0, "RATE", 1800000000);
    char text[512];
    char cut[48];  // too short for the memory: not written as if whole
    EXPECT_FALSE(write_kisses(kisses, SERVERS, cut, sizeof cut));
    ASSERT_TRUE(write_kisses(kisses, SERVERS, text, sizeof text));
    EXPECT_STREQ(text, "servers pool.example 192.0.2.9\n"
                       "10.0.0.1 0 DENY 1800000000 -1\n"
                       "10.0.0.2 0 RATE 1800000000 1800\n");
    Kisses again{};
    read_kisses(again, text, SERVERS);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(held(again, at("10.0.0.1"), 1900000000), FOR_GOOD);
    EXPECT_EQ(held(again, at("10.0.0.2"), 1800000100), 1700);
    // A last line without its newline, as an editor may leave it, is read all the same.
    std::string last_unended(text);
    last_unended.pop_back();
    read_kisses(again, last_unended.c_str(), SERVERS);
    EXPECT_EQ(again.count, 2);
    // Other servers named (the settings changed): nothing held; and lines not of the memory.
    for (const char *servers : {"pool.example", "pool.example 192.0.2.9 x", "192.0.2.9"}) {
        read_kisses(again, text, servers);
        EXPECT_EQ(again.count, 0) << servers;
        EXPECT_TRUE(again.changed) << servers;
    }
    read_kisses(again,
                "servers pool.example 192.0.2.9\n10.0.0.1 0 DENY 1 -1\n10.0.0.3 0 NOPE 1 -1\n"
                "0.0.0.0 0 DENY 1 -1\n10.0.0.4 9 DENY 1 -1\n10.0.0.5 0 RATE 1 0\n"
                "10.0.0.1 0 RATE 1 5\n10.0.0.6 0 DENY 1 -1 x\n"
                "10.0.0.7 0 RATE 1 99999999999999999999\n10.0.0.8 RATE 1 5\n"
                "10.0.0.100000009 0 DENY 1 -1\n",
                SERVERS);
    EXPECT_EQ(again.count, 1);
    EXPECT_TRUE(again.changed);
    EXPECT_EQ(held(again, at("10.0.0.1"), 2), FOR_GOOD);
}

TEST(Kisses, ANameNoLongerLeadingToAnAddressEndsWhatItSaid)
{
    Kisses kisses{};
    read_kisses(kisses, "", SERVERS);
    remember(kisses, at("10.0.0.1"), 0, "DENY", 1);
    remember(kisses, at("10.0.0.3"), 0, "DENY", 1);  // two gone, one after the other
    remember(kisses, at("10.0.0.2"), 0, "DENY", 1);
    remember(kisses, at("192.0.2.9"), 1, "DENY", 1);
    const uint32_t now[] = {at("10.0.0.2"), at("10.0.0.7")};
    forget_others(kisses, 0, now, 2);
    EXPECT_EQ(held(kisses, at("10.0.0.1"), 2), 0);
    EXPECT_EQ(held(kisses, at("10.0.0.3"), 2), 0);
    EXPECT_EQ(held(kisses, at("10.0.0.2"), 2), FOR_GOOD);
    EXPECT_EQ(held(kisses, at("192.0.2.9"), 2), FOR_GOOD);  // another word's
}

TEST(Kisses, AFullMemoryLetsTheOldestGo)
{
    Kisses kisses{};
    read_kisses(kisses, "", SERVERS);
    for (uint32_t i = 1; i <= MAX_KISSES + 1; ++i)
        remember(kisses, i << 24, 0, "DENY", i);
    EXPECT_EQ(kisses.count, MAX_KISSES);
    EXPECT_EQ(held(kisses, 1u << 24, 100), 0);
    EXPECT_EQ(held(kisses, 2u << 24, 100), FOR_GOOD);
    EXPECT_EQ(held(kisses, static_cast<uint32_t>(MAX_KISSES + 1) << 24, 100), FOR_GOOD);
}

TEST(Kisses, AMemoryOfMoreLinesThanItHoldsKeepsTheFirst)
{
    std::string text = std::string("servers ") + SERVERS + "\n";
    for (int i = 1; i <= MAX_KISSES + 8; ++i)
        text += "10.0.0." + std::to_string(i) + " 0 DENY 1 -1\n";
    Kisses kisses{};
    read_kisses(kisses, text.c_str(), SERVERS);
    EXPECT_EQ(kisses.count, MAX_KISSES);
    EXPECT_EQ(held(kisses, at("10.0.0.1"), 2), FOR_GOOD);
    EXPECT_EQ(held(kisses, at(("10.0.0." + std::to_string(MAX_KISSES)).c_str()), 2), FOR_GOOD);
    EXPECT_EQ(held(kisses, at(("10.0.0." + std::to_string(MAX_KISSES + 1)).c_str()), 2), 0);
}

}  // namespace
