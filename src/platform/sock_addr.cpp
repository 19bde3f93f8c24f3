// Address conversions of the socket library. Pure functions, no system calls.
#include <bit>
#include <cstdio>
#include <cstring>

#include "sock.h"

namespace sock {

static constexpr uint32_t NOT_AN_ADDRESS = 0xFFFFFFFFu;  // "not an address"

static uint32_t host_to_net32(uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        return (v >> 24) | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | (v << 24);
    return v;
}

uint16_t htons(uint16_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<uint16_t>(v >> 8 | v << 8);
    return v;
}

static bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static int digit_value(char c, uint32_t base)
{
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d >= 0 && static_cast<uint32_t>(d) < base ? d : -1;
}

// One part: decimal, octal after a leading 0, hexadecimal after 0x. Wraps in 32 bits; the
// caller cuts it to its place. Returns false when the text does not start with a digit.
static bool read_part(const char **cp, uint32_t *value)
{
    const char *p = *cp;
    if (digit_value(*p, 10) < 0)
        return false;
    uint32_t base = 10;
    if (*p == '0') {
        p++;
        base = 8;
        if (*p == 'x' || *p == 'X') {
            p++;
            base = 16;
        }
    }
    uint32_t v = 0;
    for (int d; (d = digit_value(*p, base)) >= 0; p++)
        v = v * base + static_cast<uint32_t>(d);
    *cp = p;
    *value = v;
    return true;
}

uint32_t inet_addr(const char *cp)
{
    uint32_t parts[4];
    int n = 0;
    for (;;) {
        if (n == 4 || !read_part(&cp, &parts[n]))
            return NOT_AN_ADDRESS;
        n++;
        if (*cp != '.')
            break;
        cp++;
    }
    if (*cp != '\0' && !is_space(*cp))
        return NOT_AN_ADDRESS;
    // The last part fills the bits left over by the ones before it, which take a byte each.
    uint32_t v = parts[n - 1];
    if (n < 4)
        v &= 0xFFFFFFFFu >> (8 * (n - 1));
    else
        v &= 0xFFu;
    for (int i = 0; i < n - 1; i++)
        v |= (parts[i] & 0xFFu) << (24 - 8 * i);
    return host_to_net32(v);
}

char *inet_ntoa(in_addr in)
{
    static char text[16];  // overwritten by the next call
    unsigned char b[4];
    memcpy(b, &in.s_addr, 4);
    snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

void bzero(void *p, int n)
{
    memset(p, 0, static_cast<size_t>(n));
}

}  // namespace sock
