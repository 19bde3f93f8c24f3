// orlix-service: the steps of the packaged time service around the program.
//   check FILE         reads the settings file, and says what is wrong with it
//   run FILE PROGRAM   the same (from the copy that the unit hands over as its credential
//                      "settings", where there is one), then notes when the run began and
//                      becomes PROGRAM OPTIONS SERVER
//   synced             after a run that set the clock: tells the kernel, keeps the clock file
//                      (a clock file that cannot be kept is a warning: the clock was set)
//   advance            early in the boot: a clock earlier than the clock file is set to it
//   save               at shutdown: the clock file takes the clock's time
// Exit status 0, 6 when the settings name no server (not configured), 2 for any other failure (a
// settings file that cannot be read among them: it may be readable the next time).
// Like the program it uses nothing of the C++ library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include "bound.h"
#include "settings.h"

namespace {

constexpr int NOT_CONFIGURED = 6;

int fail(const char *what)
{
    std::fprintf(stderr, "orlix-service: %s: %s\n", what, std::strerror(errno));
    return 2;
}

long long boottime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The file, ended by a NUL in TEXT (SIZE bytes); its length, or -1 with errno set (EFBIG where it
// does not fit). A missing file reads as empty.
long read_file(const char *path, char *text, size_t size)
{
    *text = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    size_t length = 0;
    ssize_t n = 0;
    while (length < size - 1 && (n = read(fd, text + length, size - 1 - length)) > 0)
        length += n;
    char more;
    bool too_long = n >= 0 && length == size - 1 && read(fd, &more, 1) > 0;
    if (too_long)
        errno = EFBIG;
    bool ok = n >= 0 && !too_long;
    int error = errno;
    close(fd);
    text[length] = '\0';
    errno = error;
    return ok ? static_cast<long>(length) : -1;
}

bool write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t length = std::strlen(text);
    bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && ok;
}

// The settings of PATH, read from FROM: 0, or the exit status once what is wrong is said.
int settings_read(const char *path, const char *from, Settings &settings)
{
    static char text[65536];
    long length = read_file(from, text, sizeof text);
    if (length < 0)
        return fail(path);
    char said[512];
    if (read_settings(path, text, length, settings, said, sizeof said))
        return 0;
    std::fprintf(stderr, "%s\n", said);
    return NOT_CONFIGURED;
}

// The service's own files: the run's (RUNTIME_DIRECTORY) and the clock file (STATE_DIRECTORY).
const char *in_directory(char (&path)[4096], const char *variable, const char *fallback,
                         const char *name)
{
    const char *directory = std::getenv(variable);
    std::snprintf(path, sizeof path, "%s/%s", directory ? directory : fallback, name);
    return path;
}
const char *started_file()
{
    static char path[4096];
    return in_directory(path, "RUNTIME_DIRECTORY", "/run/orlix", "started");
}
const char *clock_file()
{
    static char path[4096];
    return in_directory(path, "STATE_DIRECTORY", "/var/lib/orlix", "clock");
}
// What the unit hands a run (LoadCredential=settings:FILE): the file as root reads it, which may
// be readable by root alone; elsewhere the file itself.
const char *settings_source(const char *path)
{
    static char copy[4096];
    const char *directory = std::getenv("CREDENTIALS_DIRECTORY");
    return directory && *directory ? in_directory(copy, "CREDENTIALS_DIRECTORY", "", "settings")
                                   : path;
}

// With the settings read: notes when the run began, and becomes PROGRAM OPTIONS... SERVER.
int run(const char *program, Settings &settings)
{
    char began[32];
    std::snprintf(began, sizeof began, "%lld\n", boottime_ns());
    if (!write_file(started_file(), began))
        return fail(started_file());
    char *args[MAX_OPTIONS + 3] = {const_cast<char *>(program)};
    for (int i = 0; i < settings.option_count; ++i)
        args[i + 1] = settings.options[i];
    args[settings.option_count + 1] = settings.server;
    execv(program, args);
    return fail(program);
}

// The clock file's modification time is the last time known to be right.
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
int synced()
{
    char started[32];
    char *end = started;
    long length = read_file(started_file(), started, sizeof started);
    long long began = length > 0 ? std::strtoll(started, &end, 10) : 0;
    if (length <= 0 || end == started || *end != '\n') {
        std::fprintf(stderr, "orlix-service: %s: no time the run began\n", started_file());
        return 2;
    }
    long long bound = error_bound_us(boottime_ns() - began);
    int status = 0;
    if (bound < KERNEL_LIMIT_US) {
        timex tx{};  // read first: the status bits other than STA_UNSYNC are kept
        bool told = adjtimex(&tx) >= 0;
        if (told) {
            tx.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
            tx.status &= ~STA_UNSYNC;
            tx.maxerror = tx.esterror = bound;
            told = adjtimex(&tx) >= 0;
        }
        if (!told)
            status = fail("telling the kernel that the clock is set");
        else
            std::printf("orlix-service: the kernel knows the clock is set, within %lld.%06lld s\n",
                        bound / SECOND_US, bound % SECOND_US);
    } else {
        std::printf("orlix-service: the run took too long for the kernel to count the clock as"
                    " synchronised (within %lld s)\n",
                    bound / SECOND_US);
    }
    // The run set the clock all the same: a failure here would have it retried, a step each time.
    if (!touch_clock_file())
        std::fprintf(stderr, "orlix-service: warning: the clock file %s is not kept: %s\n",
                     clock_file(), std::strerror(errno));
    return status;
}

const char *utc(time_t t, char *text, size_t size)
{
    tm parts{};
    if (!gmtime_r(&t, &parts) || !strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &parts))
        std::snprintf(text, size, "%lld s", static_cast<long long>(t));
    return text;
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

}  // namespace

int main(int argc, char **argv)
{
    const char *step = argc > 1 ? argv[1] : "";
    bool check = std::strcmp(step, "check") == 0 && argc == 3;
    if (check || (std::strcmp(step, "run") == 0 && argc == 4)) {
        Settings settings;
        int status = settings_read(argv[2], check ? argv[2] : settings_source(argv[2]), settings);
        if (status != 0)
            return status;
        return check ? 0 : run(argv[3], settings);
    }
    if (std::strcmp(step, "synced") == 0 && argc == 2)
        return synced();
    if (std::strcmp(step, "advance") == 0 && argc == 2)
        return advance();
    if (std::strcmp(step, "save") == 0 && argc == 2)
        return touch_clock_file() ? 0 : fail(clock_file());
    std::fprintf(stderr,
                 "usage: orlix-service check FILE | run FILE PROGRAM | synced | advance | save\n");
    return 2;
}
