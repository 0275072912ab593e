/*
 * fakedmx.c - LD_PRELOAD test double for the DVB demux ioctls.
 *
 * In tests the adapter directory holds FIFOs named demux<N> instead of
 * demux devices.  This library answers DMX_SET_BUFFER_SIZE,
 * DMX_SET_PES_FILTER, DMX_ADD_PID and DMX_REMOVE_PID on descriptors that
 * fstat() reports as FIFOs, so the server runs its normal code path.
 * Everything else goes to the C library's real ioctl.
 *
 * The frontend double: a regular file named frontend<N> in the adapter
 * folder stands for a tuner. FE_READ_STATUS, FE_READ_SIGNAL_STRENGTH and
 * FE_READ_SNR on it answer from its text, "status=0x1f signal=52000
 * snr=31000" (decimal or 0x hex, any order, blanks or newlines between),
 * read anew at every call; a value the file does not name is refused with
 * EOPNOTSUPP, as drivers do that cannot measure it. A descriptor not opened
 * O_RDONLY | O_NONBLOCK is refused with EPERM: a reader beside the receiver
 * must not hold the tuner or wait on it.
 *
 * Environment:
 *   FAKEDMX_LOG        file to append one line per faked call to
 *   FAKEDMX_FAIL       comma-separated list of NAME or NAME:NUM entries to
 *                      refuse (return -1, errno EINVAL); NAME is one of
 *                      SET_BUFFER_SIZE, SET_PES_FILTER, ADD_PID, REMOVE_PID;
 *                      NUM is compared with the pid (with the size for
 *                      SET_BUFFER_SIZE)
 *   FAKEDMX_FAIL_FILE  file with the same syntax (newlines also separate
 *                      entries), re-read at every call; an absent or empty
 *                      file means no entries
 *   FAKEDMX_NO_DUAL_STACK  when set and not empty, setsockopt() refuses to
 *                      turn IPV6_V6ONLY off (ENOPROTOOPT), as a system does
 *                      that keeps IPv6 and IPv4 sockets apart
 *
 * Log lines:
 *   SET_BUFFER_SIZE dev=demux0 size=1048576
 *   SET_PES_FILTER dev=demux0 pid=0 input=0 output=3 pes_type=20 flags=4
 *   ADD_PID dev=demux0 pid=256
 *   REMOVE_PID dev=demux0 pid=256
 *   FE_READ_STATUS dev=frontend0
 * with " refused" appended when the call was refused.
 *
 * <sys/ioctl.h> is deliberately not included: with _TIME_BITS=64 on 32-bit
 * glibc it renames ioctl to __ioctl_time64, which would clash with the two
 * definitions below.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/ioctl.h>
#include <linux/dvb/dmx.h>
#include <linux/dvb/frontend.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...);
int __ioctl_time64(int fd, unsigned long request, ...);

/* Look up the real function; the other name is the fallback. */
static ioctl_fn real_ioctl(int time64)
{
    static ioctl_fn cache[2];
    ioctl_fn f = __atomic_load_n(&cache[time64], __ATOMIC_ACQUIRE);
    if (f)
        return f;
    const char *first = time64 ? "__ioctl_time64" : "ioctl";
    const char *second = time64 ? "ioctl" : "__ioctl_time64";
    void *sym = dlsym(RTLD_NEXT, first);
    if (!sym)
        sym = dlsym(RTLD_NEXT, second);
    memcpy(&f, &sym, sizeof f); /* object -> function pointer, POSIX way */
    if (f)
        __atomic_store_n(&cache[time64], f, __ATOMIC_RELEASE);
    return f;
}

static const char *request_name(unsigned long request)
{
    /* Compare the low 32 bits: request numbers are 32-bit values and a
       caller may have passed one through a (sign-extended) int. */
    switch ((unsigned int)request) {
    case (unsigned int)DMX_SET_BUFFER_SIZE: return "SET_BUFFER_SIZE";
    case (unsigned int)DMX_SET_PES_FILTER:  return "SET_PES_FILTER";
    case (unsigned int)DMX_ADD_PID:         return "ADD_PID";
    case (unsigned int)DMX_REMOVE_PID:      return "REMOVE_PID";
    default:                                return NULL;
    }
}

static int is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Does the list s[0..len) (separated by ',' or newline) contain NAME or
   NAME:num for this call? */
