// The UDP endpoint over the socket library. One endpoint per program.
#include "net_n.h"

#include "nov_err.h"
#include "platform/sock.h"

constexpr int16_t FAMILY_IPV4 = 2;  // address family of every socket address here
constexpr int16_t TYPE_DGRAM = 2;   // socket type: datagram
constexpr int16_t ADDR_LEN = 16;    // bytes of a sock::sockaddr_in

static bool lsocket_open;              // closed mark: handles start at 0, so 0 cannot be the mark
static int16_t lsocket;                // the endpoint's socket handle while open
static post_fn post;                   // the caller's notification routine
static void *buffer;                   // the caller's receive buffer
static int16_t buffer_len;             // its length in bytes
static sock::sockaddr_in recaddress;   // sender of the armed receive
static int16_t RecvAddrLen;            // length cell of the armed receive
static int16_t RecvResult;             // byte count of the armed receive, -1 after a failure
static sock::sockaddr_in sendaddress;  // destination of sends
static sock::sockaddr_in address;      // local address for bind

// An IPv4 socket address of 16 bytes, all zero but family, port and address.
static void make_address(sock::sockaddr_in *a, uint16_t net_port, uint32_t net_addr)
{
    sock::bzero(a, ADDR_LEN);
    a->sin_family = FAMILY_IPV4;
    a->sin_port = net_port;
    a->sin_addr.s_addr = net_addr;
}

static int16_t arm()
{
    make_address(&recaddress, 0, 0);
    RecvAddrLen = ADDR_LEN;
    return sock::recvfrom_anr(lsocket, buffer, buffer_len, 0, &recaddress, &RecvAddrLen,
                              &RecvResult, post_readfrom, 0);
}

// Closes the socket of a failed open, keeping the error number of the step that failed.
static const char *fail_open(const char *step)
{
    int16_t saved = sock::errnum;
    sock::soclose(lsocket);
    sock::errnum = saved;
    return step;
}

const char *listenUDP(int16_t in_port, void *in_buffer, int16_t in_buffer_len, post_fn in_post)
{
    buffer = in_buffer;
    buffer_len = in_buffer_len;
    post = in_post;
    if (sock::loaded() == 0)
        return "Failed on loaded()";
    lsocket = sock::socket(FAMILY_IPV4, TYPE_DGRAM, 0);
    if (lsocket < 0)
        return "Failed on socket()";
    make_address(&address, sock::htons(static_cast<uint16_t>(in_port)), 0);
    if (sock::bind(lsocket, &address, ADDR_LEN) < 0)
        return fail_open("Failed on bind()");
    if (arm() < 0)
        return fail_open("Failed on recvfrom_anr()");
    lsocket_open = true;
    return nullptr;
}

int16_t post_readfrom(uint32_t, int16_t error_code)
{
    if (!lsocket_open)
        return 0;  // closed: forward nothing, arm nothing
    if (error_code == 0)
        post(RecvResult, static_cast<int32_t>(recaddress.sin_addr.s_addr),
             static_cast<int16_t>(recaddress.sin_port));
    arm();  // a failure here ends delivery; nobody is waiting to be told
    return 0;
}

int16_t sendUDP(int32_t dest_address, int16_t dest_port, const void *in_buffer,
                int16_t in_buffer_len)
{
    make_address(&sendaddress, sock::htons(static_cast<uint16_t>(dest_port)),
                 static_cast<uint32_t>(dest_address));
    int16_t n = sock::sendto(lsocket, in_buffer, in_buffer_len, 0, &sendaddress, ADDR_LEN);
    return n == in_buffer_len ? 0 : 1;
}

void closeUDP()
{
    lsocket_open = false;  // first, so that a completion during or after the close is dropped
    sock::soclose(lsocket);
}

int32_t getAddress(const char *name)
{
    uint32_t h = sock::inet_addr(name);
    return h == 0xFFFFFFFFu ? 0 : static_cast<int32_t>(h);
}

const char *add2str(int32_t in_address)
{
    sock::in_addr a{static_cast<uint32_t>(in_address)};
    return sock::inet_ntoa(a);
}

const char *lastErr()
{
    return nov_err(sock::errnum);
}
