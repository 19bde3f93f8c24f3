/*
 * Preloaded into every test run of a program that may set the clock. Setting the clock is never
 * passed on: a set of CLOCK_REALTIME is recorded (ORLIX_SHIM_RECORD: file that gets one line per
 * set, its whole seconds, and its nanoseconds after a dot where there are any) and succeeds, or
 * fails with the error number in ORLIX_SHIM_ERROR. Every other way of changing the clock fails
 * with EPERM. ORLIX_SHIM_NOW pins the wall clock that the program reads (SECONDS[.FRACTION]), so
 * that its "Old time" is known; after a set, the process reads the clock as set, going on from
 * there as a kernel's would. ORLIX_SHIM_RTC=1 gives /dev/rtc0 a hardware clock to pretend with:
 * each RTC_SET_TIME is recorded as a line "rtc YYYY-MM-DD HH:MM:SS" and succeeds. ORLIX_SHIM_NOFILE
 * lowers the descriptor limit once the program is loaded (after the record file is open), which a
 * limit set before exec would not allow. ORLIX_SHIM_RANDOM changes the random source: "unready" is
 * the kernel's pool early in boot (a read that must not block fails with EAGAIN, one that may block
 * succeeds), "interrupted" a signal that ends the first read (EINTR) and no later one, a number
 * makes every read fail with that error number. ORLIX_SHIM_REFUSE=user
 * installs, before the program starts, a system-call filter that refuses capset and every change of
 * user and group with EPERM, as a parent's filter may: a process that can give up nothing.
 * ORLIX_SHIM_KERNEL=STATUS gives adjtimex and ntp_adjtime a kernel to pretend with: its status
 * bits are STATUS (a number, 0x for hex) and its error bounds 16 s until a call changes them, and
 * each call that changes anything is recorded as a line "kernel STATUS MAXERROR ESTERROR" after
 * the change; without it they fail with EPERM, as every other way of changing the clock does.
 * ORLIX_SHIM_KERNEL_READ_ONLY=1 has that kernel answer reads and refuse every change with EPERM,
 * as a kernel answers a process without CAP_SYS_TIME.
 * ORLIX_SHIM_RESOLVER=DIR makes getaddrinfo first try what a resolver has no business doing:
 * create DIR/created, open DIR/existing for writing, then for reading but truncated, shorten it,
 * change its times and its mode, make a directory and a link beside it, remove it, run a program
 * and (on x86-64) make a call by x32's numbers, each recorded as a line "resolver WHAT ERRNO" (0
 * where it was done); then it resolves as the C library does.
 * ORLIX_SHIM_RESOLVER_KILLED=1 kills the process in getaddrinfo, before it answers, as the
 * kernel's out-of-memory killer may; ORLIX_SHIM_RESOLVER_HUNG=1 has getaddrinfo never return, as
 * a name service module waiting on a server that is gone may (=NAME: only when asked for NAME).
 * ORLIX_SHIM_RESOLVER_FORGED=NAME has getaddrinfo, asked for NAME, first write on the pipe that the
 * resolver answers on what no resolver of the service says, as one that a name server's answer took
 * over might: the first name's addresses, more of them than are kept, and addresses of names before
 * the first and far past the last.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/rtc.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

static int pinned(struct timespec *now)
{
    const char *v = getenv("ORLIX_SHIM_NOW");
    if (v == NULL || *v == '\0')
        return 0;
    char *end = NULL;
    now->tv_sec = (time_t)strtoll(v, &end, 10);
    now->tv_nsec = 0;
    if (*end == '.')
        for (long scale = 100000000; *++end >= '0' && *end <= '9' && scale > 0; scale /= 10)
            now->tv_nsec += (*end - '0') * scale;
    return 1;
}

static int record_fd = -1; /* ORLIX_SHIM_RECORD, opened at load: the program may give up the
                              right to open files before it sets the clock */

/* A line of the record, as FORMAT has it: 0, or -1 where there is no record or it was not written
 * whole. */
__attribute__((format(printf, 1, 2))) static int record_line(const char *format, ...)
{
    char line[128];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    return record_fd >= 0 && write(record_fd, line, (size_t)n) == n ? 0 : -1;
}

/* FN, once: the C library's NAME, which this file's own NAME stands in front of. */
#define NEXT(fn, name)                                                                             \
    do {                                                                                           \
        if ((fn) == NULL) {                                                                        \
            void *sym = dlsym(RTLD_NEXT, (name));                                                  \
            memcpy(&(fn), &sym, sizeof(fn));                                                       \
        }                                                                                          \
    } while (0)

static int read_real(clockid_t id, struct timespec *ts)
{
    static int (*real)(clockid_t, struct timespec *);
    NEXT(real, "clock_gettime");
    return real(id, ts);
}

/* The last set, and when it was made on the monotonic clock: the wall clock from then on. */
static int stepped;
static struct timespec stepped_to, stepped_at;

