/* The least a time request can cost: one 48-byte request to 127.0.0.1:PORT, exit on the reply.
 * The yardstick for the whole run of the program. floor_confined.c builds it with AFTER_SEND. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef AFTER_SEND
#define AFTER_SEND()
#endif

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char buf[48] = {0x1B};
    if (sendto(s, buf, sizeof buf, 0, (struct sockaddr *)&to, sizeof to) != sizeof buf)
        return 2;
    AFTER_SEND();
    return recv(s, buf, sizeof buf, 0) >= 48 ? 0 : 1;
}
