// The socket library: a datagram-socket API with an asynchronous receive whose completion
// routine runs from inside rt::clock(). Errors are reported in the library's own numbering
// (sock::errnum), never through the C library's errno.
#pragma once
#include <cstdint>

namespace sock {

struct in_addr {
    uint32_t s_addr;  // address in network byte order
};

struct sockaddr_in {     // 16 bytes, as the library's calls take it
    int16_t sin_family;  // 2: IPv4
    uint16_t sin_port;   // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Completion routine of recvfrom_anr: (user value, error number of the completion).
typedef int16_t (*anr_routine)(uint32_t usercb, int16_t error_code);

extern int16_t errnum;  // error number of the last failed call; 0 after a call that succeeded

int16_t loaded();
int16_t socket(int16_t family, int16_t type, int16_t protocol);
int16_t bind(int16_t s, const sockaddr_in *name, int16_t namelen);
int16_t sendto(int16_t s, const void *buf, int16_t len, int16_t flags, const sockaddr_in *to,
               int16_t tolen);
int16_t recvfrom_anr(int16_t s, void *buf, int16_t len, int16_t flags, sockaddr_in *from,
                     int16_t *fromlen, int16_t *result, anr_routine routine, uint32_t usercb);
int16_t soclose(int16_t s);

uint32_t inet_addr(const char *cp);
char *inet_ntoa(in_addr in);
uint16_t htons(uint16_t v);
void bzero(void *p, int n);

}  // namespace sock