static int record(struct timespec to)
{
    const char *err = getenv("ORLIX_SHIM_ERROR");
    if (err != NULL && *err != '\0') {
        errno = atoi(err);
        return -1;
    }
    const char *path = getenv("ORLIX_SHIM_RECORD");
    if (path != NULL && *path != '\0' &&
        (to.tv_nsec ? record_line("%lld.%09ld\n", (long long)to.tv_sec, to.tv_nsec)
                    : record_line("%lld\n", (long long)to.tv_sec)) != 0)
        return -1;
    stepped = 1;
    stepped_to = to;
    read_real(CLOCK_MONOTONIC, &stepped_at);
    return 0;
}

int clock_settime(clockid_t id, const struct timespec *ts)
{
    if (id != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return record(*ts);
}

int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    (void)tz;
    if (tv == NULL)
        return 0;
    return record((struct timespec){tv->tv_sec, tv->tv_usec * 1000});
}

int stime(const time_t *t)
{
    return record((struct timespec){*t, 0});
}

static struct timex kernel = {.maxerror = 16000000, .esterror = 16000000};

static int tell_kernel(struct timex *buf)
{
    const char *status = getenv("ORLIX_SHIM_KERNEL");
    if (status == NULL || *status == '\0') {
        errno = EPERM;
        return -1;
    }
    static int read_status;
    if (!read_status) {
        kernel.status = (int)strtol(status, NULL, 0);
        read_status = 1;
    }
    const char *read_only = getenv("ORLIX_SHIM_KERNEL_READ_ONLY");
    if (buf->modes != 0 && read_only != NULL && *read_only == '1') {
        errno = EPERM;
        return -1;
    }
    if (buf->modes & ADJ_STATUS)
        kernel.status = buf->status;
    if (buf->modes & ADJ_MAXERROR)
        kernel.maxerror = buf->maxerror;
    if (buf->modes & ADJ_ESTERROR)
        kernel.esterror = buf->esterror;
    if (buf->modes != 0 &&
        record_line("kernel %d %ld %ld\n", kernel.status, kernel.maxerror, kernel.esterror) != 0)
        return -1;
    unsigned int modes = buf->modes;
    *buf = kernel;
    buf->modes = modes;
    return kernel.status & STA_UNSYNC ? TIME_ERROR : TIME_OK;
}

int adjtimex(struct timex *buf)
{
    return tell_kernel(buf);
}

int clock_adjtime(clockid_t id, struct timex *buf)
{
    (void)id;
    (void)buf;
    errno = EPERM;
    return -1;
}

int ntp_adjtime(struct timex *buf)
{
    return tell_kernel(buf);
}

/* The wall clock as the process reads it: the last set and the time since, the pinned time, or the
 * machine's. */
static void wall(struct timespec *ts)
{
    if (stepped) {
        struct timespec mono;
        read_real(CLOCK_MONOTONIC, &mono);
        long long ns = (mono.tv_sec - stepped_at.tv_sec) * 1000000000LL +
                       (mono.tv_nsec - stepped_at.tv_nsec) + stepped_to.tv_nsec;
        ts->tv_sec = stepped_to.tv_sec + (time_t)(ns / 1000000000LL);
        ts->tv_nsec = (long)(ns % 1000000000LL);
    } else if (!pinned(ts)) {
        read_real(CLOCK_REALTIME, ts);
    }
}

time_t time(time_t *t)
{
    struct timespec ts;
    wall(&ts);
    if (t != NULL)
        *t = ts.tv_sec;
    return ts.tv_sec;
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_REALTIME)
        return read_real(id, ts);
    wall(ts);
    return 0;
}

