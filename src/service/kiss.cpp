// Kiss codes kept across runs: see kiss.h.
#include "kiss.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"
#include "sock.h"

namespace {

// Keeps a table of addresses that asked to be left alone, and for how long. read_kisses comes
// first, as it sets the count; held then tells whether an address may be asked, remember or forget
// records the outcome, and write_kisses turns the table back into text. An address has one entry
// at most, because both ways of adding one look it up with find first.
Kiss *find(Kisses &kisses, uint32_t address)
{
    for (int i = 0; i < kisses.count; ++i)
        if (kisses.kiss[i].address == address)
            return &kisses.kiss[i];
    return nullptr;
}

void drop(Kisses &kisses, int i)  // keeping the others in the order they came
{
    std::memmove(&kisses.kiss[i], &kisses.kiss[i + 1], (kisses.count - i - 1) * sizeof(Kiss));
    --kisses.count;
    kisses.changed = true;
}

bool is_code(const char *code)
{
    return !std::strcmp(code, "DENY") || !std::strcmp(code, "RSTR") || !std::strcmp(code, "RATE");
}

// The next number of the line at AT, which must follow a blank; false where there is none.
bool number(const char *&at, long long &value)
{
    char *end = nullptr;
    if (*at != ' ')
        return false;
    errno = 0;
    value = std::strtoll(at + 1, &end, 10);
    // Without digits strtoll leaves END where it began, and on overflow it sets errno: either way
    // the line is refused.
    bool ok = end != at + 1 && errno == 0;
    at = end;
    return ok;
}

// The next word of the line at AT, after a blank, into WORD (SIZE bytes).
bool word(const char *&at, char *word, size_t size)
{
    if (*at == ' ')
        ++at;
    size_t n = std::strcspn(at, " \n");
    // A word of SIZE bytes is refused too, as the NUL needs one: a code buffer of 5 takes four
    // letters.
    if (n == 0 || n >= size)
        return false;
    std::memcpy(word, at, n);
    word[n] = '\0';
    at += n;
    return true;
}

// One line of the memory into KISS; false where it is not one.
bool read_kiss(const char *line, Kiss &kiss)
{
    char address[16];
    long long server = -1;
    const char *at = line;
    if (!word(at, address, sizeof address) || !number(at, server) ||
        !word(at, kiss.code, sizeof kiss.code) || !number(at, kiss.at) || !number(at, kiss.hold) ||
        (*at != '\n' && *at != '\0'))
        return false;
    kiss.address = sock::inet_addr(address);
    kiss.server = static_cast<int>(server);
    // The range is checked on the long long: narrowed to int, 4294967296 would pass as index 0.
    return is_address(address) && server >= 0 && server < MAX_SERVERS && is_code(kiss.code) &&
           (kiss.hold == FOR_GOOD || kiss.hold > 0);
}

}  // namespace

void read_kisses(Kisses &kisses, const char *text, const char *servers)
{
    kisses.count = 0;
    kisses.changed = false;
    const char *newline = std::strchr(text, '\n');
    size_t n = std::strlen(servers);
    // The lengths must match as well, or a memory kept for "a b" would pass for the servers "a".
    if (!newline || std::strncmp(text, "servers ", 8) != 0 ||
        static_cast<size_t>(newline - text - 8) != n || std::strncmp(text + 8, servers, n) != 0) {
        kisses.changed = *text != '\0';
        return;
    }
    for (const char *line = newline + 1; *line && kisses.count < MAX_KISSES;) {
        // The slot past the last entry is filled in place and counts only once the line proves
        // good and its address new; otherwise the next line overwrites it.
        Kiss &kiss = kisses.kiss[kisses.count];
        if (read_kiss(line, kiss) && !find(kisses, kiss.address))
            ++kisses.count;
        else
            kisses.changed = true;
        const char *end = std::strchr(line, '\n');
        line = end ? end + 1 : line + std::strlen(line);
    }
}

bool write_kisses(const Kisses &kisses, const char *servers, char *text, size_t size)
{
    size_t used = std::snprintf(text, size, "servers %s\n", servers);
    for (int i = 0; i < kisses.count && used < size; ++i) {
        const Kiss &kiss = kisses.kiss[i];
        // snprintf returns the length it needed, so USED reaches SIZE when text was cut off, and
        // the loop ends before SIZE - USED can wrap.
        used += std::snprintf(text + used, size - used, "%s %d %s %lld %lld\n",
                              sock::inet_ntoa({kiss.address}), kiss.server, kiss.code, kiss.at,
                              kiss.hold);
    }
    return used < size;
}

long long held(Kisses &kisses, uint32_t address, long long now)
{
    Kiss *kiss = find(kisses, address);
    if (!kiss)
        return 0;
    if (kiss->hold == FOR_GOOD)
        return FOR_GOOD;
    if (kiss->at > now) {
        kiss->at = now;
        kisses.changed = true;
    }
    // Come at 1000 with a hold of 1800, at 1600 it has 1200 s left; from 2800 on the answer is 0.
    return kiss->at + kiss->hold > now ? kiss->at + kiss->hold - now : 0;
}

void remember(Kisses &kisses, uint32_t address, int server, const char *code, long long now)
{
    Kiss *kiss = find(kisses, address);
    long long hold = FOR_GOOD;
    if (!std::strcmp(code, "RATE")) {
        // An entry outlasts its hold until forget or drop removes it, so a later RATE still counts
        // as a repeat: 1800 s, 3600 s, and so on up to 86400 s.
        bool again = kiss && kiss->hold != FOR_GOOD;
        hold = again ? kiss->hold * 2 : RATE_HOLD_S;
        hold = hold < RATE_HOLD_MAX_S ? hold : RATE_HOLD_MAX_S;
    }
    if (!kiss) {
        if (kisses.count == MAX_KISSES)
            drop(kisses, 0);  // the oldest kept goes first
        kiss = &kisses.kiss[kisses.count++];
    }
    *kiss = {address, server, {}, now, hold};
    std::snprintf(kiss->code, sizeof kiss->code, "%.4s", code);
    kisses.changed = true;
}

void forget(Kisses &kisses, uint32_t address)
{
    if (const Kiss *kiss = find(kisses, address))
        drop(kisses, static_cast<int>(kiss - kisses.kiss));
}

void forget_others(Kisses &kisses, int server, const uint32_t *addresses, int n)
{
    // Backwards, because drop moves the later entries down by one: going up would skip the entry
    // after each one dropped.
    for (int i = kisses.count - 1; i >= 0; --i) {
        bool still = false;
        for (int k = 0; k < n && !still; ++k)
            still = addresses[k] == kisses.kiss[i].address;
        if (kisses.kiss[i].server == server && !still)
            drop(kisses, i);
    }
}
