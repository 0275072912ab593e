// The client side of the tuner-control protocol, for client programs and
// tests: outgoing TCP, replies read with a time limit, SETTUNER, and the
// control and stream connections of one client.
#include "ctrlclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "net/sockhlp.h"

// The identifier both connections of one DVBConnectSrv call introduce
// themselves with: 16 random bytes in the GUID form {8-4-4-4-12}.
constexpr int CLIENT_ID_BYTES = 16;
constexpr int CLIENT_ID_LEN = 38;

// Waits at most timeout_ms for a non-blocking connect() on fd to finish;
// 0 when connected, -1 otherwise (errno says why).
static int wait_connected(int fd, int timeout_ms)
{
    if (fd >= FD_SETSIZE) {
        errno = EMFILE;
        return -1;
    }
    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(fd, &wr);
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(fd + 1, nullptr, &wr, nullptr, &tv);
    if (n <= 0) {
        if (n == 0)
            errno = ETIMEDOUT;
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
        if (err != 0)
            errno = err;
        return -1;
    }
    return 0;
}

// connect() that gives up after timeout_ms; the socket stays blocking.
static int connect_timed(int fd, const sockaddr_in *addr, int timeout_ms)
{
    if (timeout_ms <= 0)
        return connect(fd, (const sockaddr *)addr, sizeof *addr);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int rc = connect(fd, (const sockaddr *)addr, sizeof *addr);
    if (rc < 0 && errno == EINPROGRESS)
        rc = wait_connected(fd, timeout_ms);
    int saved = errno;
    if (fcntl(fd, F_SETFL, flags) < 0)
        return -1;
    errno = saved;
    return rc;
}

int SocketOpenStreamTimed(const char *host, int port, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "cannot create communication socket\n");
        return -1;
    }
    sockaddr_in addr;
    sock_addr4(&addr, inet_addr(host), port);
    if (connect_timed(fd, &addr, timeout_ms) < 0) {
        fprintf(stderr, "cannot connect to the server %s:%d\n", host, port);
        close(fd);
        return -1;
    }
    return fd;
}

int SocketOpenStream(const char *host, int port)
{
    return SocketOpenStreamTimed(host, port, 0);
}

int IsDataRead(int fd, long sec, long usec)
{
    if (fd < 0 || fd >= FD_SETSIZE)
        return -1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv = {sec, usec};
    int n = select(fd + 1, &rd, nullptr, nullptr, &tv);
    if (n <= 0)
        return n;
    return FD_ISSET(fd, &rd) ? 1 : -2;
}

int DoRead(int fd, char *buf, int size, long sec, long usec)
{
    int r = IsDataRead(fd, sec, usec);
    if (r == 0) {
        printf("Select timeout fd:%d, t:%ld\n", fd, usec);
        return -1;
    }
    if (r < 0) {
        printf("Select failed fd:%d %d\n", fd, errno);
        return -1;
    }
    int n = (int)recv(fd, buf, size, 0);
    if (n <= 0) {
        printf("Ctrl Socket recv failed %d\n", errno);
        return -1;
    }
    buf[n] = '\0';
    printf("recv <<'%s'<< \n", buf);
    return 0;
}

// Result of a reply check that got no reply at all: outside every byte-wise
// comparison result, so callers can tell the two apart.
constexpr int SOCK_NO_REPLY = 256;

// Byte-wise comparison of reply with "OK.\r\n": 0 when equal, else the
// difference of the first differing bytes.
static int reply_compare(const char *reply)
{
    const unsigned char *a = (const unsigned char *)reply;
    const unsigned char *b = (const unsigned char *)"OK.\r\n";
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (int)*a - (int)*b;
}

// Waits sec seconds for a reply of at most size bytes on sock and checks it.
static int await_ok(int sock, char *buf, int size, int sec)
{
    if (DoRead(sock, buf, size, sec, 0) < 0)
        return SOCK_NO_REPLY;
    return reply_compare(buf);
}

int SocketSendCMD(int sock, const char *cmd, int sec)
{
    send(sock, cmd, strlen(cmd), MSG_NOSIGNAL);
    printf("send >> '%s >>\n", cmd);
    char reply[32 + 1];
    return await_ok(sock, reply, 32, sec);
}

int SockSetBlocking(int fd, int blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    if (blocking) {
        if (!(flags & O_NONBLOCK))
            return 0;
        return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (flags & O_NONBLOCK)
        return 0;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int DVBSetTuner(int sock, int freq, int symrate)
{
    char line[160];
    int n = snprintf(line, sizeof line,
                     "SETTUNER 2\t%d\t%d\t0\t0\t2\t3\t0\t852\t851\t850\t85\t0\t0\t0\t24\t0\t\r\n",
                     freq, symrate);
    if (n < 0 || n >= (int)sizeof line)
        return -1;
    return SocketSendCMD(sock, line, 5);
}

// Draws a new identifier into id (CLIENT_ID_LEN characters and a NUL), so
// that no two clients share one; 0, or -1 when no random bytes came.
static int draw_client_id(char *id)
{
    uint8_t raw[CLIENT_ID_BYTES];
    if (random_bytes(raw, sizeof raw) < 0)
        return -1;
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    id[n++] = '{';
    for (int i = 0; i < CLIENT_ID_BYTES; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id[n++] = '-';
        id[n++] = hex[raw[i] >> 4];
        id[n++] = hex[raw[i] & 0x0F];
    }
    id[n++] = '}';
    id[n] = '\0';
    return n == CLIENT_ID_LEN ? 0 : -1;
}

// Sends the 46-byte "SETID <identifier>\r\n" line on fd.
static void send_setid(int fd, const char *id)
{
    char line[64];
    int n = snprintf(line, sizeof line, "SETID %s\r\n", id);
    if (n > 0 && n < (int)sizeof line)
        send(fd, line, n, MSG_NOSIGNAL);
}

int DVBConnectSrvPorts(const char *host, int ctrl_port, int stream_port,
                       int *ctrl_fd, int *stream_fd)
{
    char id[CLIENT_ID_LEN + 1];
    if (draw_client_id(id) < 0) {
        perror("no client id from /dev/urandom");
        *ctrl_fd = *stream_fd = -1;
        return -1;
    }
    *ctrl_fd = SocketOpenStream(host, ctrl_port);
    if (*ctrl_fd < 0)
        return -1;
    send_setid(*ctrl_fd, id);
    *stream_fd = SocketOpenStream(host, stream_port);
    if (*stream_fd < 0)
        return -2;
    send_setid(*stream_fd, id);
    char buf[512 + 1];
    int rc = await_ok(*ctrl_fd, buf, 512, 2);
    if (rc != 0)
        return rc;
    DoRead(*stream_fd, buf, 512, 1, 0);
    return 0;
}

int DVBConnectSrv(const char *host, int *ctrl_fd, int *stream_fd)
{
    return DVBConnectSrvPorts(host, 4012, 2345, ctrl_fd, stream_fd);
}
