// C library error numbers in the socket library's numbering. Below 35 the numbers are the ones
// every Unix shares; 35-65 are the BSD socket numbers. A host number with no counterpart must not
// land in 35-69, where it would name another error, so those move up by 100 (out of the table and
// clear of every Linux number, which ends below 135).
#include <cerrno>

#include "glue.h"

namespace sock {

// In the library's order, but for the last entry, the one that moves down: Linux numbers EDEADLK
// 35, which would read "Operation would block"; BSD numbers it 11.
static const struct {
    int host;
    int16_t lib;
} renumbered[] = {
    {EAGAIN, 35},          {EINPROGRESS, 36},     {EALREADY, 37},      {ENOTSOCK, 38},
    {EDESTADDRREQ, 39},    {EMSGSIZE, 40},        {EPROTOTYPE, 41},    {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},    {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},      {EADDRNOTAVAIL, 49}, {ENETDOWN, 50},
    {ENETUNREACH, 51},     {ENETRESET, 52},       {ECONNABORTED, 53},  {ECONNRESET, 54},
    {ENOBUFS, 55},         {EISCONN, 56},         {ENOTCONN, 57},      {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},       {ECONNREFUSED, 61},  {ELOOP, 62},
    {ENAMETOOLONG, 63},    {EHOSTDOWN, 64},       {EHOSTUNREACH, 65},  {EDEADLK, 11},
};

int16_t from_host_errno(int err)
{
    for (const auto &r : renumbered)
        if (r.host == err)
            return r.lib;
    if (err >= 35 && err <= 69)
        return static_cast<int16_t>(err + 100);
    return static_cast<int16_t>(err);
}

}  // namespace sock
