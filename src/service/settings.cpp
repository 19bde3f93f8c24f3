// The settings file's reading: see settings.h.
#include "settings.h"

#include <cstdio>
#include <cstring>

namespace {

struct Span {  // a part of the text
    const char *begin, *end;
};

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

Span trimmed(Span s, bool cr)
{
    auto drop = [cr](char c) { return blank(c) || (cr && c == '\r'); };
    while (s.begin < s.end && drop(*s.begin))
        ++s.begin;
    while (s.end > s.begin && drop(s.end[-1]))
        --s.end;
    return s;
}

const char *find(Span s, char c)
{
    const char *at = static_cast<const char *>(std::memchr(s.begin, c, s.end - s.begin));
    return at ? at : s.end;
}

bool has_any(Span s, const char *chars)
{
    for (const char *c = chars; *c; ++c)
        if (find(s, *c) != s.end)
            return true;
    return false;
}

bool is_name(Span s)
{
    if (s.begin == s.end || (*s.begin >= '0' && *s.begin <= '9'))
        return false;
    for (const char *c = s.begin; c < s.end; ++c)
        if (!(*c == '_' || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
              (*c >= '0' && *c <= '9')))
            return false;
    return true;
}

bool is(Span s, const char *name)
{
    size_t n = std::strlen(name);
    return static_cast<size_t>(s.end - s.begin) == n && std::memcmp(s.begin, name, n) == 0;
}

// A # after a blank: a shell's comment. RAW starts right after the =, so a value that begins
// with one after a blank (NAME= #x: empty, to a shell) counts too.
bool comment_inside(Span s)
{
    for (const char *c = s.begin + 1; c < s.end; ++c)
        if (*c == '#' && blank(c[-1]))
            return true;
    return false;
}

// Narrows RAW, what follows the = of one assignment, to its value and returns nullptr, or returns
// what keeps it from being read one way: a shell and systemd agree on a value without escapes and
// expansions, quoted whole or not at all.
const char *value_of(Span &raw)
{
    const char *quotes = "a quoted value must be quoted whole, with one pair of quotes";
    if (has_any(raw, "\\$`"))
        return "\\, $ and ` are not read in this file";
    Span value = trimmed(raw, false);
    if (value.begin < value.end && (*value.begin == '"' || *value.begin == '\'')) {
        Span inside{value.begin + 1, value.end - 1};
        if (value.end - value.begin < 2 || value.end[-1] != *value.begin ||
            find(inside, *value.begin) != inside.end)
            return quotes;
        raw = inside;
        return nullptr;
    }
    if (has_any(value, "\"'"))
        return quotes;
    if (comment_inside(raw))
        return "a comment must be a line of its own";
    raw = value;
    return nullptr;
}

// Splits TEXT in place at blanks into at most MAX WORDS; the number of words, or -1 for more.
int split(char *text, char **words, int max)
{
    int n = 0;
    for (char *at = text; *at;) {
        if (blank(*at)) {
            *at++ = '\0';
            continue;
        }
        if (n == max)
            return -1;
        words[n++] = at;
        while (*at && !blank(*at))
            ++at;
    }
    return n;
}

bool copy(Span s, char *to, size_t size)
{
    size_t n = s.end - s.begin;
    if (n >= size)
        return false;
    std::memcpy(to, s.begin, n);
    to[n] = '\0';
    return true;
}

}  // namespace

bool read_settings(const char *path, const char *text, size_t length, Settings &settings,
                   char *said, size_t size)
{
    Span server{text, text}, options{text, text};
    int number = 0;
    for (Span rest{text, text + length}; rest.begin < rest.end;) {
        Span line{rest.begin, find(rest, '\n')};
        rest.begin = line.end + (line.end < rest.end);
        ++number;
        line = trimmed(line, true);
        if (line.begin == line.end || *line.begin == '#' || *line.begin == ';')
            continue;
        const char *equals = find(line, '=');
        Span name = trimmed({line.begin, equals}, false), value{equals + 1, line.end};
        const char *why = equals == line.end || !is_name(name) ? "not NAME=VALUE, nor a comment"
                                                               : value_of(value);
        if (why) {
            std::snprintf(said, size, "orlix: %s, line %d: %s", path, number, why);
            return false;
        }
        if (is(name, "ORLIX_SERVER"))
            server = value;
        else if (is(name, "ORLIX_OPTIONS"))
            options = value;
    }
    char word[sizeof settings.options_text];
    char *words[2];
    int n = copy(server, word, sizeof word) ? split(word, words, 1) : -1;
    if (n == 0) {
        std::snprintf(said, size, "orlix: no time server named: set ORLIX_SERVER in %s", path);
        return false;
    }
    if (n < 0 || !copy({words[0], words[0] + std::strlen(words[0])}, settings.server,
                       sizeof settings.server)) {
        std::snprintf(said, size,
                      "orlix: ORLIX_SERVER in %s must be one word, the server's address: \"%.*s\"",
                      path, static_cast<int>(server.end - server.begin), server.begin);
        return false;
    }
    settings.option_count = copy(options, settings.options_text, sizeof settings.options_text)
                                ? split(settings.options_text, settings.options, MAX_OPTIONS)
                                : -1;
    if (settings.option_count < 0) {
        std::snprintf(said, size,
                      "orlix: ORLIX_OPTIONS in %s: more than %d options, or longer than %zu"
                      " characters",
                      path, MAX_OPTIONS, sizeof settings.options_text - 1);
        return false;
    }
    return true;
}
