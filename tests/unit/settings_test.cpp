// The settings file as the install message and every run of the unit read it, and the error bound
// the kernel is told.
#include <gtest/gtest.h>

#include "bound.h"
#include "settings.h"

#include <string>
#include <vector>

namespace {

// Feeds settings texts held in memory to read_settings() and compares the one line it says, the
// servers and the options with what each table row expects. said() folds those three results into
// strings, while line() and neither() build the expected refusals, so a table row holds little
// more than its input and its reason. One table covers texts that are read, two cover refusals:
// first syntax, then the words and bytes themselves. A last test checks error_bound_us() on its
// own, from nanoseconds in to microseconds out.
const std::string FILE_NAME = "/etc/default/orlix";
// Carries no line number, unlike the refusals built by line(): an empty file has no line to blame.
// The path is spelt out again here and in line(), so a change of FILE_NAME must be made in all
// three places.
const std::string NO_SERVER = "orlix: no time server named: set ORLIX_SERVER in /etc/default/orlix";

struct Case {
    const char *text;
    // Compared with a std::string, so by content and not by pointer.
    const char *said;    // the line printed, or "" where the file names a server
    const char *server;  // the servers named, joined by blanks
    std::vector<std::string> options;
};

std::string line(int n, const std::string &why)
{
    return "orlix: /etc/default/orlix, line " + std::to_string(n) + ": " + why;
}
// The word is given as the message shows it, so a caller with a long one passes it already cut: a
// label of 64 letters is expected as 40 of them and "...", while a word of exactly 40 characters
// is expected whole.
std::string neither(int n, const std::string &word)
{
    return line(n, "ORLIX_SERVER: \"" + word + "\" is neither a host name nor an IPv4 address");
}
const std::string QUOTES = "a quoted value must be quoted whole, with one pair of quotes";
// One text serves two limits. Seventeen times /C1 breaks the first; /W followed by 254 digits is a
// single option, but 256 characters long.
const std::string TOO_MANY = "ORLIX_OPTIONS: more than 16 options, or longer than 255 characters";

// What reading TEXT says ("" where it names a server), the servers (joined by blanks) and the
// options.
std::string said(const std::string &text, std::string &servers, std::vector<std::string> &options)
{
    // Zeroed for each call, so nothing from one table row can reach the next.
    Settings settings{};
    char line[512];
    // Emptied before the read, since a refusal returns early: the caller then sees no servers and
    // no options, whatever an earlier call left there.
    servers.clear();
    options.clear();
    // The size is passed along with the data so that a NUL byte inside the text reaches the reader
    // instead of ending the text.
    if (!read_settings(FILE_NAME.c_str(), text.data(), text.size(), settings, line, sizeof line))
        return line;
    // Joined by a single blank whatever stood between the words, so a row whose servers are parted
    // by two blanks or a tab still expects one.
    for (int i = 0; i < settings.server_count; ++i)
        servers += (i ? " " : "") + std::string(settings.servers[i]);
    // Copied into strings of their own, because settings ends with this call.
    options.assign(settings.options, settings.options + settings.option_count);
    return "";
}

TEST(Settings, AsShippedAndAsAdminsWriteThem)
{
    // Rows that expect NO_SERVER also expect no options, even the first, whose text sets /C3:
    // said() returns before it copies them. The row of /C1 to /C9 and /W1 to /W7 has 16 options
    // and the row a to h has 8 servers, the most that are taken.
    const Case cases[] = {
        // The file as the package ships it, before and after a server is named.
        {"# Read by orlix.service.\nORLIX_SERVER=\n# Options\nORLIX_OPTIONS=/C3\n",
         NO_SERVER.c_str(),
         "",
         {}},
        {"# Read by orlix.service.\nORLIX_SERVER=192.0.2.1\nORLIX_OPTIONS=/C3\n",
         "",
         "192.0.2.1",
         {"/C3"}},
        {"ORLIX_SERVER=\"192.0.2.1\"\nORLIX_OPTIONS='/C3 /W18'", "", "192.0.2.1", {"/C3", "/W18"}},
        {"ORLIX_SERVER= 127.0.0.1\t\r\n", "", "127.0.0.1", {}},
        {"  ORLIX_SERVER = \" 127.0.0.1 \"\n; old\n\n", "", "127.0.0.1", {}},
        {"ORLIX_OPTIONS=\nORLIX_SERVER=10.0.0.1\nOTHER=x y z\n", "", "10.0.0.1", {}},
        {"ORLIX_SERVER=10.0.0.1\nPROXY=http://h/#top\n", "", "10.0.0.1", {}},  // # inside a word
        // Only its own names count: longer ones, and other cases, are other settings.
        {"ORLIX_SERVER=10.0.0.1\nORLIX_SERVER_OLD=10.0.0.9\norlix_server=10.0.0.8\n"
         "ORLIX_OPTIONS_X=/C0\n",
         "",
         "10.0.0.1",
         {}},
        {"ORLIX_SERVER=10.0.0.1\nORLIX_OPTIONS=/C1 /C2 /C3 /C4 /C5 /C6 /C7 /C8 /C9 /W1 /W2 /W3 /W4 "
         "/W5 "
         "/W6 /W7",
         "",
         "10.0.0.1",
         {"/C1", "/C2", "/C3", "/C4", "/C5", "/C6", "/C7", "/C8", "/C9", "/W1", "/W2", "/W3", "/W4",
          "/W5", "/W6", "/W7"}},
        // The last assignment counts, as in a shell and in systemd.
        {"ORLIX_SERVER=10.0.0.1\nORLIX_SERVER=\n", NO_SERVER.c_str(), "", {}},
        {"ORLIX_SERVER=\nORLIX_SERVER=10.0.0.2\n", "", "10.0.0.2", {}},
        {"", NO_SERVER.c_str(), "", {}},
        {"ORLIX_SERVER=\" \"\n", NO_SERVER.c_str(), "", {}},
        {"ORLIX_SERVER=''\n", NO_SERVER.c_str(), "", {}},
        // Several servers, names among them, in the order of preference.
        {"ORLIX_SERVER=\"ntp1.example.org  192.0.2.1\tpool.ntp.example.\"\n",
         "",
         "ntp1.example.org 192.0.2.1 pool.ntp.example.",
         {}},
        {"ORLIX_SERVER=a b c d e f g h\n", "", "a b c d e f g h", {}},
        {"ORLIX_SERVER=timeserver my_site-ntp 3com.example 0x7f.1 10.1\n",
         "",
         "timeserver my_site-ntp 3com.example 0x7f.1 10.1",
         {}},
    };
    for (const auto &c : cases) {
        std::string server;
        std::vector<std::string> options;
        // The text becomes a std::string from a plain pointer and would end at its first NUL, so a
        // row with such a byte belongs in a table that holds std::string.
        EXPECT_EQ(said(c.text, server, options), c.said) << c.text;
        EXPECT_EQ(server, c.server) << c.text;
        EXPECT_EQ(options, c.options) << c.text;
    }
}

TEST(Settings, WhatAShellAndSystemdWouldReadDifferentlyIsRefused)
{
    const std::pair<std::string, std::string> cases[] = {
        {"ORLIX_SERVER=1.2.3.4 # the main one\n", line(1, "a comment must be a line of its own")},
        {"ORLIX_SERVER=1.2.3.4\t# tab\n", line(1, "a comment must be a line of its own")},
        {"ORLIX_SERVER= #1.2.3.4\n", line(1, "a comment must be a line of its own")},
        {"ORLIX_SERVER=\t#\n", line(1, "a comment must be a line of its own")},
        {"ORLIX_SERVER=1.2.3.4'\n", line(1, QUOTES)},
        {"ORLIX_SERVER=\"1.2.3.4\n", line(1, QUOTES)},
        {"#\nORLIX_SERVER='1.2.3.4\"\n", line(2, QUOTES)},
        {"ORLIX_SERVER=\"1.2\"3.4\"\n", line(1, QUOTES)},
        {"ORLIX_SERVER=1.2.3.4\"\n", line(1, QUOTES)},
        {"ORLIX_SERVER=\"\n", line(1, QUOTES)},
        {"ORLIX_SERVER=$(reboot)\n", line(1, "\\, $ and ` are not read in this file")},
        {"ORLIX_SERVER=`reboot`\n", line(1, "\\, $ and ` are not read in this file")},
        {"ORLIX_SERVER=1.2.3.4\\\n", line(1, "\\, $ and ` are not read in this file")},
        {"ORLIX_SERVER=1.2.3.4\nexport ORLIX_SERVER\n", line(2, "not NAME=VALUE, nor a comment")},
        {"\n\nexport ORLIX_SERVER=1.2.3.4\n", line(3, "not NAME=VALUE, nor a comment")},
        {"=1.2.3.4\n", line(1, "not NAME=VALUE, nor a comment")},
        {"ORLIX_SERVER=1.2.3.4\nORLIX_OPTIONS\n", line(2, "not NAME=VALUE, nor a comment")},
        {"9X=1\nORLIX_SERVER=1.2.3.4\n", line(1, "not NAME=VALUE, nor a comment")},
        {"0X=1\nORLIX_SERVER=1.2.3.4\n", line(1, "not NAME=VALUE, nor a comment")},
        // A fault further down is found even where a server was named above it.
        {"ORLIX_SERVER=1.2.3.4\nORLIX_OPTIONS=\"/C3\n", line(2, QUOTES)},
        // More options than the program could be given, or longer.
        {"ORLIX_SERVER=1.2.3.4\nORLIX_OPTIONS=/C1 /C1 /C1 /C1 /C1 /C1 /C1 /C1 /C1 /C1 /C1 /C1 /C1 "
         "/C1"
         " /C1 /C1 /C1\n",
         line(2, TOO_MANY)},
        {"ORLIX_SERVER=1.2.3.4\nORLIX_OPTIONS=/W" + std::string(254, '1') + "\n",
         line(2, TOO_MANY)},
    };
    for (const auto &[text, expected] : cases) {
        std::string servers;
        std::vector<std::string> options;
        EXPECT_EQ(said(text, servers, options), expected) << text;
        EXPECT_EQ(servers, "") << text;
    }
}

TEST(Settings, WhatNeitherTheResolverNorTheProgramWouldTakeIsRefused)
{
    // Four labels of 63 and three dots make 255 characters. Each label is at its longest allowed,
    // so cutting the name from the end tests the total length alone: 254 characters are refused
    // below, 253 are taken.
    const std::string label(63, 'a'), name = label + "." + label + "." + label + "." + label;
    const std::string too_long = name + "x";  // 256 characters
    // The row with a NUL gives its length, 34, because a std::string made from the bare literal
    // would stop at that byte. The literal with \x07 is split before "bell", since b and e are hex
    // digits and would be read as part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        // Addresses the program refuses, or words that are neither.
        {"ORLIX_SERVER=0.0.0.0\n", neither(1, "0.0.0.0")},
        {"ORLIX_SERVER=192.0.2.1 255.255.255.255\n", neither(1, "255.255.255.255")},
        {"ORLIX_SERVER=1.2.3.4.5\n", neither(1, "1.2.3.4.5")},
        {"ORLIX_SERVER=1.2.3.4.\n", neither(1, "1.2.3.4.")},
        {"ORLIX_SERVER=example.123\n", neither(1, "example.123")},
        {"\nORLIX_SERVER=/c3\n", neither(2, "/c3")},
        {"ORLIX_SERVER=-ntp.example\n", neither(1, "-ntp.example")},
        {"ORLIX_SERVER=ntp-.example\n", neither(1, "ntp-.example")},
        {"ORLIX_SERVER=ntp..example\n", neither(1, "ntp..example")},
        {"ORLIX_SERVER=.\n", neither(1, ".")},
        {"ORLIX_SERVER=ntp.example/x\n", neither(1, "ntp.example/x")},
        {"ORLIX_SERVER=ntp/.example\n", neither(1, "ntp/.example")},
        {"ORLIX_SERVER=" + label + "a.example\n", neither(1, std::string(40, 'a') + "...")},
        {"ORLIX_SERVER=" + std::string(39, 'a') + "-\n", neither(1, std::string(39, 'a') + "-")},
        {"ORLIX_SERVER=" + too_long.substr(0, 254) + "\n",
         line(1,
              "ORLIX_SERVER: \"" + std::string(40, 'a') + "...\" is longer than 253 characters")},
        {"ORLIX_SERVER=a b c d e f g h i\n",
         line(1, "ORLIX_SERVER: more than 8 servers, or longer than 255 characters")},
        {"ORLIX_SERVER=" + name + " ab\n",
         line(1, "ORLIX_SERVER: more than 8 servers, or longer than 255 characters")},
        // Bytes that no editor shows as they are read.
        {"\xEF\xBB\xBFORLIX_SERVER=192.0.2.1\n",
         line(1, "a byte-order mark is not read in this file: save it without one")},
        {std::string("ORLIX_SERVER=192.0.2.1\0 192.0.2.2\n", 34),
         line(1, "a NUL byte is not read in this file")},
        {"# a\x07"
         "bell\nORLIX_SERVER=192.0.2.1\n",
         line(1, "a control byte (0x07) is not read in this file")},
        {"ORLIX_SERVER=192.0.2.1\rx\n", line(1, "a control byte (0x0D) is not read in this file")},
        {"ORLIX_SERVER=192.0.2.1\nORLIX_OPTIONS=/C3\x7f\n",
         line(2, "a control byte (0x7F) is not read in this file")},
    };
    for (const auto &[text, expected] : cases) {
        std::string servers;
        std::vector<std::string> options;
        EXPECT_EQ(said(text, servers, options), expected) << text;
    }
    // The longest name there is, and an address the program reads its own way, are taken.
    std::string servers;
    std::vector<std::string> options;
    EXPECT_EQ(said("ORLIX_SERVER=" + name.substr(0, 253) + "\n", servers, options), "");
    // The last part is above 255 and still taken: under the address rules tested in sock_test.cpp
    // it is cut to its low byte, 300 - 256 = 44. It could not pass as a host name, as example.123
    // is refused for its numeric last label.
    EXPECT_EQ(said("ORLIX_SERVER=1.2.3.300\n", servers, options), "");
}

TEST(ErrorBound, TheDroppedSecondPlusTheRunRoundedUp)
{
    // Any started microsecond counts as a whole one: 1 ns and 1000 ns both add 1, 1001 ns adds 2.
    // The last row comes to 1000000 + 15000000 = 16000000, where KERNEL_LIMIT_US is expected.
    const std::pair<long long, long long> cases[] = {
        {0, 1000000},
        {1, 1000001},
        {999, 1000001},
        {1000, 1000001},
        {1001, 1000002},
        {2500000000LL, 3500000},
        {15000000000LL, KERNEL_LIMIT_US},
    };
    for (auto [elapsed_ns, bound] : cases)
        EXPECT_EQ(error_bound_us(elapsed_ns), bound) << elapsed_ns;
}

}  // namespace
