// The socket helpers of the server (sockhlp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ctrlclient.h"
#include "net/sockhlp.h"
#include "fixtures.h"

namespace {

// Returns -1 when the query fails, since v starts there, so a failed getsockopt() is not taken for
// an option that is off (0).
int sock_opt(int fd, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, name, &v, &len);
    return v;
}

class SockTest : public SocketTest {};

// ---------------------------------------------------------------- socket helpers

TEST_F(SockTest, ServerSocketListensOnEveryAddress)
{
    OutputCapture out;
    out.start();
    // Port 0 lets the kernel pick a free port. The log line still shows the requested 0, so the
    // real port is read back with getsockname() below.
    int fd = keep(CreateSeverSocket(0));
    std::string text = out.stop();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(text, "Server-listen() at 0 , " + std::to_string(fd) + "\n");
    EXPECT_EQ(sock_opt(fd, SO_ACCEPTCONN), 1);
    EXPECT_EQ(sock_opt(fd, SO_REUSEADDR), 1);
    EXPECT_EQ(sock_opt(fd, SO_TYPE), SOCK_STREAM);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    sockaddr_in a;
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, (sockaddr *)&a, &len), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    // The kernel completes the handshake from the listen backlog, so the connect succeeds though
    // nothing here calls accept().
    int c = keep(SocketOpenStream("127.0.0.1", ntohs(a.sin_port)));
    EXPECT_GT(c, 0) << "a connection to it succeeds";
}

TEST_F(SockTest, ServerSocketOnTakenPortFailsWithoutLeak)
{
    int taken = keep(CreateSeverSocket(0));
    ASSERT_GT(taken, 0);
    const int port = local_port(taken);
    // Counted with the first socket already open and compared only after both captures have
    // stopped, so a difference can come only from the failing call.
    const int before = count_open_fds();
    OutputCapture err(2), out(1);
    err.start();
    out.start();
    EXPECT_EQ(CreateSeverSocket(port), -1);
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(err.stop(), "Server-bind() error!: " + std::string(strerror(EADDRINUSE)) + "\n");
    EXPECT_EQ(count_open_fds(), before) << "no descriptor left open";
}

TEST_F(SockTest, PortUsesLow16Bits)
{
    // A TCP port has 16 bits: 70000 - 65536 = 4464, which is the port the socket must end up on.
    int fd = CreateSeverSocket(70000);
    if (fd < 0)
        GTEST_SKIP() << "TCP port 4464 is taken on this machine";
    keep(fd);
    EXPECT_EQ(local_port(fd), 4464);

    int u = SocketOpenUDP(70000, 0);
    if (u < 0)
        GTEST_SKIP() << "UDP port 4464 is taken on this machine";
    keep(u);
    EXPECT_EQ(local_port(u), 4464);
}

TEST_F(SockTest, UdpUnboundAndSilent)
{
    OutputCapture out, err(2);
    out.start();
    err.start();
    // Port 0 asks for no bind and size 0 for no change of the receive buffer, so neither stream
    // gets a message.
    int fd = keep(SocketOpenUDP(0, 0));
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(out.stop(), "");
    ASSERT_GT(fd, 0);
    EXPECT_EQ(sock_opt(fd, SO_TYPE), SOCK_DGRAM);
    // getsockname() reports port 0 for an IPv4 socket that was never bound.
    EXPECT_EQ(local_port(fd), 0) << "not bound";
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(SockTest, UdpBindAndReceiveBuffer)
{
    int taken = 0;
    ASSERT_GT(keep(loopback_socket(SOCK_DGRAM, &taken)), 0);

    const int before = count_open_fds();
    OutputCapture err(2);
    err.start();
    // The port is held by the socket above, so bind() fails with EADDRINUSE. The helper must
    // report it, return -1 and close its own descriptor.
    EXPECT_EQ(SocketOpenUDP(taken, 0), -1);
    EXPECT_EQ(err.stop(), "cannot bind the socket: " + std::string(strerror(EADDRINUSE)) + "\n");
    EXPECT_EQ(count_open_fds(), before);

    OutputCapture out;
    out.start();
    int fd = keep(SocketOpenUDP(0, 65536));
    std::string text = out.stop();
    ASSERT_GT(fd, 0);
    // Linux doubles the requested size for its bookkeeping and caps it at a system limit, so the
    // expected text is built from what the socket reports, not from 65536.
    const int now = sock_opt(fd, SO_RCVBUF);
    EXPECT_NE(text.find("recv buffer size:"), std::string::npos) << text;
    EXPECT_NE(text.find("set SO_RCVBUF to 65536\n"), std::string::npos) << text;
    EXPECT_NE(text.find("set recv buffer size:" + std::to_string(now) + "\n"), std::string::npos)
        << text;
}

TEST_F(SockTest, SocketCloseSkipsZeroAndNegative)
{
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Descriptor 0 may be open or closed when the tests run, so its state is noted here and must
    // be the same after the calls.
    const bool zero_open = fd_is_open(0);
    // A negative first argument must not keep the second descriptor from being closed, and b,
    // which was not passed, must stay open.
    SocketClose(-1, a);
    EXPECT_FALSE(fd_is_open(a));
    EXPECT_TRUE(fd_is_open(b));
    const int before = count_open_fds();
    SocketClose(0, 0);
    SocketClose(-5, -1);
    EXPECT_EQ(count_open_fds(), before);
    EXPECT_EQ(fd_is_open(0), zero_open);
    a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    SocketClose(a, b);
    EXPECT_FALSE(fd_is_open(a));
    EXPECT_FALSE(fd_is_open(b));
}

}  // namespace
