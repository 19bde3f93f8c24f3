// The client: command line, request cycle, checks on answers, time conversion and clock setting.
#include "orlix.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net_n.h"
#include "platform/rt.h"

enum { EXIT_SET = 0, EXIT_TIMEOUT = 1, EXIT_ERROR = 2 };
enum verdict { IGNORE, ACCEPT, GIVE_UP };  // what the cycle does with one datagram

constexpr uint32_t JAN_1970 = 2208988800UL;  // 1970 - 1900 in seconds
constexpr int16_t PACKET_LEN = 48;           // bytes of a request and of a whole answer
constexpr uint8_t MODE_MASK = 7;             // flags: the low 3 bits are the mode
constexpr uint8_t MODE_SERVER = 4;           // mode of an answer
constexpr int LEAP_SHIFT = 6;                // flags: the top 2 bits are the leap indicator
constexpr uint8_t LEAP_UNSYNCED = 3;         // leap indicator: server clock not synchronised
constexpr uint8_t STRATUM_MAX = 15;          // strata above this are not synchronised

static const char stack_name[] = "Novell Client32";  // shown in the version line

// Settings: start values in start_values(), written only by the command line.
static int16_t port;      // server's UDP port, host order
static int16_t wait;      // ticks to wait for an answer after each request
static int16_t count;     // requests still to send
static int16_t offset;    // whole hours added to the received time
static int32_t soffset;   // seconds added to the received time
static bool verboseflag;  // print every step

// The exchange.
static int32_t host;              // server address, network order
static timestamp nonce;           // transmit timestamp of the request, the same in every attempt
static packet out_packet;         // the request
static packet in_packet;          // receive buffer, kept armed by the endpoint
static int16_t packet_read_flag;  // 1 once post_routine has recorded a datagram
static int16_t bytes_read;        // byte count of the recorded datagram
static int32_t source_address;    // its sender, network order
static int16_t source_port;       // its sender's port, network order; recorded, never examined

static const char *const usage_lines[] = {
    "Usage: ORLIX [/Ooffset] [/Ssoffset] [/Pport] [/Wwait] [/Ccount] [/V] server\r\n",
    "Where: server is the TCP/IP address of an SNTP or NTP time server\r\n",
    "       (server must be NTP version 3 or higher)\r\n",
    "       offset is offset hours to be added to recieved time\r\n",
    "       soffset is offset seconds to be added to recieved time\r\n",
    "       port is the optional TCP/IP port to send to\r\n",
    "       (port 123 is used if none specified)\r\n",
    "       wait is the optional time in ticks to wait for a response\r\n",
    "       (default wait is 18 ticks with is about 1 second)\r\n",
    "       count is the optional number of requests to send before aborting\r\n",
    "       (default count is 5 tries)\r\n",
    "       /V enables verbose output\r\n",
    "\r\n",
    "Returns: 0=Local clock successfully set\r\n",
    "         1=Timeout waiting for respose from server\r\n",
    "         2=Other error (time not set)\r\n",
    "Example: ORLIX /W2 /C5 /O-6 192.0.2.1\r\n",
};

// Every run starts from here, so that the flow can also be driven more than once in one process.
static void start_values()
{
    port = 123;
    wait = 18;
    count = 5;
    offset = 0;
    soffset = 0;
    verboseflag = false;
    host = 0;
    packet_read_flag = 0;
    bytes_read = 0;
    source_address = 0;
    source_port = 0;
    memset(&in_packet, 0, sizeof in_packet);
}

__attribute__((format(printf, 1, 2))) static void verbose(const char *fmt, ...)
{
    if (!verboseflag)
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

uint32_t bytemangle(uint32_t x)
{
    return (x & 0xFF000000u) >> 24 | (x & 0x00FF0000u) >> 8 | (x & 0x0000FF00u) << 8 |
           (x & 0x000000FFu) << 24;
}

void build_request(packet *p, const timestamp *in_nonce)
{
    memset(p, 0, sizeof *p);
    p->flags = REQUEST_FLAGS;
    p->timeStamp_tra = *in_nonce;  // echoed back in the answer's originate timestamp
}

void printtime(const char *s, uint32_t in)
{
    printf("%15.15s: raw %10.10lu, days %6.6lu, hours %2.2lu, minutes %2.2lu, seconds %2.2lu\r\n",
           s, static_cast<unsigned long>(in), static_cast<unsigned long>(in / 86400),
           static_cast<unsigned long>(in / 3600 % 24), static_cast<unsigned long>(in / 60 % 60),
           static_cast<unsigned long>(in % 60));
}

void post_routine(int16_t in_bytes_read, int32_t in_source_address, int16_t in_source_port)
{
    bytes_read = in_bytes_read;
    source_address = in_source_address;
    source_port = in_source_port;
    packet_read_flag = 1;  // last: it announces the values above
}

// Reads a decimal number as atol does, accumulating in 32 bits with wrapping.
static int32_t read_number(const char *p)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    uint32_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    return static_cast<int32_t>(negative ? 0u - v : v);
}

