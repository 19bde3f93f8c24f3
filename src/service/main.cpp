// orlix-service: the packaged time service around the program.
//   check FILE [PROGRAM]  reads the settings file, and says what is wrong with it (the options
//                         as PROGRAM reads them, where it is given)
//   run FILE PROGRAM      the same (from the copy that the unit hands over as its credential
//                         "settings", where there is one); then asks the servers named, in their
//                         order, until one sets the clock: each name resolved, its addresses in
//                         random order, each address given to PROGRAM in a run of its own. What
//                         each server said of being asked (a kiss code) is kept across runs.
//                         Tells systemd it is ready once every address has been asked once, and
//                         goes on asking, at growing intervals, until the clock is set.
//   advance               early in the boot: a clock earlier than the clock file is set to it
//   save                  at shutdown: the clock file takes the clock's time
//   hardware-clock        after a set: the hardware clock takes the clock's time
// Exit status 0, 6 when the settings name no server it may ask (not configured: not retried), 2
// for any other failure (a settings file that cannot be read among them: it may be readable the
// next time). Like the program it uses nothing of the C++ library.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "child.h"
#include "io.h"
#include "kernel.h"
#include "kiss.h"
#include "plan.h"
#include "resolve.h"
#include "settings.h"
#include "sock.h"

namespace {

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

struct Reading {      // the program's reading of the options, from its lines
    char last[1024];  // its last line
    bool off_utc;     // the last hours or seconds offset it echoed is not 0
};

void read_echo(const char *line, void *context)
{
    auto &reading = *static_cast<Reading *>(context);
    static const char *const echoes[] = {"hours offset=", "seconds offset="};
    for (const char *echo : echoes)
        if (!std::strncmp(line, echo, std::strlen(echo)))
            reading.off_utc = std::strtol(line + std::strlen(echo), nullptr, 10) != 0;
    std::snprintf(reading.last, sizeof reading.last, "%.*s",
                  static_cast<int>(std::strcspn(line, "\r\n")), line);
}

// The options as PROGRAM reads them, with an address it refuses before it would send anything
// (so it ends after reading them): 0, or the exit status once what it refused is said.
int options_read(const char *path, const char *program, const Settings &settings, bool &off_utc)
{
    const char *probe = "0.0.0.0";
    Reading reading{};
    int status = run_program(program, settings, probe, true, read_echo, &reading);
    off_utc = reading.off_utc;
    char expected[64];
    std::snprintf(expected, sizeof expected, "Error: Invalid host name: %s.", probe);
    if (status == 2 && !std::strcmp(reading.last, expected))
        return 0;
    if (status < 0 || status == 127)
        return 2;
    std::fprintf(stderr, "orlix: %s, line %d: ORLIX_OPTIONS: the program refuses them: %s\n", path,
                 settings.options_line, reading.last);
    return NOT_CONFIGURED;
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

// Tells systemd STATE (sd_notify's protocol), where it listens.
void notify(const char *state)
{
    const char *path = std::getenv("NOTIFY_SOCKET");
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    size_t n = path ? std::strlen(path) : 0;
    if (n == 0 || n >= sizeof to.sun_path || (*path != '/' && *path != '@'))
        return;
    std::memcpy(to.sun_path, path, n);
    to.sun_path[0] = *path == '@' ? '\0' : '/';  // an abstract socket's name
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
    close(fd);
}

struct Service {       // what every run of the service goes by
    const char *path;  // the settings file, as named
    const char *program;
    Settings settings;
    bool off_utc;       // the options set the clock off UTC
    char servers[256];  // the words named, for the kiss memory
    char kiss_file[4096];
    Kisses kisses;
};

void read_kiss_memory(Service &service)
{
    static char text[8192];
    if (read_file(service.kiss_file, text, sizeof text) < 0)
        *text = '\0';  // what cannot be read is started again
    read_kisses(service.kisses, text, service.servers);
}

void keep_kiss_memory(Service &service)
{
    static char text[8192];
    if (!service.kisses.changed)
        return;
    if (!write_kisses(service.kisses, service.servers, text, sizeof text) ||
        !replace_file(service.kiss_file, text))
        std::fprintf(stderr, "orlix-service: warning: %s is not kept: %s\n", service.kiss_file,
                     std::strerror(errno));
    service.kisses.changed = false;
}

// "ADDRESS" or "ADDRESS (NAME)", as the journal names what was asked.
const char *named(const Service &service, const Address &a)
{
    static char text[300];
    const char *address = sock::inet_ntoa({a.address});
    const char *word = service.settings.servers[a.server];
    if (!std::strcmp(address, word))
        return address;
    std::snprintf(text, sizeof text, "%s (%s)", address, word);
    return text;
}

// The addresses to ask, in order; names that lead nowhere said.
int addresses(Service &service, Address *tries)
{
    Resolved resolved[MAX_SERVERS];
    if (!resolve(service.settings, resolved))
        return 0;
    int n = 0;
    for (int i = 0; i < service.settings.server_count; ++i) {
        const Resolved &r = resolved[i];
        if (r.error) {  // a success gives one address at least
            std::printf("orlix-service: %s: no address: %s\n", service.settings.servers[i],
                        resolve_error(r.error));
            continue;
        }
        if (!is_address(service.settings.servers[i]))
            forget_others(service.kisses, i, r.address, r.count);
        uint32_t random[MAX_PER_NAME]{};
        if (getrandom(random, sizeof random, 0) != sizeof random)
            std::memset(random, 0, sizeof random);  // the order resolved, then
        n = add_addresses(tries, n, i, r.address, r.count, random);
    }
    return n;
}

struct Heard {     // what the program said of the server
    char kiss[5];  // the kiss code it gave up on, or ""
};

void pass_on(const char *line, void *context)
{
    static const char kissed[] = "Error: server sent kiss code ";
    std::fputs(line, stdout);
    if (!std::strncmp(line, kissed, sizeof kissed - 1) && std::strlen(line) >= sizeof kissed + 3)
        std::snprintf(static_cast<Heard *>(context)->kiss, 5, "%.4s", line + sizeof kissed - 1);
}

enum Result { SET, NOT_SET, REFUSED };  // REFUSED: every server named is an address done with

// Asks A, unless what it said before holds it back: whether the clock was set.
bool ask(Service &service, const Address &a, bool &held_for_good)
{
    long long now = time(nullptr), hold = held(service.kisses, a.address, now);
    held_for_good = hold == FOR_GOOD;
    if (hold == FOR_GOOD) {
        std::printf("orlix-service: %s: not asked: it refused this machine before\n",
                    named(service, a));
        return false;
    }
    if (hold > 0) {
        std::printf("orlix-service: %s: not asked for %lld s more: it asked for fewer requests\n",
                    named(service, a), hold);
        return false;
    }
    Heard heard{};
    long long began = boottime_ns();
    int status = run_program(service.program, service.settings, sock::inet_ntoa({a.address}), false,
                             pass_on, &heard);
    if (status == 0) {
        forget(service.kisses, a.address);
        std::printf("orlix-service: the clock was set from %s\n", named(service, a));
        synced(began, service.off_utc);
        return true;
    }
    if (*heard.kiss) {
        remember(service.kisses, a.address, a.server, heard.kiss, time(nullptr));
        held_for_good = std::strcmp(heard.kiss, "RATE") != 0;
        std::printf("orlix-service: %s: kiss code %s: %s\n", named(service, a), heard.kiss,
                    held_for_good ? "not asked again while the settings name it"
                                  : "asked less often");
    } else {
        std::printf("orlix-service: %s: %s (status %d)\n", named(service, a),
                    status == 1 ? "no answer" : "failed", status);
    }
    return false;
}

// One round: each address asked once, until one sets the clock.
Result ask_all(Service &service)
{
    read_kiss_memory(service);
    Address tries[MAX_ADDRESSES];
    int n = addresses(service, tries);
    bool set = false, refused = true;
    for (int i = 0; i < n && !set; ++i) {
        bool for_good = false;
        set = ask(service, tries[i], for_good);
        refused = refused && for_good;
    }
    for (int i = 0; i < service.settings.server_count; ++i)
        refused = refused && is_address(service.settings.servers[i]);
    keep_kiss_memory(service);
    return set ? SET : refused && n > 0 ? REFUSED : NOT_SET;
}

void pause_s(int seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int run(Service &service)
{
    // The words joined by one blank: no longer than the value they were split from.
    for (int i = 0, used = 0; i < service.settings.server_count; ++i)
        used += std::snprintf(service.servers + used, sizeof service.servers - used, "%s%s",
                              i ? " " : "", service.settings.servers[i]);
    in_directory(service.kiss_file, "STATE_DIRECTORY", "/var/lib/orlix", "kiss");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line in the journal as it is said
    for (int failures = 1;; ++failures) {
        Result result = ask_all(service);
        if (result == REFUSED) {
            std::fprintf(stderr,
                         "orlix: every server named in %s refuses this machine: name others"
                         " there\n",
                         service.path);
            return NOT_CONFIGURED;
        }
        if (failures == 1)
            notify("READY=1");
        if (result == SET)
            return 0;
        int delay = retry_delay_s(failures);
        std::printf("orlix-service: no server set the clock: asking again in %d s\n", delay);
        char status[80];
        std::snprintf(status, sizeof status, "STATUS=No server set the clock; asking again in %d s",
                      delay);
        notify(status);
        pause_s(delay);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const char *step = argc > 1 ? argv[1] : "";
    bool check = !std::strcmp(step, "check") && (argc == 3 || argc == 4);
    if (check || (!std::strcmp(step, "run") && argc == 4)) {
        static Service service;
        service.path = argv[2];
        service.program = argc == 4 ? argv[3] : nullptr;
        int status =
            settings_read(argv[2], check ? argv[2] : settings_source(argv[2]), service.settings);
        if (status == 0 && service.program)
            status = options_read(argv[2], service.program, service.settings, service.off_utc);
        if (status != 0 || check)
            return status;
        return run(service);
    }
    if (!std::strcmp(step, "advance") && argc == 2)
        return advance();
    if (!std::strcmp(step, "save") && argc == 2)
        return save();
    if (!std::strcmp(step, "hardware-clock") && argc == 2)
        return set_hardware_clock();
    std::fprintf(stderr, "usage: orlix-service check FILE [PROGRAM] | run FILE PROGRAM | advance |"
                         " save | hardware-clock\n");
    return 2;
}
