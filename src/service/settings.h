// The service's settings file, /etc/default/orlix, read one way for the install message and for
// every run of the unit: lines of NAME=VALUE and comments, blanks around a value dropped, a value
// quoted whole or not at all. Nothing in it is run or expanded: a value with what a shell would
// expand, escape or take for a comment, or with quotes that are not one pair around it, is refused;
// so is a control byte, a NUL or a byte-order mark anywhere in the file.
// Plain buffers, as the program: the tool needs nothing of the C++ library.
#pragma once

#include <cstddef>

constexpr int MAX_OPTIONS = 16;
constexpr int MAX_SERVERS = 8;
constexpr size_t MAX_NAME = 253;  // the longest host name (RFC 1035), and so the longest word

struct Settings {
    char servers_text[256];      // ORLIX_SERVER, its words ended by NULs
    char *servers[MAX_SERVERS];  // those words: host names and IPv4 addresses, the first preferred
    int server_count;
    char options_text[256];      // ORLIX_OPTIONS, its words ended by NULs
    char *options[MAX_OPTIONS];  // those words, given to the program before each address
    int option_count;
    int options_line;  // where ORLIX_OPTIONS was set, for what the program says of them later
};

// Reads TEXT (LENGTH bytes), the contents of the file named PATH, into SETTINGS. Returns true when
// it names at least one server, each a host name or an IPv4 address as the program reads one;
// otherwise false, with the line to print, naming PATH, in SAID (SIZE bytes).
bool read_settings(const char *path, const char *text, size_t length, Settings &settings,
                   char *said, size_t size);

// Whether WORD is an IPv4 address as the program reads one (and not one it refuses).
bool is_address(const char *word);