static int list_matches(const char *s, size_t len, const char *name,
                        unsigned long num)
{
    size_t namelen = strlen(name);
    size_t i = 0;
    while (i < len) {
        size_t b = i, e;
        while (i < len && s[i] != ',' && s[i] != '\n')
            i++;
        e = i;
        i++; /* skip the separator */
        while (b < e && is_space(s[b]))
            b++;
        while (e > b && is_space(s[e - 1]))
            e--;
        if (e - b < namelen || memcmp(s + b, name, namelen) != 0)
            continue;
        b += namelen;
        while (b < e && is_space(s[b]))
            b++;
        if (b == e)
            return 1; /* NAME alone */
        if (s[b] != ':')
            continue; /* e.g. ADD_PIDX */
        b++;
        while (b < e && is_space(s[b]))
            b++;
        if (b == e)
            continue;
        unsigned long v = 0;
        int base = 10;
        if (e - b > 2 && s[b] == '0' && (s[b + 1] == 'x' || s[b + 1] == 'X')) {
            base = 16;
            b += 2;
        }
        int ok = 1;
        for (; b < e; b++) {
            char c = s[b];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else {
                ok = 0;
                break;
            }
            v = v * base + d;
        }
        if (ok && v == num)
            return 1;
    }
    return 0;
}

static int should_refuse(const char *name, unsigned long num)
{
    const char *env = getenv("FAKEDMX_FAIL");
    if (env && list_matches(env, strlen(env), name, num))
        return 1;
    const char *path = getenv("FAKEDMX_FAIL_FILE");
    if (path && *path) {
        int f = open(path, O_RDONLY | O_CLOEXEC);
        if (f >= 0) {
            char buf[4096];
            size_t len = 0;
            ssize_t n;
            while (len < sizeof buf &&
                   ((n = read(f, buf + len, sizeof buf - len)) > 0 ||
                    (n < 0 && errno == EINTR)))
                if (n > 0)
                    len += (size_t)n;
            close(f);
            if (list_matches(buf, len, name, num))
                return 1;
        }
    }
    return 0;
}

/* Basename of the path behind fd, or "?" (also when it does not fit in out) */
static void fd_devname(int fd, char *out, size_t outsz)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) {
        snprintf(out, outsz, "?");
        return;
    }
    path[n] = '\0';
    static const char deleted[] = " (deleted)";
    size_t dl = sizeof deleted - 1;
    if ((size_t)n > dl && strcmp(path + n - dl, deleted) == 0)
        path[n - dl] = '\0';
    const char *slash = strrchr(path, '/');
    const char *base = slash && slash[1] ? slash + 1 : path;
    int w = snprintf(out, outsz, "%s", base);
    if (w < 0 || (size_t)w >= outsz)
        snprintf(out, outsz, "?");
}

static void log_line(const char *line, size_t len)
{
    const char *path = getenv("FAKEDMX_LOG");
    if (!path || !*path)
        return;
    int f = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (f < 0)
        return;
    ssize_t r;
    do
        r = write(f, line, len);
    while (r < 0 && errno == EINTR);
    close(f);
}

/*
 * Answer a DMX request on a FIFO.  Returns 1 and stores the ioctl result in
 * *result if handled, 0 if the call must pass through.
 */
static int fake_dmx(int fd, unsigned long request, void *arg, int *result)
{
    const char *name = request_name(request);
    if (!name)
        return 0;

    int saved_errno = errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = saved_errno;
        return 0;
    }

    char dev[256];
    fd_devname(fd, dev, sizeof dev);

    char line[512];
    int len;
    unsigned long num;
    switch ((unsigned int)request) {
    case (unsigned int)DMX_SET_BUFFER_SIZE:
        num = (unsigned long)arg;
        len = snprintf(line, sizeof line, "%s dev=%s size=%lu", name, dev, num);
        break;
    case (unsigned int)DMX_SET_PES_FILTER: {
        const struct dmx_pes_filter_params *p = arg;
        if (!p) {
            errno = EFAULT;
            *result = -1;
            return 1;
        }
        num = p->pid;
        len = snprintf(line, sizeof line,
                       "%s dev=%s pid=%u input=%u output=%u pes_type=%u flags=%u",
                       name, dev, (unsigned)p->pid, (unsigned)p->input,
                       (unsigned)p->output, (unsigned)p->pes_type,
                       (unsigned)p->flags);
        break;
    }
    default: { /* ADD_PID, REMOVE_PID */
        const __u16 *pid = arg;
        if (!pid) {
            errno = EFAULT;
            *result = -1;
            return 1;
        }
        num = *pid;
        len = snprintf(line, sizeof line, "%s dev=%s pid=%u", name, dev,
                       (unsigned)*pid);
        break;
    }
    }
    if (len < 0)
        len = 0;
    if ((size_t)len > sizeof line - 10)
        len = (int)(sizeof line - 10); /* room for " refused\n" */

    int refuse = should_refuse(name, num);
    if (refuse) {
        memcpy(line + len, " refused", 8);
        len += 8;
    }
    line[len++] = '\n';
    log_line(line, (size_t)len);

    if (refuse) {
        errno = EINVAL;
        *result = -1;
    } else {
        errno = saved_errno;
        *result = 0;
    }
    return 1;
}

