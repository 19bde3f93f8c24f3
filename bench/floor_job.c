/* The confined floor plus what the job itself asks of the C library: the zone read at the start
 * (tzset), the banner's four writes to stdout and the old and new time as ctime's text. What is
 * left between it and the program is the program's own. Arguments as the program's: /PPORT ADDRESS
 * (the address is not read: the floor asks 127.0.0.1). */
#define _GNU_SOURCE
#include <stdio.h>
#include <time.h>

#define main floor_main
#include "floor_confined.c"
#undef main

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    tzset();
    printf("*** ORLIX - sets the clock from an SNTP server - the ORLIX project\r\n");
    printf("Version 1.5 for ");
    printf("%s", "Linux");
    printf("\r\n");
    char *args[] = {argv[0], argv[1] + 2, NULL};
    int code = floor_main(2, args);
    time_t now = time(NULL);
    struct tm broken;
    char text[26];
    localtime_r(&now, &broken);
    printf("Old time: %s", asctime_r(&broken, text));
    localtime_r(&now, &broken);
    printf("New time: %s", asctime_r(&broken, text));
    return code;
}
