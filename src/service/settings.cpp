// The settings file's reading: see settings.h.
#include "settings.h"

#include <cstdio>
#include <cstring>

#include "sock.h"

namespace {

// Reads NAME=VALUE lines from a text buffer and fills fixed buffers with one server word and a
// list of option words. Parts of the text are passed as half-open spans that own nothing, so the
// text must outlive the reading. read_settings cuts off a line, trims it, checks its name and has
// value_of narrow its value; after the last line the two kept values are copied, ended by a NUL
// and split into words in place.
struct Span {  // a part of the text
    const char *begin, *end;
};

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

Span trimmed(Span s, bool cr)
{
    // A carriage return is dropped from a whole line, where a CRLF ending leaves it; name and
    // value are trimmed of blanks alone.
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
    // The end stands for "not found", so a last line without a newline runs to the end of the
    // text.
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
    // Starts at the second character, as a # counts after a blank: a#b passes, a #b does not.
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

// What keeps LINE (NUMBER) from being read at all, written into WHY; or nullptr.
const char *stray_byte(Span line, int number, char *why, size_t size)
{
    static const char mark[] = "\xEF\xBB\xBF";
    if (number == 1 && line.end - line.begin >= 3 && std::memcmp(line.begin, mark, 3) == 0)
        return "a byte-order mark is not read in this file: save it without one";
    for (const char *c = line.begin; c < line.end; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        bool line_end = byte == '\r' && c + 1 == line.end;
        if (byte == 0)
            return "a NUL byte is not read in this file";
        if ((byte < 0x20 && byte != '\t' && !line_end) || byte == 0x7F) {
            std::snprintf(why, size, "a control byte (0x%02X) is not read in this file", byte);
            return why;
        }
    }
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
        // The blank after this word becomes a NUL on the next turn; the last word ends at the
        // text's own NUL.
        words[n++] = at;
        while (*at && !blank(*at))
            ++at;
    }
    return n;
}

bool copy(Span s, char *to, size_t size)
{
    size_t n = s.end - s.begin;
    // An equal length is already too long, as the NUL needs a byte: 64 bytes hold 63 characters.
    if (n >= size)
        return false;
    std::memcpy(to, s.begin, n);
    to[n] = '\0';
    return true;
}

// A host name's label: letters, digits, hyphens (not at its ends) and underscores, as resolvers
// take them, 63 characters at most.
bool is_label(Span s)
{
    if (s.begin == s.end || s.end - s.begin > 63 || *s.begin == '-' || s.end[-1] == '-')
        return false;
    for (const char *c = s.begin; c < s.end; ++c)
        if (!(*c == '-' || *c == '_' || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
              (*c >= '0' && *c <= '9')))
            return false;
    return true;
}

// What is wrong with WORD as a server, or nullptr. A word whose last label begins with a digit
// is an address (no top-level domain does), and must be one as the program reads it.
const char *server_fault(const char *word)
{
    const char *neither = "is neither a host name nor an IPv4 address";
    size_t n = std::strlen(word);
    if (n > MAX_NAME)
        return "is longer than 253 characters";
    Span name{word, word + n - (word[n - 1] == '.')};  // a fully qualified name's final dot
    const char *last = name.end;
    while (last > name.begin && last[-1] != '.')
        --last;
    if (last < name.end && *last >= '0' && *last <= '9')
        return is_address(word) ? nullptr : neither;
    for (Span rest = name;; rest.begin = find(rest, '.') + 1) {
        Span label{rest.begin, find(rest, '.')};
        if (!is_label(label))
            return neither;
        if (label.end == name.end)
            return nullptr;
    }
}

struct Assignment {  // the last of one name
    Span value;
    int line;
};

// Reads the file's lines into SERVER and OPTIONS; nullptr, or what is wrong with line NUMBER.
const char *read_lines(Span rest, Assignment &server, Assignment &options, int &number, char *why,
                       size_t size)
{
    for (number = 1; rest.begin < rest.end; ++number) {
        Span line{rest.begin, find(rest, '\n')};
        rest.begin = line.end + (line.end < rest.end);
        if (const char *stray = stray_byte(line, number, why, size))
            return stray;
        line = trimmed(line, true);
        if (line.begin == line.end || *line.begin == '#' || *line.begin == ';')
            continue;
        const char *equals = find(line, '=');
        Span name = trimmed({line.begin, equals}, false), value{equals + 1, line.end};
        if (equals == line.end || !is_name(name))
            return "not NAME=VALUE, nor a comment";
        if (const char *fault = value_of(value))
            return fault;
        if (is(name, "ORLIX_SERVER"))
            server = {value, number};
        else if (is(name, "ORLIX_OPTIONS"))
            options = {value, number};
    }
    return nullptr;
}

// Splits VALUE into at most MAX words kept in TEXT (SIZE bytes); their number, or -1.
int words_of(Span value, char *text, size_t size, char **words, int max)
{
    return copy(value, text, size) ? split(text, words, max) : -1;
}

}  // namespace

bool is_address(const char *word)
{
    uint32_t address = sock::inet_addr(word);
    return address != 0 && address != 0xFFFFFFFFu;  // the two the program refuses
}

bool read_settings(const char *path, const char *text, size_t length, Settings &settings,
                   char *said, size_t size)
{
    Assignment server{{text, text}, 0}, options{{text, text}, 0};
    char why[64];
    int number = 0;
    if (const char *fault =
            read_lines({text, text + length}, server, options, number, why, sizeof why)) {
        std::snprintf(said, size, "orlix: %s, line %d: %s", path, number, fault);
        return false;
    }
    settings.options_line = options.line;
    settings.server_count = words_of(server.value, settings.servers_text,
                                     sizeof settings.servers_text, settings.servers, MAX_SERVERS);
    if (settings.server_count == 0) {
        std::snprintf(said, size, "orlix: no time server named: set ORLIX_SERVER in %s", path);
        return false;
    }
    if (settings.server_count < 0) {
        std::snprintf(said, size,
                      "orlix: %s, line %d: ORLIX_SERVER: more than %d servers, or longer than %zu"
                      " characters",
                      path, server.line, MAX_SERVERS, sizeof settings.servers_text - 1);
        return false;
    }
    for (int i = 0; i < settings.server_count; ++i)
        if (const char *fault = server_fault(settings.servers[i])) {
            const char *word = settings.servers[i];
            std::snprintf(said, size, "orlix: %s, line %d: ORLIX_SERVER: \"%.40s%s\" %s", path,
                          server.line, word, std::strlen(word) > 40 ? "..." : "", fault);
            return false;
        }
    settings.option_count = words_of(options.value, settings.options_text,
                                     sizeof settings.options_text, settings.options, MAX_OPTIONS);
    if (settings.option_count < 0) {
        std::snprintf(said, size,
                      "orlix: %s, line %d: ORLIX_OPTIONS: more than %d options, or longer than %zu"
                      " characters",
                      path, options.line, MAX_OPTIONS, sizeof settings.options_text - 1);
        return false;
    }
    return true;
}
