// How long after its arrival a datagram reaches the notification routine while the polling loop
// is asleep inside clock(): a peer sends at a random moment within a tick, the loop polls as the
// client's does, and the time from send to notification is recorded.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "net_n.h"
#include "platform/rt.h"

static double now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double posted_at;  // when the routine ran
static void post(int16_t, int32_t, int16_t)
{
    posted_at = now_us();
}

int main()
{
    unsigned char buf[48];
    if (listenUDP(0, buf, 48, post) != nullptr)
        return 2;
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{}, endpoint{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(peer, reinterpret_cast<sockaddr *>(&me), sizeof me);
    socklen_t len = sizeof me;
    getsockname(peer, reinterpret_cast<sockaddr *>(&me), &len);
    sendUDP(static_cast<int32_t>(me.sin_addr.s_addr), ntohs(me.sin_port), "x", 1);
    len = sizeof endpoint;
    recvfrom(peer, buf, 1, 0, reinterpret_cast<sockaddr *>(&endpoint), &len);

    // the peer's send time, written by the child (CLOCK_MONOTONIC is the same in both)
    auto *sent_at = static_cast<volatile double *>(
        mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::vector<double> us;
    for (int i = 0; i < 100; i++) {
        if (fork() == 0) {  // the peer sends after a delay that falls anywhere within a tick
            usleep(20000 + (i * 557) % 50000);
            *sent_at = now_us();
            sendto(peer, "datagram", 8, 0, reinterpret_cast<sockaddr *>(&endpoint),
                   sizeof endpoint);
            _exit(0);
        }
        posted_at = 0;
        while (posted_at == 0)
            rt::clock();
        waitpid(-1, nullptr, 0);
        us.push_back(posted_at - *sent_at);
    }
    closeUDP();
    std::sort(us.begin(), us.end());
    printf("delivery after arrival, 100 datagrams: median %.0f us, 99th %.0f us, max %.0f us\n",
           us[50], us[98], us[99]);
    return 0;
}
