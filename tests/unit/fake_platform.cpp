/*
 * Stands in for the socket and C runtime layers with a scripted platform, and provides helpers to
 * run the program and capture its output. Tests set the fields of the shared `st`, and the fakes
 * read them to choose results and write back what they were asked to do. A receive is armed by
 * recvfrom_anr, and clock() later fills its buffers from the inbox and calls its completion
 * routine. Datagrams therefore arrive only inside clock().
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "platform/rt.h"
#include "platform/sock.h"

namespace fake {

state st;

// The saved receive pointers survive a reset but go unused, because `armed` is false again until
// the next recvfrom_anr.
void reset()
{
    st = state{};
}

static void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    // Most significant byte first: 0x01020304 is stored as 01 02 03 04.
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::vector<uint8_t> answer(const packet &request, uint32_t transmit_whole, uint32_t transmit_fract)
{
    std::vector<uint8_t> b(48, 0);
    b[0] = 0x1C;  // leap 0, version 3, mode 4
    b[1] = 2;
    memcpy(&b[12], "GPS", 3);
    memcpy(&b[24], &request.timeStamp_tra, 8);
    put32(b, 40, transmit_whole);
    put32(b, 44, transmit_fract);
    return b;
}

std::string capture(const std::function<void()> &body)
{
    // Text buffered earlier must reach the real output before descriptor 1 is redirected, or it
    // would end up in the capture.
    fflush(stdout);
    FILE *file = tmpfile();
    if (!file) {
        perror("capture: tmpfile");
        abort();
    }
    int saved = dup(1);
    dup2(fileno(file), 1);
    body();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;)
        text.push_back(static_cast<char>(c));
    fclose(file);
    return text;
}

int run(const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> copy = args;
    copy.insert(copy.begin(), "orlix");
    std::vector<char *> argv;
    // Pointers are taken only after the insert, which may move the strings.
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int code = 0;
    *out = capture([&] { code = orlix_main(static_cast<int>(copy.size()), argv.data()); });
    return code;
}

}  // namespace fake

using fake::st;

namespace sock {

int16_t errnum;

// The armed receive.
static void *rbuf;
static int16_t rlen;
static sockaddr_in *rfrom;
static int16_t *rfromlen;
static int16_t *rresult;
static anr_routine rroutine;
static uint32_t rusercb;

// Success also resets errnum to 0.
static int16_t outcome(int16_t err, int16_t ok)
{
    errnum = err;
    return err != 0 ? -1 : ok;
}

int16_t loaded()
{
    return st.loaded;
}

int16_t socket(int16_t, int16_t, int16_t)
{
    return outcome(st.socket_error, st.handle);
}

int16_t bind(int16_t, const sockaddr_in *, int16_t)
{
    return outcome(st.bind_error, 0);
}

int16_t sendto(int16_t, const void *buf, int16_t len, int16_t, const sockaddr_in *to, int16_t)
{
    if (st.send_error != 0)
        return outcome(st.send_error, 0);
    auto *p = static_cast<const uint8_t *>(buf);
    st.sent.push_back({st.ticks, {p, p + len}, to->sin_addr.s_addr, to->sin_port});
    if (st.on_send) {
        packet request;
        memcpy(&request, buf, sizeof request);
        st.on_send(request, st.ticks);
    }
    // Only the reported count shrinks: with send_short 8, a 48-byte send returns 40 though all 48
    // bytes were recorded.
    return outcome(0, static_cast<int16_t>(len - st.send_short));
}

int16_t recvfrom_anr(int16_t, void *buf, int16_t len, int16_t, sockaddr_in *from, int16_t *fromlen,
                     int16_t *result, anr_routine routine, uint32_t usercb)
{
    if (st.arm_error != 0)
        return outcome(st.arm_error, 0);
    // The caller's buffers must stay valid until delivery or soclose, since deliver() writes
    // through these pointers.
    rbuf = buf;
    rlen = len;
    rfrom = from;
    rfromlen = fromlen;
    rresult = result;
    rroutine = routine;
    rusercb = usercb;
    st.armed = true;
    return outcome(0, 0);
}

int16_t soclose(int16_t)
{
    st.closed = true;
    st.armed = false;
    return outcome(0, 0);
}

static void deliver(const fake::datagram &d)
{
    size_t n = std::min(d.bytes.size(), static_cast<size_t>(rlen));
    if (n > 0)  // an empty vector's data() may be null
        memcpy(rbuf, d.bytes.data(), n);
    rfrom->sin_family = 2;
    rfrom->sin_port = d.from_port;
    rfrom->sin_addr.s_addr = d.from_addr;
    *rfromlen = 16;
    *rresult = static_cast<int16_t>(n);
    // Disarmed before the routine runs, so that a receive the routine arms again stays armed.
    st.armed = false;
    // The routine's own socket calls must not change the errnum seen by the code that called
    // clock().
    int16_t saved = errnum;
    rroutine(rusercb, 0);
    errnum = saved;
}

}  // namespace sock

namespace rt {

int errnum;

static bool due()
{
    // Only the front is examined, so an early datagram queued behind a later one waits for it.
    return st.armed && !st.inbox.empty() && st.inbox.front().tick <= st.ticks;
}

// A call with nothing due moves the tick on, and delivers what is due at the new tick in the same
// call, as the real clock() does after a sleep or a stall.
int32_t clock()
{
    // At tick 5, a datagram for tick 5 is delivered without moving; one for tick 6 moves the count
    // to 6 and arrives in the same call.
    if (!due())
        ++st.ticks;
    if (due()) {
        fake::datagram d = st.inbox.front();
        st.inbox.pop_front();
        sock::deliver(d);
    }
    return st.ticks;
}

time_t time(time_t *t)
{
    if (t != nullptr)
        *t = st.now;
    return st.now;
}

int stime(const time_t *t)
{
    st.stime_calls.push_back(*t);
    if (st.stime_error != 0) {
        errnum = st.stime_error;
        return -1;
    }
    return 0;
}

int random_bytes(void *buf, size_t len)
{
    if (st.random_error != 0) {
        errnum = st.random_error;
        return -1;
    }
    auto *p = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < len; i++) {
        // Wraps at 256: with step 0x10 the seventh byte is 0x05.
        p[i] = static_cast<uint8_t>(0xA5 + i * st.random_step);
        st.random_given.push_back(p[i]);
    }
    return 0;
}

}  // namespace rt
