/* Prints the wall clock in whole seconds since 1970, read with 64-bit time on every target: the
 * VM tests' reader of the clock, since a 32-bit busybox's date reads a clock past 2038 wrong.
 * Given SECONDS, prints those as the program's time lines show a time (ctime, in the zone of TZ).
 * Usage: now [SECONDS] */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

_Static_assert(sizeof(time_t) == 8, "64-bit time (_TIME_BITS=64)");

int main(int argc, char **argv)
{
    if (argc > 1) {
        time_t t = (time_t)strtoll(argv[1], NULL, 10);
        const char *text = ctime(&t);
        if (text == NULL) {
            perror("now");
            return 1;
        }
        fputs(text, stdout);
        return 0;
    }
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        perror("now");
        return 1;
    }
    printf("%lld\n", (long long)ts.tv_sec);
    return 0;
}
