// The order of the addresses and the waits between runs: see plan.h.
#include "plan.h"

int add_addresses(Address *tries, int m, int server, const uint32_t *addresses, int n,
                  const uint32_t *random)
{
    int first = m;
    for (int i = 0; i < n && m < MAX_ADDRESSES; ++i) {
        bool known = false;
        for (int k = 0; k < m && !known; ++k)
            known = tries[k].address == addresses[i];
        if (known)
            continue;
        // An inside-out shuffle: each new address goes to a random place among this word's ones.
        int at = first + static_cast<int>(random[i] % static_cast<uint32_t>(m - first + 1));
        tries[m] = tries[at];
        tries[at] = {addresses[i], server};
        ++m;
    }
    return m;
}

int retry_delay_s(int failures)
{
    return failures <= RETRY_DOUBLINGS + 1 ? FIRST_RETRY_S << (failures - 1) : LAST_RETRY_S;
}
