// Address texts: no crash, and whatever is an address prints as a text that reads back the same.
#include <cstring>
#include <string>

#include "sock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    uint32_t a = sock::inet_addr(text.c_str());
    if (a == 0xFFFFFFFFu)
        return 0;
    if (sock::inet_addr(sock::inet_ntoa(sock::in_addr{a})) != a)
        __builtin_trap();
    return 0;
}
