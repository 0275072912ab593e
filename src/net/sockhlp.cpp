// Socket helpers of the server: listeners, UDP, closing, random bytes.
#include "net/sockhlp.h"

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

#include "net/peer.h"

void sock_addr4(sockaddr_in *addr, in_addr_t ip, int port)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons((uint16_t)port);
    addr->sin_addr.s_addr = ip;
}

// Closes fd after a failed setup step, keeping errno for the caller's report.
static int fail_close(int fd, const char *what)
{
    perror(what);
    close(fd);
    return -1;
}

int CreateSeverSocket(int port)
{
    // The address is passed explicitly because a null pointer would ask CreateSeverSocketPeer for
    // the socket that serves IPv6 and IPv4 together.
    const net_peer any = {};  // 0.0.0.0
    return CreateSeverSocketPeer(&any, port);
}

// Makes the new TCP socket fd listen on addr (len bytes), port being its
// port as the log names it: fd, or -1 (logged, fd closed).
static int listen_on(int fd, const sockaddr *addr, socklen_t len, int port)
{
    int one = 1;
    // Must be set before bind: it lets a restarted server take its port again while old
    // connections on it are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        return fail_close(fd, "Server-setsockopt() error!");
    if (bind(fd, addr, len) < 0)
        return fail_close(fd, "Server-bind() error!");
    if (listen(fd, 10) < 0)
        return fail_close(fd, "Server-listen() error!");
    printf("Server-listen() at %d , %d\n", port, fd);
    return fd;
}

int dual_socket(int type)
{
    // SOCK_CLOEXEC is combined with type so that the descriptor is closed on exec from the moment
    // it exists.
    const int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -2;
    // Set explicitly because the default for IPV6_V6ONLY is a system setting, and before any bind,
    // after which it can no longer be changed.
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
        close(fd);
        return -3;
    }
    return fd;
}

int CreateSeverSocketPeer(const net_peer *addr, int port)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    int fd;
    if (!addr) {
        fd = dual_socket(SOCK_STREAM);
        // Passes on -2 or -3 unlogged, so the caller can tell a system without such sockets from a
        // failed step, which gives -1.
        if (fd < 0)
            return fd;
        sockaddr_in6 any;
        // The cleared address is ::, which with IPV6_V6ONLY off takes in every IPv4 address as
        // well.
        memset(&any, 0, sizeof any);
        any.sin6_family = AF_INET6;
        any.sin6_port = htons((uint16_t)port);
        memcpy(&ss, &any, sizeof any);
        len = sizeof any;
    } else {
        const int family = addr->family == PEER_V6 ? AF_INET6 : AF_INET;
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            perror("Server-socket() error!");
            return -1;
        }
        const int on = 1;
        // With IPv6 only, a listener on :: leaves the same port free for a separate IPv4 listener.
        if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
            return fail_close(fd, "Server-setsockopt() error!");
        // family was chosen from addr itself, so peer_sockaddr has a form for it and does not
        // return 0.
        len = peer_sockaddr(addr, family, (uint16_t)port, &ss);
    }
    return listen_on(fd, (const sockaddr *)&ss, len, port);
}

// Reads SO_RCVBUF for the log; 0 when the read fails.
static int read_rcvbuf(int fd)
{
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) < 0) {
        printf("read SO_RCVBUF failed %d\n", errno);
        return 0;
    }
    return size;
}

int SocketOpenUDP(int port, int rcvbuf_size)
{
    return SocketOpenUDPAt(htonl(INADDR_ANY), port, rcvbuf_size);
}

int SocketOpenUDPAt(in_addr_t ip, int port, int rcvbuf_size)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("cannot create communicating socket");
        return -1;
    }
    // With port 0 or less the socket stays unbound and ip is ignored; the system picks a port at
    // the first send.
    if (port > 0) {
        sockaddr_in addr;
        sock_addr4(&addr, ip, port);
        if (bind(fd, (sockaddr *)&addr, sizeof addr) < 0)
            return fail_close(fd, "cannot bind the socket");
    }
    if (rcvbuf_size == 0)
        return fd;
    printf("recv buffer size:%d\n", read_rcvbuf(fd));
    // A refused size is only logged and the socket is still returned, with the buffer it had.
    // Linux doubles the size it is given and caps it at a system limit, so the size read back
    // below can differ from the one requested.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_size, sizeof rcvbuf_size) < 0)
        printf("set SO_RCVBUF failed %d\n", errno);
    else
        printf("set SO_RCVBUF to %d\n", rcvbuf_size);
    printf("set recv buffer size:%d\n", read_rcvbuf(fd));
    return fd;
}

void SocketClose(int fd1, int fd2)
{
    // 0 stands for "no socket" here, so a descriptor that is really 0 is left open.
    if (fd1 > 0)
        close(fd1);
    if (fd2 > 0)
        close(fd2);
}

int random_bytes(uint8_t *raw, int size)
{
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int got = 0;
    // read may return fewer bytes than asked, so the loop continues from got; a signal only causes
    // a retry, while an error or end of file stops it.
    while (got < size) {
        const ssize_t n = read(fd, raw + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (int)n;
    }
    close(fd);
    // After -1, raw may be partly filled.
    return got == size ? 0 : -1;
}
