/*
 * Proves the two layers of the clock harness. It refuses to do anything while it holds
 * CAP_SYS_TIME; without it, it asks to set the clock to the time it has just read (so that even a
 * failed harness would move nothing) and prints the outcome: "set" or the error text.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/capability.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

static int holds_sys_time(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long eff = ~0ULL;
    while (f != NULL && fgets(line, sizeof line, f) != NULL)
        if (sscanf(line, "CapEff: %llx", &eff) == 1)
            break;
    if (f != NULL)
        fclose(f);
    return (eff >> CAP_SYS_TIME) & 1 || prctl(PR_CAPBSET_READ, CAP_SYS_TIME) == 1;
}

int main(void)
{
    if (holds_sys_time()) {
        puts("refused: CAP_SYS_TIME is held");
        return 3;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (clock_settime(CLOCK_REALTIME, &now) != 0) {
        printf("%s\n", strerror(errno));
        return 1;
    }
    puts("set");
    return 0;
}
