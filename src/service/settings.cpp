// The settings file's reading: see settings.h.
#include "settings.h"

#include <algorithm>

namespace {

const char *const BLANKS = " \t";

std::string trimmed(const std::string &s, const char *blanks)
{
    auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    for (auto at = s.find_first_not_of(BLANKS); at != std::string::npos;
         at = s.find_first_not_of(BLANKS, at)) {
        auto end = s.find_first_of(BLANKS, at);
        out.push_back(s.substr(at, end - at));
        at = end;
    }
    return out;
}

bool is_name(const std::string &s)
{
    if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (char c : s)
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9')))
            return false;
    return true;
}

// The value of one assignment, or "" with WHY set to what keeps it from being read one way.
// A shell and systemd agree on a value without escapes and expansions, quoted whole or not at all.
std::string value_of(const std::string &raw, std::string &why)
{
    if (raw.find_first_of("\\$`") != std::string::npos) {
        why = "\\, $ and ` are not read in this file";
        return "";
    }
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
        if (raw.size() < 2 || raw.back() != raw[0] || raw.find(raw[0], 1) != raw.size() - 1) {
            why = "a quoted value must be quoted whole, with one pair of quotes";
            return "";
        }
        return raw.substr(1, raw.size() - 2);
    }
    if (raw.find_first_of("\"'") != std::string::npos) {
        why = "a quoted value must be quoted whole, with one pair of quotes";
        return "";
    }
    if (raw.find(" #") != std::string::npos || raw.find("\t#") != std::string::npos) {
        why = "a comment must be a line of its own";
        return "";
    }
    return raw;
}

}  // namespace

std::string read_settings(const std::string &path, const std::string &text, Settings &settings)
{
    std::string server, options;
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        auto end = std::min(text.find('\n', at), text.size());
        std::string line = trimmed(text.substr(at, end - at), " \t\r");
        at = end + 1;
        ++number;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        auto where = "orlix: " + path + ", line " + std::to_string(number) + ": ";
        auto equals = line.find('=');
        std::string name = trimmed(line.substr(0, equals), BLANKS);
        if (equals == std::string::npos || !is_name(name))
            return where + "not NAME=VALUE, nor a comment";
        std::string why;
        std::string value = value_of(trimmed(line.substr(equals + 1), BLANKS), why);
        if (!why.empty())
            return where + why;
        if (name == "ORLIX_SERVER")
            server = value;
        else if (name == "ORLIX_OPTIONS")
            options = value;
    }
    auto server_words = words(server);
    if (server_words.empty())
        return "orlix: no time server named: set ORLIX_SERVER in " + path;
    if (server_words.size() > 1)
        return "orlix: ORLIX_SERVER in " + path + " must be one word, the server's address: \"" +
               server + "\"";
    settings.server = server_words[0];
    settings.options = words(options);
    return "";
}
