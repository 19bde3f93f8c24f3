// One datagram of 0 to 100 bytes from the server, answering the request: through the tests and
// checks of an arriving answer and, when taken, the conversion. The outcome must follow from the
// bytes: the clock is set only from a whole, matching, synchronised answer, to its seconds.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../unit/fake_platform.h"

namespace {

const uint32_t LOCALHOST = 0x0100007F;  // 127.0.0.1 in network order on this host
const uint8_t NONCE = 0xA5;             // every byte of the fake random source

uint32_t be32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool is_stop_kiss(const uint8_t *ref)
{
    return memcmp(ref, "DENY", 4) == 0 || memcmp(ref, "RSTR", 4) == 0 ||
           memcmp(ref, "RATE", 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 100)
        return 0;
    fake::reset();
    std::vector<uint8_t> bytes(data, data + size);
    fake::st.on_send = [&](const packet &, int32_t tick) {
        fake::st.inbox.push_back({tick, bytes, LOCALHOST, 0x7B00});
    };
    char a0[] = "orlix", a1[] = "/C1", a2[] = "/W3", a3[] = "/O-2", a4[] = "127.0.0.1";
    char *argv[] = {a0, a1, a2, a3, a4, nullptr};
    int code = orlix_main(5, argv);

    bool whole = size >= 48;
    bool matches = whole && (data[0] & 7) == 4 &&
                   std::all_of(data + 24, data + 32, [](uint8_t b) { return b == NONCE; });
    bool kiss = matches && data[1] == 0 && is_stop_kiss(data + 12);
    bool synced = matches && data[0] >> 6 != 3 && data[1] >= 1 && data[1] <= 15 &&
                  (be32(data + 40) != 0 || be32(data + 44) != 0);
    int want = kiss ? 2 : synced ? 0 : 1;
    if (code != want || !fake::st.closed)
        __builtin_trap();
    if (code == 0) {
        int64_t set_to = int64_t{static_cast<uint32_t>(be32(data + 40) - 2208988800u)} - 7200;
        if (fake::st.stime_calls != std::vector<int64_t>{set_to})
            __builtin_trap();
    } else if (!fake::st.stime_calls.empty()) {
        __builtin_trap();
    }
    return 0;
}