// Stores and echoes an accepted value ("name=value"), or prints the option's error line.
static bool take(int16_t *setting, int16_t value, bool ok, const char *error, const char *name)
{
    if (!ok) {
        printf("%s", error);
        return false;
    }
    *setting = value;
    printf("%s=%d\r\n", name, *setting);
    return true;
}

static bool read_option(const char *arg)
{
    if (arg[1] == 'V') {
        verboseflag = true;
        printf("Verbose mode enabled\r\n");
        return true;
    }
    if (arg[1] == '\0' || strchr("COPSW", arg[1]) == nullptr) {  // strchr finds the terminator
        printf("Unknown option - Try no args for help.\r\n");
        return false;
    }
    int32_t value = read_number(arg + 2);
    auto low = static_cast<int16_t>(value);  // C, O, P and W keep the low 16 bits
    switch (arg[1]) {
    case 'P':
        return take(&port, low, low != 0, "Error:Invalid port specified.\r\n", "port");
    case 'W':
        return take(&wait, low, low > 0, "Error:Invalid wait specified.\r\n", "wait");
    case 'O':
        return take(&offset, low, low >= -24 && low <= 24, "Error:Invalid offset specified.\r\n",
                    "hours offset");
    case 'C':
        return take(&count, low, low >= 0, "Error:Invalid count specified.\r\n", "count");
    default:  // 'S'
        soffset = value;
        printf("seconds offset=%ld\r\n", static_cast<long>(soffset));
        return true;
    }
}

// Returns the index of the first argument that is not an option, or -1 after a bad option.
static int read_options(int argc, char *argv[])
{
    int i = 1;
    for (; i < argc && argv[i][0] == '/'; i++)
        if (!read_option(argv[i]))
            return -1;
    return i;
}

static void tz_report()
{
    printf("DOS TZ envronment variable set to seconds=%d, daylight=%d.\r\n",
           static_cast<int>(rt::timezone), static_cast<int>(rt::daylight));
}

// Sets the clock from the accepted answer in in_packet; false when the system refused it.
static bool set_clock()
{
    uint32_t rectime = bytemangle(in_packet.timeStamp_tra.whole);
    verbose("Reordered recieved data %lu [%lx].\r\n", static_cast<unsigned long>(rectime),
            static_cast<unsigned long>(rectime));
    if (verboseflag)
        printtime("Recieved", rectime);
    // Wraps modulo 2^32 on purpose: NTP era 0 (1900 to 2036-02-07 06:28:16) lands on 1970-2036
    // and era 1, whose seconds start again at 0, on 2036-2106. 2208988800 gives 0 (1970-01-01),
    // 4294967295, the last second of era 0, gives 2085978495, and 0, the first of era 1, gives
    // 2085978496 (2036-02-07 06:28:16).
    uint32_t epoctime = rectime - JAN_1970;
    if (verboseflag)
        printtime("Epoc adjusted", epoctime);
    // In 64 bits, so that a time after 2038-01-19 is set as it is; printed as its low 32 bits.
    rt::time_t newtime = rt::time_t{epoctime} + rt::time_t{offset} * 3600 + rt::time_t{soffset};
    if (verboseflag)
        printtime("With offset", static_cast<uint32_t>(newtime));
    rt::time_t oldtime = rt::time(nullptr);
    if (rt::stime(&newtime) != 0) {
        printf("Error setting clock:%s\r\n", rt::strerror(rt::errnum));
        return false;
    }
    if (verboseflag)
        printtime("Old time", static_cast<uint32_t>(oldtime));
    printf("Old time: %s", rt::ctime(&oldtime));
    printf("New time: %s", rt::ctime(&newtime));
    return true;
}

static verdict ignore(const char *line)
{
    printf("%s", line);
    return IGNORE;
}

static bool is_stop_kiss(const char *code)
{
    return memcmp(code, "DENY", 4) == 0 || memcmp(code, "RSTR", 4) == 0 ||
           memcmp(code, "RATE", 4) == 0;
}

