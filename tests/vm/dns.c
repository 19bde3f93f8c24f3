/*
 * A name server for the throwaway virtual machine: answers queries for IPv4 addresses (type A,
 * class IN) on ADDRESS:53 (IPv4 or IPv6) from its arguments, each NAME=ADDRESS[,ADDRESS...]; a name
 * it does not know, or another type, gets an answer without addresses (NXDOMAIN where the name is
 * unknown). Prints a line for each query.
 * Usage: vm_dns ADDRESS NAME=ADDRESS[,ADDRESS...]...
 */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

enum { HEADER = 12, ANSWER = 16 }; /* an answer record with a pointer to the question's name */

/* The query's name as dotted text into NAME; the question's end, or 0 where it is not one. */
static size_t read_name(const unsigned char *q, size_t n, char *name, size_t size)
{
    size_t at = HEADER, used = 0;
    while (at < n && q[at] != 0) {
        size_t label = q[at++];
        if (label > 63 || at + label > n || used + label + 2 > size)
            return 0;
        if (used)
            name[used++] = '.';
        memcpy(name + used, q + at, label);
        used += label;
        at += label;
    }
    name[used] = '\0';
    return at + 5 <= n ? at + 5 : 0; /* the root label, type and class */
}

/* The addresses of NAME from the arguments, or 0 where it is not named. */
static const char *addresses_of(const char *name, int argc, char **argv)
{
    size_t n = strlen(name);
    for (int i = 2; i < argc; i++)
        if (strncasecmp(argv[i], name, n) == 0 && argv[i][n] == '=')
            return argv[i] + n + 1;
    return 0;
}

int main(int argc, char **argv)
{
    union {
        struct sockaddr any;
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } me = {0};
    socklen_t size = sizeof me.v4;
    if (argc >= 2 && inet_pton(AF_INET6, argv[1], &me.v6.sin6_addr) == 1) {
        me.v6.sin6_family = AF_INET6, me.v6.sin6_port = htons(53), size = sizeof me.v6;
    } else if (argc >= 2 && inet_pton(AF_INET, argv[1], &me.v4.sin_addr) == 1) {
        me.v4.sin_family = AF_INET, me.v4.sin_port = htons(53);
    }
    int s = socket(me.any.sa_family, SOCK_DGRAM, 0); /* none for neither */
    if (s < 0 || bind(s, &me.any, size) != 0) {
        perror("vm_dns");
        return 1;
    }
    for (;;) {
        unsigned char q[512], a[1024];
        char name[256];
        struct sockaddr_storage from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, q, sizeof q, 0, (struct sockaddr *)&from, &len);
        size_t end =
            n > HEADER && q[4] == 0 && q[5] == 1 ? read_name(q, (size_t)n, name, sizeof name) : 0;
        if (end == 0)
            continue;
        int type_a = q[end - 4] == 0 && q[end - 3] == 1;
        const char *list = addresses_of(name, argc, argv);
        printf("query %s type %d: %s\n", name, q[end - 3], list ? list : "unknown");
        fflush(stdout);
        memcpy(a, q, end);
        a[2] = 0x84 | (q[2] & 0x01); /* a response, authoritative, the query's recursion bit */
        a[3] = list ? 0 : 3;         /* NXDOMAIN for a name it does not know */
        uint16_t count = 0;
        size_t at = end;
        for (const char *p = list; type_a && p && *p && at + ANSWER <= sizeof a; count++) {
            char one[16];
            size_t k = strcspn(p, ",");
            snprintf(one, sizeof one, "%.*s", (int)(k < 15 ? k : 15), p);
            unsigned char record[ANSWER] = {0xC0, HEADER, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            if (inet_pton(AF_INET, one, record + 12) != 1)
                break;
            memcpy(a + at, record, ANSWER);
            at += ANSWER;
            p += k + (p[k] == ',');
        }
        a[6] = 0, a[7] = (unsigned char)count, a[8] = a[9] = a[10] = a[11] = 0;
        sendto(s, a, at, 0, (struct sockaddr *)&from, len);
    }
}
