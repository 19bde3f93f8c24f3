// The service's files and lines, as its steps share them.
#pragma once

#include <cstddef>

constexpr int NOT_CONFIGURED = 6;  // the settings name no server the service may ask: not retried

// Says "orlix-service: WHAT: the error number's text" and returns 2, the status of a failure.
int fail(const char *what);
// The file, ended by a NUL in TEXT (SIZE bytes); its length, or -1 with errno set (EFBIG where it
// does not fit). A missing file reads as empty.
long read_file(const char *path, char *text, size_t size);
// Replaces the file with TEXT, whole or not at all (a new file renamed over it).
bool replace_file(const char *path, const char *text);
// DIRECTORY/NAME, the directory from VARIABLE (as systemd sets it for the unit), else FALLBACK.
const char *in_directory(char (&path)[4096], const char *variable, const char *fallback,
                         const char *name);
// Nanoseconds since the boot, suspended time included.
long long boottime_ns();
