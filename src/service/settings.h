// The service's settings file, /etc/default/orlix, read one way for the install message and for
// every run of the unit: lines of NAME=VALUE and comments, blanks around a value dropped, a value
// quoted whole or not at all. Nothing in it is run or expanded: a value with what a shell would
// expand, escape or take for a comment, or with quotes that are not one pair around it, is refused.
// Plain buffers, as the program: the tool needs nothing of the C++ library.
#pragma once

#include <cstddef>

constexpr int MAX_OPTIONS = 16;

struct Settings {
    char server[64];             // ORLIX_SERVER: the one word the program is given last
    char options_text[256];      // ORLIX_OPTIONS, its words ended by NULs
    char *options[MAX_OPTIONS];  // those words
    int option_count;
};

// Reads TEXT (LENGTH bytes), the contents of the file named PATH, into SETTINGS. Returns true when
// it names one server; otherwise false, with the line to print, naming PATH, in SAID (SIZE bytes).
bool read_settings(const char *path, const char *text, size_t length, Settings &settings,
                   char *said, size_t size);
