// Texts for the socket library's error numbers: 35-65 are the BSD socket errors, 66-69 the
// library's own. Any other number is shown by its three lowest digits.
#include "nov_err.h"

// Turns an error number into text in one of three ways: zero has a fixed text, a number in the
// table's range selects a row, and the rest have digits written into a shared buffer. The returned
// pointer is to static storage, so the caller frees nothing, but a text from the buffer changes at
// the next call that uses it.
static const char *const nerrors[] = {
    "Operation would block",                            // 35
    "Operation now in progress",                        // 36
    "Operation already in progress",                    // 37
    "Socket operation on non-socket",                   // 38
    "Destination address required",                     // 39
    "Message too long",                                 // 40
    "Protocol wrong type for socket",                   // 41
    "Protocol not available",                           // 42
    "Protocol not supported",                           // 43
    "Socket type not supported",                        // 44
    "Operation not supported on socket",                // 45
    "Protocol family not supported",                    // 46
    "Address family not supported by protocol family",  // 47
    "Address already in use",                           // 48
    "Can't assign requested address",                   // 49
    "Network is down",                                  // 50
    "Network is unreachable",                           // 51
    "Network dropped connection on reset",              // 52
    "Software caused connection abort",                 // 53
    "Connection reset by peer",                         // 54
    "No buffer space available",                        // 55
    "Socket is already connected",                      // 56
    "Socket is not connected",                          // 57
    "Can't send after socket shutdown",                 // 58
    "Too many references: can't splice",                // 59
    "Connection timed out",                             // 60
    "Connection refused",                               // 61
    "Too many levels of symbolic links",                // 62
    "File name too long",                               // 63
    "Host is down",                                     // 64
    "No route to host",                                 // 65
    "Protocol stack not installed",                     // 66
    "Asynchronous operation cannot be performed",       // 67
    "Synchronous operation cannot be performed",        // 68
    "no RCB available",                                 // 69
};
// Rows for 35 to 69 inclusive, 69 - 35 + 1 = 35; a row added or dropped without changing the range
// test stops the build.
static_assert(sizeof(nerrors) / sizeof(nerrors[0]) == 35);

static char buffer[] = "000 Unknown Error";  // reused for every number outside the table
// 17 characters and the terminator; only the first three are ever rewritten.
static_assert(sizeof(buffer) == 18);

const char *nov_err(int16_t err)
{
    // Tested first, since zero would otherwise come out as "000 Unknown Error".
    if (err == 0)
        return "No error";
    // Row 0 holds 35, so 48 picks row 13, "Address already in use".
    if (err >= 35 && err <= 69)
        return nerrors[err - 35];
    // Always three passes, so leading zeros overwrite an earlier call's digits: 7 gives "007", and
    // 1234 gives "234".
    for (int i = 2; i >= 0; i--) {  // units digit last character; truncating division
        buffer[i] = static_cast<char>(err % 10 + '0');
        err = static_cast<int16_t>(err / 10);
    }
    return buffer;
}