// The tests an answer must pass, in order; the first that fails prints its line.
static verdict examine()
{
    const timestamp &tra = in_packet.timeStamp_tra;
    verbose("Recieved response  %lu.%lu [%lx.%lx].\r\n", static_cast<unsigned long>(tra.whole),
            static_cast<unsigned long>(tra.fract), static_cast<unsigned long>(tra.whole),
            static_cast<unsigned long>(tra.fract));
    if (bytes_read < PACKET_LEN)
        return ignore("Error: recieved packet too small - ignoring.\r\n");
    if (source_address != host) {
        printf("Error: repsonse from [%s], not queried server- ignoring.\r\n",
               add2str(source_address));
        return IGNORE;
    }
    if ((in_packet.flags & MODE_MASK) != MODE_SERVER ||
        memcmp(&in_packet.timeStamp_org, &nonce, sizeof nonce) != 0)
        return ignore("Error: response does not match request - ignoring.\r\n");
    if (in_packet.stratum == 0 && is_stop_kiss(in_packet.reference)) {
        printf("Error: server sent kiss code %.4s - giving up.\r\n", in_packet.reference);
        return GIVE_UP;
    }
    if (in_packet.flags >> LEAP_SHIFT == LEAP_UNSYNCED || in_packet.stratum == 0 ||
        in_packet.stratum > STRATUM_MAX || (tra.whole == 0 && tra.fract == 0))
        return ignore("Error: server not synchronized - ignoring.\r\n");
    return ACCEPT;
}

// Closes the endpoint at the end of a run and returns its exit code.
static int finish(int code, const char *exit_line)
{
    verbose("Closing UDP port...\r\n");
    closeUDP();
    verbose("%s", exit_line);
    return code;
}

// Examines the datagram that post_routine has announced, if any. Returns the exit code once the
// run is over, -1 while it goes on.
static int take_datagram()
{
    if (packet_read_flag != 1)
        return -1;
    packet_read_flag = 0;
    verdict v = examine();
    if (v == IGNORE)
        return -1;
    if (v == ACCEPT && set_clock())
        return finish(EXIT_SET, "Exit: Success.\r\n");
    return finish(EXIT_ERROR, "Exit: Error 2\r\n");  // a kiss code, or a refused clock
}

// Waits out one attempt; returns the exit code once the run is over, -1 when the time is up.
// Every clock() call may deliver a datagram, and the next one may deliver another into the same
// buffer, so each is followed by a look at the flag before clock() is called again. What the
// call that ended the previous attempt delivered is looked at first, right after the send.
static int await_answer()
{
    int code = take_datagram();
    if (code >= 0)
        return code;
    int32_t deadline = rt::clock() + wait;
    do {
        code = take_datagram();
        if (code >= 0)
            return code;
    } while (rt::clock() <= deadline);
    return -1;
}

// Sends up to count requests with the endpoint open; returns the exit code, endpoint closed.
static int attempts()
{
    while (count-- != 0) {
        build_request(&out_packet, &nonce);
        verbose("Sending request packet to %s:%d...\r\n", add2str(host), port);
        if (sendUDP(host, port, &out_packet, PACKET_LEN) != 0) {
            printf("Error sending request packet:%s\r\n", lastErr());
            closeUDP();
            return EXIT_ERROR;
        }
        int code = await_answer();
        if (code >= 0)
            return code;
    }
    printf("Error: time out.\r\n");
    return finish(EXIT_TIMEOUT, "Exit: Error 1\r\n");
}

static int exchange(const char *server)
{
    if (verboseflag)
        tz_report();
    host = getAddress(server);
    if (host == 0) {
        printf("Error: Invalid host name: %s.\r\n", server);
        return EXIT_ERROR;
    }
    if (rt::random_bytes(&nonce, sizeof nonce) != 0) {
        printf("Error reading random source:%s\r\n", rt::strerror(rt::errnum));
        return EXIT_ERROR;
    }
    verbose("Opening listen for response packet...\r\n");
    if (listenUDP(0, &in_packet, PACKET_LEN, post_routine) != nullptr) {
        printf("Error on listen:%s!r\n", lastErr());
        return EXIT_ERROR;
    }
    return attempts();
}

int orlix_main(int argc, char *argv[])
{
    rt::tzset();
    start_values();
    printf("*** ORLIX - sets the clock from an SNTP server - the ORLIX project\r\n");
    printf("Version 1.5 for ");
    printf("%s", stack_name);
    printf("\r\n");
    if (argc == 1) {
        for (const char *line : usage_lines)
            printf("%s", line);
        return EXIT_ERROR;
    }
    int server = read_options(argc, argv);
    if (server < 0)
        return EXIT_ERROR;
    if (argc - server != 1) {
        printf("Wrong number of args, try running with no args for usage.\r\n");
        return EXIT_ERROR;
    }
    return exchange(argv[server]);
}
