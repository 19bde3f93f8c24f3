/* Runs a command without CAP_SYS_TIME in its bounding set, as the clock harness does on the
 * host, for the tests in the virtual machine that must not hold it (busybox's setpriv cannot).
 * Usage: drop_time COMMAND [ARG...] */
#include <linux/capability.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) {
        perror("drop_time");
        return 125;
    }
    execv(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}
