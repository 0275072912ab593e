// One HTTP exchange with the receiver, in steps; see exchange.h.

#include "tune/exchange.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/sockhlp.h"

int exchange_start(exchange_info *x, const char *host, int port, const char *request,
                   int64_t now_ms, int timeout_ms)
{
    const size_t len = strlen(request);
    if (len >= sizeof x->request)
        return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr;
    sock_addr4(&addr, inet_addr(host), port);
    const int rc = connect(fd, (const sockaddr *)&addr, sizeof addr);
    if (rc < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    x->sock = fd;
    x->connecting = rc < 0;
    memcpy(x->request, request, len + 1);
    x->request_len = (int)len;
    x->request_sent = 0;
    x->answer_len = 0;
    x->answer[0] = '\0';
    x->failed_rc = -1;
    x->closed = false;
    x->deadline_ms = timeout_ms > 0 ? now_ms + timeout_ms : INT64_MAX;
    return 0;
}

bool exchange_wants_write(const exchange_info *x)
{
    return x->connecting || x->request_sent < x->request_len;
}

// Offset of the first byte behind the head's empty line, or -1.
static int head_end(const exchange_info *x)
{
    const char *end = strstr(x->answer, "\r\n\r\n");
    return end ? (int)(end - x->answer) + 4 : -1;
}

// Sends what the socket takes of the request; 0, or -1 on failure.
static int send_request(exchange_info *x)
{
    if (x->connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(x->sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
            return -1;
        x->connecting = false;
    }
    const ssize_t n = send(x->sock, x->request + x->request_sent, x->request_len - x->request_sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    x->request_sent += (int)n;
    return 0;
}

// Reads what arrived of the answer; 1 when it is whole, 0 when more is to come, -1 on failure.
static int read_answer(exchange_info *x)
{
    const int room = (int)sizeof x->answer - 1 - x->answer_len;
    const ssize_t n = room > 0 ? recv(x->sock, x->answer + x->answer_len, room, MSG_DONTWAIT) : 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    x->failed_rc = n < 0 ? -1 : 0;
    x->closed = n == 0;
    if (n <= 0)
        return x->answer_len > 0 ? 1 : -1;  // closed, or the buffer is full
    x->answer_len += (int)n;
    x->answer[x->answer_len] = '\0';
    const int body = head_end(x);
    return (body > 0 && body < x->answer_len) ? 1 : 0;
}

int exchange_step(exchange_info *x)
{
    if (x->sock <= 0)
        return -1;
    if (exchange_wants_write(x))
        return send_request(x);
    return read_answer(x);
}

int exchange_body_any(const exchange_info *x)
{
    const int body = head_end(x);
    const bool http = strncmp(x->answer, "HTTP/1.", 7) == 0 && x->answer[7] != '\0';
    return (http && body > 0 && body < x->answer_len) ? body : -1;
}

int exchange_body(const exchange_info *x)
{
    const int body = exchange_body_any(x);
    return (body > 0 && strncmp(x->answer + 8, " 200", 4) == 0) ? body : -1;
}

int exchange_take(exchange_info *x)
{
    const int fd = x->sock;
    x->sock = -1;
    return fd;
}

void exchange_close(exchange_info *x)
{
    if (x->sock > 0)
        close(x->sock);
    x->sock = -1;
    x->connecting = false;
    x->request_len = x->request_sent = 0;
}
