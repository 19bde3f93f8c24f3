// The runtime's time text, error texts and time-zone set-up: the C library's, with no system calls
// of their own beyond what tzset() reads. Shared by the real platform and the test fakes.
#include <cstring>
#include <ctime>

#include "rt.h"

namespace rt {

int32_t timezone;
int16_t daylight;

// localtime_r, unlike the localtime inside ::ctime, does not look at the zone files again: the zone
// was read once by tzset() at the start.
char *ctime(const time_t *t)
{
    static char text[26];  // "Sun Jan  1 00:00:00 2040\n" and the terminator
    ::time_t v = *t;
    tm broken{};
    if (localtime_r(&v, &broken) == nullptr)
        return nullptr;
    return asctime_r(&broken, text);
}

const char *strerror(int err)
{
    return ::strerror(err);
}

void tzset()
{
    ::tzset();
    timezone = static_cast<int32_t>(::timezone);
    daylight = static_cast<int16_t>(::daylight);
}

}  // namespace rt
