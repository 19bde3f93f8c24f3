// The kernel told, and the clock file kept: see kernel.h.
#include "kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include "bound.h"
#include "io.h"

namespace {

const char *clock_file()
{
    static char path[4096];
    return in_directory(path, "STATE_DIRECTORY", "/var/lib/orlix", "clock");
}

bool touch_clock_file()
{
    int fd = open(clock_file(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = futimens(fd, nullptr) == 0;
    return close(fd) == 0 && ok;
}

// The clock was just stepped, which marked it unsynchronised: the kernel learns that it is set
// and how well, and so keeps the hardware clock from it too.
void tell_kernel(long long bound)
{
    timex tx{};  // read first: the status bits other than STA_UNSYNC are kept
    bool told = adjtimex(&tx) >= 0;
    if (told) {
        tx.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
        tx.status &= ~STA_UNSYNC;
        tx.maxerror = tx.esterror = bound;
        told = adjtimex(&tx) >= 0;
    }
    if (!told)
        fail("telling the kernel that the clock is set");
    else
        std::printf("orlix-service: the kernel knows the clock is set, within %lld.%06lld s\n",
                    bound / SECOND_US, bound % SECOND_US);
}

const char *utc(time_t t, char *text, size_t size)
{
    tm parts{};
    if (!gmtime_r(&t, &parts) || !strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &parts))
        std::snprintf(text, size, "%lld s", static_cast<long long>(t));
    return text;
}

}  // namespace

void synced(long long began_ns, bool off_utc)
{
    long long bound = error_bound_us(boottime_ns() - began_ns);
    if (off_utc)
        std::printf("orlix-service: the options set the clock off UTC (/O or /S): the kernel is"
                    " not told that it is synchronised\n");
    else if (bound < KERNEL_LIMIT_US)
        tell_kernel(bound);
    else
        std::printf("orlix-service: the run took too long for the kernel to count the clock as"
                    " synchronised (within %lld s)\n",
                    bound / SECOND_US);
    // The run set the clock all the same: a failure here would have it retried, a step each time.
    if (!touch_clock_file())
        std::fprintf(stderr, "orlix-service: warning: the clock file %s is not kept: %s\n",
                     clock_file(), std::strerror(errno));
}

int advance()
{
    struct stat st {};
    if (stat(clock_file(), &st) != 0)
        return errno == ENOENT ? 0 : fail(clock_file());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec > st.st_mtim.tv_sec ||
        (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec >= st.st_mtim.tv_nsec))
        return 0;
    if (clock_settime(CLOCK_REALTIME, &st.st_mtim) != 0)
        return fail("setting the clock");
    char was[40], to[40];
    std::printf("orlix-service: the clock read %s, before the last time known: set to %s\n",
                utc(now.tv_sec, was, sizeof was), utc(st.st_mtim.tv_sec, to, sizeof to));
    return 0;
}

int save()
{
    return touch_clock_file() ? 0 : fail(clock_file());
}

namespace {

// Whether /etc/adjtime says the hardware clock keeps local time (its third line LOCAL): then the
// kernel, told so at boot, is the one to keep it.
bool hardware_clock_local()
{
    char text[512];
    if (read_file("/etc/adjtime", text, sizeof text) <= 0)
        return false;
    const char *third = std::strchr(text, '\n');
    third = third ? std::strchr(third + 1, '\n') : nullptr;
    return third && !std::strncmp(third + 1, "LOCAL", 5);
}

}  // namespace

// The kernel copies a synchronised clock to the hardware clock every 11 minutes, but by a timer
// on the clock itself: a step back pushes its next copy out by the step, and a machine rebooted
// before then starts in the future. So the copy is made here, at once, after every set.
int set_hardware_clock()
{
    timex tx{};
    if (adjtimex(&tx) < 0 || (tx.status & STA_UNSYNC)) {
        std::printf("orlix-service: the clock is not counted as synchronised: the hardware clock"
                    " is left as it is\n");
        return 0;
    }
    if (hardware_clock_local()) {
        std::printf("orlix-service: the hardware clock keeps local time (/etc/adjtime): the"
                    " kernel keeps it\n");
        return 0;
    }
    int fd = open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("/dev/rtc0");
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t nearest = now.tv_sec + (now.tv_nsec >= 500000000);
    tm parts{};
    gmtime_r(&nearest, &parts);
    rtc_time rtc{parts.tm_sec,  parts.tm_min,  parts.tm_hour,
                 parts.tm_mday, parts.tm_mon,  parts.tm_year,
                 parts.tm_wday, parts.tm_yday, 0};
    bool ok = ioctl(fd, RTC_SET_TIME, &rtc) == 0;
    int error = errno;
    close(fd);
    errno = error;
    if (!ok)
        return fail("setting the hardware clock");
    char to[40];
    std::printf("orlix-service: the hardware clock set to %s\n", utc(nearest, to, sizeof to));
    return 0;
}