static const char *fe_request_name(unsigned long request)
{
    switch ((unsigned int)request) {
    case (unsigned int)FE_READ_STATUS:          return "FE_READ_STATUS";
    case (unsigned int)FE_READ_SIGNAL_STRENGTH: return "FE_READ_SIGNAL_STRENGTH";
    case (unsigned int)FE_READ_SNR:             return "FE_READ_SNR";
    default:                                    return NULL;
    }
}

/* The value of "key=" in the text s (NUL-terminated): 1 and *value, or 0. */
static int fe_value(const char *s, const char *key, unsigned long *value)
{
    size_t klen = strlen(key);
    for (const char *p = s; (p = strstr(p, key)) != NULL; p += klen) {
        if ((p != s && !is_space(p[-1])) || p[klen] != '=')
            continue;
        char *end = NULL;
        errno = 0;
        *value = strtoul(p + klen + 1, &end, 0);
        if (errno == 0 && end != p + klen + 1 && (*end == '\0' || is_space(*end)))
            return 1;
    }
    return 0;
}

/*
 * Answer a frontend request on a regular file named frontend<N>.  Returns 1
 * and stores the ioctl result in *result if handled, 0 if it must pass through.
 */
static int fake_fe(int fd, unsigned long request, void *arg, int *result)
{
    const char *name = fe_request_name(request);
    if (!name)
        return 0;
    int saved_errno = errno;
    struct stat st;
    char dev[256];
    fd_devname(fd, dev, sizeof dev);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || strncmp(dev, "frontend", 8) != 0) {
        errno = saved_errno;
        return 0;
    }
    char text[256];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    text[n > 0 ? n : 0] = '\0';
    int flags = fcntl(fd, F_GETFL);
    int err = 0;
    unsigned long v = 0;
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY || !(flags & O_NONBLOCK))
        err = EPERM;
    else if (!fe_value(text, (unsigned int)request == (unsigned int)FE_READ_STATUS ? "status"
                       : (unsigned int)request == (unsigned int)FE_READ_SNR ? "snr" : "signal", &v))
        err = EOPNOTSUPP;
    else if (!arg)
        err = EFAULT;
    char line[320];
    int len = snprintf(line, sizeof line, "%s dev=%s%s\n", name, dev, err ? " refused" : "");
    if (len > 0 && (size_t)len < sizeof line)
        log_line(line, (size_t)len);
    if (err) {
        errno = err;
        *result = -1;
        return 1;
    }
    if ((unsigned int)request == (unsigned int)FE_READ_STATUS) {
        fe_status_t status = (fe_status_t)v;
        memcpy(arg, &status, sizeof status);
    } else {
        __u16 value = (__u16)v;
        memcpy(arg, &value, sizeof value);
    }
    errno = saved_errno;
    *result = 0;
    return 1;
}

static int do_ioctl(int time64, int fd, unsigned long request, void *arg)
{
    int result;
    if (fake_dmx(fd, request, arg, &result) || fake_fe(fd, request, arg, &result))
        return result;
    ioctl_fn real = real_ioctl(time64);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, arg);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return do_ioctl(0, fd, request, arg);
}

int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return do_ioctl(1, fd, request, arg);
}

typedef int (*setsockopt_fn)(int, int, int, const void *, socklen_t);

/* The C library's setsockopt(), but with FAKEDMX_NO_DUAL_STACK set one that
 * cannot turn IPV6_V6ONLY off. */
int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    const char *env = getenv("FAKEDMX_NO_DUAL_STACK");
    int on = 1;
    if (value && len >= (socklen_t)sizeof on)
        memcpy(&on, value, sizeof on);
    if (env && *env && level == IPPROTO_IPV6 && name == IPV6_V6ONLY && on == 0) {
        errno = ENOPROTOOPT;
        return -1;
    }
    static setsockopt_fn cache;
    setsockopt_fn real = __atomic_load_n(&cache, __ATOMIC_ACQUIRE);
    if (!real) {
        void *sym = dlsym(RTLD_NEXT, "setsockopt");
        memcpy(&real, &sym, sizeof real);
        if (!real) {
            errno = ENOSYS;
            return -1;
        }
        __atomic_store_n(&cache, real, __ATOMIC_RELEASE);
    }
    return real(fd, level, name, value, len);
}
