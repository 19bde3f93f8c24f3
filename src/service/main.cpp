// orlix-service: the steps of the packaged time service around the program.
//   check FILE         reads the settings file, and says what is wrong with it
//   run FILE PROGRAM   the same, then notes when the run began and becomes PROGRAM OPTIONS SERVER
//   synced             after a run that set the clock: tells the kernel, keeps the clock file
//   advance            early in the boot: a clock earlier than the clock file is set to it
//   save               at shutdown: the clock file takes the clock's time
// Exit status 0, 6 when the settings name no server (not configured), 2 for any other failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>
#include <vector>

#include "bound.h"
#include "settings.h"

namespace {

constexpr int NOT_CONFIGURED = 6;

int fail(const std::string &what)
{
    std::fprintf(stderr, "orlix-service: %s: %s\n", what.c_str(), std::strerror(errno));
    return 2;
}

long long boottime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string utc(time_t t)
{
    char text[40];
    tm parts{};
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&t, &parts));
    return text;
}

// The whole file, or false with errno set; a missing file reads as empty.
bool read_file(const char *path, std::string &text)
{
    FILE *f = std::fopen(path, "re");
    if (!f)
        return errno == ENOENT;
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
        text.append(block, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool write_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// The settings, or false once what is wrong with them is said.
bool settings_read(const char *path, Settings &settings)
{
    std::string text;
    if (!read_file(path, text)) {
        fail(path);
        return false;
    }
    std::string wrong = read_settings(path, text, settings);
    if (!wrong.empty())
        std::fprintf(stderr, "%s\n", wrong.c_str());
    return wrong.empty();
}

// The service's own files: the run's (RUNTIME_DIRECTORY) and the clock file (STATE_DIRECTORY).
std::string in_directory(const char *variable, const char *fallback, const char *name)
{
    const char *directory = std::getenv(variable);
    return std::string(directory ? directory : fallback) + "/" + name;
}
std::string started_file()
{
    return in_directory("RUNTIME_DIRECTORY", "/run/orlix", "started");
}
std::string clock_file()
{
    return in_directory("STATE_DIRECTORY", "/var/lib/orlix", "clock");
}

int run(const char *path, const char *program)
{
    Settings settings;
    if (!settings_read(path, settings))
        return NOT_CONFIGURED;
    if (!write_file(started_file().c_str(), std::to_string(boottime_ns()) + "\n"))
        return fail(started_file());
    std::vector<char *> args{const_cast<char *>(program)};
    for (auto &option : settings.options)
        args.push_back(option.data());
    args.push_back(settings.server.data());
    args.push_back(nullptr);
    execv(program, args.data());
    return fail(program);
}

// The clock file's modification time is the last time known to be right.
bool touch_clock_file()
{
    int fd = open(clock_file().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = futimens(fd, nullptr) == 0;
    return close(fd) == 0 && ok;
}

// The clock was just stepped, which marked it unsynchronised: the kernel learns that it is set
// and how well, and so keeps the hardware clock from it too.
int synced()
{
    std::string started;
    char *end = nullptr;
    errno = ENOENT;  // for a file that is missing, or empty
    if (!read_file(started_file().c_str(), started) || started.empty())
        return fail("when the run began, " + started_file());
    long long began = std::strtoll(started.c_str(), &end, 10);
    if (end == started.c_str() || *end != '\n') {
        std::fprintf(stderr, "orlix-service: %s: not a time\n", started_file().c_str());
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
    if (!touch_clock_file())
        status = fail(clock_file());
    return status;
}

int advance()
{
    struct stat st {};
    if (stat(clock_file().c_str(), &st) != 0)
        return errno == ENOENT ? 0 : fail(clock_file());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec > st.st_mtim.tv_sec ||
        (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec >= st.st_mtim.tv_nsec))
        return 0;
    if (clock_settime(CLOCK_REALTIME, &st.st_mtim) != 0)
        return fail("setting the clock");
    std::printf("orlix-service: the clock read %s, before the last time known: set to %s\n",
                utc(now.tv_sec).c_str(), utc(st.st_mtim.tv_sec).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string step = argc > 1 ? argv[1] : "";
    Settings settings;
    if (step == "check" && argc == 3)
        return settings_read(argv[2], settings) ? 0 : NOT_CONFIGURED;
    if (step == "run" && argc == 4)
        return run(argv[2], argv[3]);
    if (step == "synced" && argc == 2)
        return synced();
    if (step == "advance" && argc == 2)
        return advance();
    if (step == "save" && argc == 2)
        return touch_clock_file() ? 0 : fail(clock_file());
    std::fprintf(stderr,
                 "usage: orlix-service check FILE | run FILE PROGRAM | synced | advance | save\n");
    return 2;
}