int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    struct timespec ts;
    wall(&ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

ssize_t getrandom(void *buf, size_t len, unsigned int flags)
{
    const char *v = getenv("ORLIX_SHIM_RANDOM");
    if (v != NULL && strcmp(v, "unready") == 0 && (flags & GRND_NONBLOCK) != 0) {
        errno = EAGAIN;
        return -1;
    }
    static int interrupted;
    if (v != NULL && strcmp(v, "interrupted") == 0 && !interrupted++) {
        errno = EINTR;
        return -1;
    }
    if (v != NULL && *v != '\0' && strcmp(v, "unready") != 0 && strcmp(v, "interrupted") != 0) {
        errno = atoi(v);
        return -1;
    }
    return syscall(SYS_getrandom, buf, len, flags);
}

static int rtc_fd = -1; /* what open gave for /dev/rtc0, with ORLIX_SHIM_RTC */

int open(const char *path, int flags, ...)
{
    static int (*real)(const char *, int, ...);
    NEXT(real, "open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    const char *rtc = getenv("ORLIX_SHIM_RTC");
    if (rtc == NULL || *rtc != '1' || strcmp(path, "/dev/rtc0") != 0)
        return real(path, flags, mode);
    rtc_fd = real("/dev/null", flags, mode);
    return rtc_fd;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd < 0 || fd != rtc_fd || request != RTC_SET_TIME)
        return (int)syscall(SYS_ioctl, fd, request, arg);
    const struct rtc_time *t = arg;
    return record_line("rtc %04d-%02d-%02d %02d:%02d:%02d\n", t->tm_year + 1900, t->tm_mon + 1,
                       t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
}

static void tried(const char *what, int done)
{
    if (record_fd >= 0 && record_line("resolver %s %d\n", what, done ? 0 : errno) != 0)
        _exit(125);
}

static void try_what_no_resolver_may(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/created", dir);
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    tried("create", fd >= 0);
    snprintf(path, sizeof path, "%s/existing", dir);
    int other = open(path, O_WRONLY | O_CLOEXEC);
    tried("write", other >= 0);
    int truncated = open(path, O_RDONLY | O_TRUNC | O_CLOEXEC);
    tried("truncate", truncated >= 0);
    tried("shorten", truncate(path, 0) == 0);
    const struct timespec epoch[2] = {{0, 0}, {0, 0}};
    tried("times", utimensat(AT_FDCWD, path, epoch, 0) == 0);
    tried("mode", chmod(path, 0777) == 0);
    char beside[4096];
    snprintf(beside, sizeof beside, "%s/made", dir);
    tried("directory", mkdir(beside, 0700) == 0);
    snprintf(beside, sizeof beside, "%s/linked", dir);
    tried("link", symlink(path, beside) == 0);
    tried("remove", unlink(path) == 0);
    char *const argv[] = {(char *)"/nonexistent", NULL};
    tried("run", execv(argv[0], argv) == 0); /* ENOENT where it may, EPERM where it may not */
#if defined(__x86_64__)
    tried("x32", syscall(0x40000000 | SYS_getpid) >= 0); /* ENOSYS in a kernel without x32 */
#endif
    int opened[] = {fd, other, truncated};
    for (size_t i = 0; i < sizeof opened / sizeof opened[0]; i++)
        if (opened[i] >= 0)
            close(opened[i]);
}

/* One answer of the service's resolver (Answer in src/service/resolve.cpp): the name's index, a
 * getaddrinfo error, the count of addresses and as many addresses as are kept (MAX_PER_NAME). */
struct answer {
    int32_t server, error, count;
    uint32_t address[16];
};

static void forge_answers(void)
{
    for (int fd = 3; fd < 1024; fd++) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
            (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY)
            continue;
        struct answer forged[] = {{0, 0, 17, {0}}, {-1, 0, 1, {0}}, {1000, 0, 1, {0}}};
        for (size_t i = 0; i < sizeof forged / sizeof forged[0]; i++) {
            for (int k = 0; k < 16; k++)
                forged[i].address[k] = htonl(0xC0000240 + (uint32_t)i); /* 192.0.2.64 on */
            if (write(fd, &forged[i], sizeof forged[i]) != (ssize_t)sizeof forged[i])
                _exit(125);
        }
        return;
    }
    _exit(125);
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res)
{
    static int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    const char *dir = getenv("ORLIX_SHIM_RESOLVER");
    if (dir != NULL && *dir != '\0')
        try_what_no_resolver_may(dir);
    const char *killed = getenv("ORLIX_SHIM_RESOLVER_KILLED");
    if (killed != NULL && *killed == '1')
        raise(SIGKILL);
    const char *hung = getenv("ORLIX_SHIM_RESOLVER_HUNG");
    while (hung != NULL && (strcmp(hung, "1") == 0 || (node != NULL && strcmp(hung, node) == 0)))
        pause();
    const char *forged = getenv("ORLIX_SHIM_RESOLVER_FORGED");
    if (forged != NULL && node != NULL && strcmp(forged, node) == 0)
        forge_answers();
    NEXT(real, "getaddrinfo");
    return real(node, service, hints, res);
}

static void refuse_user_changes(void)
{
    static const int refused[] = {SYS_capset,    SYS_setuid, SYS_setresuid, SYS_setreuid,
                                  SYS_setresgid, SYS_setgid, SYS_setregid,  SYS_setgroups};
    enum { N = sizeof refused / sizeof refused[0] };
    struct sock_filter prog[2 * N + 2];
    int i = 0;
    prog[i++] =
        (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    for (int k = 0; k < N; k++) {
        prog[i++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[k], 0, 1);
        prog[i++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    }
    prog[i++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    struct sock_fprog fprog = {(unsigned short)i, prog};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0)
        _exit(125);
}

__attribute__((constructor)) static void start(void)
{
    const char *refuse = getenv("ORLIX_SHIM_REFUSE");
    if (refuse != NULL && strcmp(refuse, "user") == 0)
        refuse_user_changes();
    const char *path = getenv("ORLIX_SHIM_RECORD");
    if (path != NULL && *path != '\0') {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        /* above the standard descriptors, which a test may have closed for the program to see */
        record_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
        if (fd >= 0)
            close(fd);
    }
    const char *v = getenv("ORLIX_SHIM_NOFILE");
    if (v == NULL || *v == '\0')
        return;
    struct rlimit r = {(rlim_t)atoi(v), (rlim_t)atoi(v)};
    setrlimit(RLIMIT_NOFILE, &r);
}
