/*
 * A time server for the throwaway virtual machine: answers every request on ADDRESS:PORT
 * (default 127.0.0.1) with the transmit seconds given (NTP seconds, mod 2^32), its originate
 * timestamp echoed, stratum 1; or, given a KISS code, with that kiss-o'-death (stratum 0).
 * Prints a line for each request. Anything shorter than a request (a name server's query) gets
 * no answer.
 * Usage: vm_serve PORT NTP-SECONDS [ADDRESS [KISS]]
 */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 5 || (argc == 5 && strlen(argv[4]) != 4))
        return 2;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (argc >= 4 && inet_pton(AF_INET, argv[3], &me.sin_addr) != 1)
        return 2;
    if (s < 0 || bind(s, (struct sockaddr *)&me, sizeof me) != 0) {
        perror("vm_serve");
        return 1;
    }
    uint32_t seconds = htonl((uint32_t)strtoul(argv[2], NULL, 10));
    for (;;) {
        unsigned char rq[512], an[48] = {0x1C, 1, 6, 0xEC}; /* leap 0, version 3, server */
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, rq, sizeof rq, 0, (struct sockaddr *)&from, &len);
        if (n < 48)
            continue;
        printf("request from %s\n", inet_ntoa(from.sin_addr));
        fflush(stdout);
        an[1] = argc == 5 ? 0 : 1;
        memcpy(an + 12, argc == 5 ? argv[4] : "LOCL", 4);
        memcpy(an + 24, rq + 40, 8);
        memcpy(an + 40, &seconds, 4);
        sendto(s, an, sizeof an, 0, (struct sockaddr *)&from, len);
    }
}
