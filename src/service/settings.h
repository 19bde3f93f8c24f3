// The service's settings file, /etc/default/orlix, read one way for the install message and for
// every run of the unit: lines of NAME=VALUE and comments, blanks around a value dropped, a value
// quoted whole or not at all. Nothing in it is run or expanded: a value with what a shell would
// expand, escape or take for a comment, or with quotes that are not one pair around it, is refused.
#pragma once

#include <string>
#include <vector>

struct Settings {
    std::string server;                // ORLIX_SERVER: the one word the program is given last
    std::vector<std::string> options;  // ORLIX_OPTIONS, split at blanks
};

// Reads TEXT, the contents of the file named PATH, into SETTINGS. Returns "" when it names one
// server, or the line to print, naming PATH, when it does not.
std::string read_settings(const std::string &path, const std::string &text, Settings &settings);
