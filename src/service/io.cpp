// The service's files and lines: see io.h.
#include "io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Reads and replaces small files whole, builds paths under a directory taken from the environment,
// and reads the boot clock. Failures travel in errno: the file functions leave the reason there
// for their caller and fail prints it, so their clean-up calls must not overwrite it.
int fail(const char *what)
{
    std::fprintf(stderr, "orlix-service: %s: %s\n", what, std::strerror(errno));
    return 2;
}

long read_file(const char *path, char *text, size_t size)
{
    *text = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    size_t length = 0;
    ssize_t n = 0;
    while (length < size - 1 && (n = read(fd, text + length, size - 1 - length)) > 0)
        length += n;
    // One byte more tells a file that just fits from one too long: with a SIZE of 512, 511 bytes
    // are accepted and a 512th gives EFBIG.
    char more;
    bool too_long = n >= 0 && length == size - 1 && read(fd, &more, 1) > 0;
    if (too_long)
        errno = EFBIG;
    bool ok = n >= 0 && !too_long;
    int error = errno;
    close(fd);
    text[length] = '\0';
    errno = error;
    return ok ? static_cast<long>(length) : -1;
}

bool replace_file(const char *path, const char *text)
{
    char next[4200];
    std::snprintf(next, sizeof next, "%s.new", path);
    int fd = open(next, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t length = std::strlen(text);
    bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
    // The rename comes last, after a complete write and a successful close, so a failure leaves
    // PATH with its old content.
    ok = close(fd) == 0 && ok && rename(next, path) == 0;
    if (!ok) {
        int error = errno;
        unlink(next);
        errno = error;
    }
    return ok;
}

const char *in_directory(char (&path)[4096], const char *variable, const char *fallback,
                         const char *name)
{
    const char *directory = std::getenv(variable);
    std::snprintf(path, sizeof path, "%s/%s", directory ? directory : fallback, name);
    return path;
}

long long boottime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
