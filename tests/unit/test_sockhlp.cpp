// The socket functions and the control protocol client helpers of sockhlp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/settings.h"
#include "net/sockhlp.h"
#include "proto/stream.h"
#include "fixtures.h"

namespace {

int sock_opt(int fd, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, name, &v, &len);
    return v;
}

class SockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_server_state();
        settings_edit()->http_timeout_ms = 3000;
    }
    void TearDown() override
    {
        for (int fd : fds_)
            if (fd > 0)
                close(fd);
    }
    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
};

// ---------------------------------------------------------------- socket helpers

TEST_F(SockTest, ServerSocketListensOnEveryAddress)
{
    OutputCapture out;
    out.start();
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
    int c = keep(SocketOpenStream("127.0.0.1", ntohs(a.sin_port)));
    EXPECT_GT(c, 0) << "a connection to it succeeds";
}

TEST_F(SockTest, ServerSocketOnTakenPortFailsWithoutLeak)
{
    int taken = keep(CreateSeverSocket(0));
    ASSERT_GT(taken, 0);
    const int port = local_port(taken);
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
    int fd = keep(SocketOpenUDP(0, 0));
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(out.stop(), "");
    ASSERT_GT(fd, 0);
    EXPECT_EQ(sock_opt(fd, SO_TYPE), SOCK_DGRAM);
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
    EXPECT_EQ(SocketOpenUDP(taken, 0), -1);
    EXPECT_EQ(err.stop(), "cannot bind the socket: " + std::string(strerror(EADDRINUSE)) + "\n");
    EXPECT_EQ(count_open_fds(), before);

    OutputCapture out;
    out.start();
    int fd = keep(SocketOpenUDP(0, 65536));
    std::string text = out.stop();
    ASSERT_GT(fd, 0);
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
    const bool zero_open = fd_is_open(0);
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

TEST_F(SockTest, OpenStreamConnectsBlocking)
{
    int srv = keep(CreateSeverSocket(0));
    ASSERT_GT(srv, 0);
    int c = keep(SocketOpenStream("127.0.0.1", local_port(srv)));
    ASSERT_GT(c, 0);
    EXPECT_FALSE(fcntl(c, F_GETFL) & O_NONBLOCK);
    int t = keep(SocketOpenStreamTimed("127.0.0.1", local_port(srv), 500));
    ASSERT_GT(t, 0);
    EXPECT_FALSE(fcntl(t, F_GETFL) & O_NONBLOCK) << "blocking again after the timed connect";
}

TEST_F(SockTest, OpenStreamToClosedPortFails)
{
    int port = 0;
    ASSERT_GE(keep(refused_loopback_port(&port)), 0);
    const int before = count_open_fds();
    for (int timeout : {0, 500}) {
        OutputCapture err(2);
        err.start();
        EXPECT_EQ(SocketOpenStreamTimed("127.0.0.1", port, timeout), -1);
        EXPECT_EQ(err.stop(), "cannot connect to the server 127.0.0.1:" + std::to_string(port) +
                                  "\n");
    }
    OutputCapture err(2);
    err.start();
    EXPECT_EQ(SocketOpenStream("127.0.0.1", port), -1);
    EXPECT_EQ(SocketOpenStream("no.such.address", port), -1);
    EXPECT_EQ(err.stop(), "cannot connect to the server 127.0.0.1:" + std::to_string(port) +
                              "\ncannot connect to the server no.such.address:" +
                              std::to_string(port) + "\n");
    EXPECT_EQ(count_open_fds(), before) << "no descriptor left open";
}

// ---------------------------------------------------------------- control-protocol client

TEST_F(SockTest, IsDataReadAndDoRead)
{
    int sv[2];
    ASSERT_TRUE(make_socket_pair(sv));
    keep(sv[0]);
    keep(sv[1]);
    EXPECT_EQ(IsDataRead(sv[0], 0, 0), 0) << "nothing to read";

    char buf[33];
    OutputCapture out;
    out.start();
    EXPECT_EQ(DoRead(sv[0], buf, 32, 0, 1000), -1);
    EXPECT_EQ(out.stop(), "Select timeout fd:" + std::to_string(sv[0]) + ", t:1000\n");

    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    EXPECT_EQ(IsDataRead(sv[0], 1, 0), 1);
    out.start();
    EXPECT_EQ(DoRead(sv[0], buf, 32, 1, 0), 0);
    EXPECT_EQ(out.stop(), "recv <<'hello'<< \n");
    EXPECT_STREQ(buf, "hello");

    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    EXPECT_EQ(DoRead(sv[0], buf, 4, 1, 0), 0);
    EXPECT_STREQ(buf, "0123") << "at most size bytes, then a NUL";

    close(sv[1]);
    fds_.pop_back();
    read_available(sv[0]);
    out.start();
    EXPECT_EQ(DoRead(sv[0], buf, 32, 1, 0), -1);
    EXPECT_EQ(out.stop().rfind("Ctrl Socket recv failed ", 0), 0u);

    const int dead = 60;  // closed, inside the descriptor table (select() ignores bits beyond it)
    ASSERT_FALSE(fd_is_open(dead));
    EXPECT_EQ(IsDataRead(dead, 0, 0), -1);
    out.start();
    EXPECT_EQ(DoRead(dead, buf, 32, 0, 0), -1);
    EXPECT_EQ(out.stop().rfind("Select failed fd:" + std::to_string(dead) + " ", 0), 0u);
}

TEST_F(SockTest, SocketSendCmdNeedsExactlyOk)
{
    const struct {
        std::string reply;
        int sign;  // expected sign of the result
    } cases[] = {
        {"OK.\r\n", 0},       {"FAILED.\r\n", -1}, {"OK.\r\nX", 1}, {"OK.\r", -1},
        {"OK.\n", -1},        {" OK.\r\n", -1},    {"OK", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        int sv[2];
        ASSERT_TRUE(make_socket_pair(sv));
        ASSERT_EQ(write(sv[1], c.reply.data(), c.reply.size()), (ssize_t)c.reply.size());
        OutputCapture out;
        out.start();
        const int rc = SocketSendCMD(sv[0], "ADDPID 100\r\n", 1);
        std::string text = out.stop();
        EXPECT_EQ((rc > 0) - (rc < 0), c.sign) << rc;
        EXPECT_EQ(read_available(sv[1]), "ADDPID 100\r\n") << "the command as given";
        EXPECT_EQ(text.rfind("send >> 'ADDPID 100\r\n >>\n", 0), 0u) << text;
        close(sv[0]);
        close(sv[1]);
    }

    int sv[2];
    ASSERT_TRUE(make_socket_pair(sv));
    keep(sv[0]);
    keep(sv[1]);
    EXPECT_NE(SocketSendCMD(sv[0], "GETTIME\r\n", 0), 0) << "no reply";
    ASSERT_EQ(write(sv[1], "OK.\r\n", 5), 5);
    EXPECT_EQ(DVBSetTuner(sv[0], 11778, 27500), 0);
    EXPECT_EQ(read_available(sv[1]),
              "GETTIME\r\nSETTUNER 2\t11778\t27500\t0\t0\t2\t3\t0\t852\t851\t850\t85\t0\t0\t0\t24"
              "\t0\t\r\n");
    ASSERT_EQ(write(sv[1], "FAILED.\r\n", 9), 9);
    EXPECT_NE(DVBSetTuner(sv[0], -1, 0), 0);
}

// Reads one line (up to LF, at most 127 bytes, 5 s) from fd.
std::string read_line(int fd)
{
    std::string line;
    char c = 0;
    while (line.size() < 128 && IsDataRead(fd, 5, 0) == 1 && read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

// What one DVBConnectSrvPorts call sent as its two SETID lines (control,
// stream), answered as the server answers them; its result in *rc.
std::vector<std::string> connect_and_record(int *rc)
{
    int cport = 0, sport = 0;
    const int cl = loopback_socket(SOCK_STREAM, &cport);
    const int sl = loopback_socket(SOCK_STREAM, &sport);
    std::vector<std::string> lines;
    if (cl < 0 || sl < 0 || listen(cl, 1) < 0 || listen(sl, 1) < 0)
        return lines;
    std::thread server([&] {
        const int c = accept(cl, nullptr, nullptr);
        lines.push_back(read_line(c));
        const int s = accept(sl, nullptr, nullptr);
        lines.push_back(read_line(s));
        if (write(c, "OK.\r\n", 5) != 5 || write(s, g_STREAM_RESP, STREAM_RESP_LEN) != STREAM_RESP_LEN)
            lines.push_back("answer failed");
        close(c);
        close(s);
    });
    int ctrl = -1, stream = -1;
    OutputCapture out;
    out.start();
    *rc = DVBConnectSrvPorts("127.0.0.1", cport, sport, &ctrl, &stream);
    out.stop();
    server.join();
    SocketClose(ctrl, stream);
    close(cl);
    close(sl);
    return lines;
}

// True for "SETID {8-4-4-4-12 upper-case hex digits}" CR LF.
bool is_guid_setid(const std::string &line)
{
    const std::string form = "SETID {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}\r\n";
    if (line.size() != form.size())
        return false;
    for (size_t i = 0; i < form.size(); i++) {
        const char c = line[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (form[i] == 'X' ? !hex : c != form[i])
            return false;
    }
    return true;
}

TEST_F(SockTest, ConnectSrvDrawsOneIdPerPair)
{
    std::vector<std::string> ids;
    for (int call = 0; call < 2; call++) {
        int rc = -9;
        const std::vector<std::string> lines = connect_and_record(&rc);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(is_guid_setid(lines[0])) << lines[0];
        EXPECT_EQ(lines[0], lines[1]) << "both connections of a pair";
        ids.push_back(lines[0]);
    }
    EXPECT_NE(ids[0], ids[1]) << "each pair its own id";
}

TEST_F(SockTest, SockSetBlockingBothWays)
{
    int fd = keep(SocketOpenUDP(0, 0));
    ASSERT_GT(fd, 0);
    auto nonblocking = [fd] { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
    EXPECT_EQ(SockSetBlocking(fd, 1), 0);
    EXPECT_FALSE(nonblocking()) << "already blocking: unchanged";
    EXPECT_EQ(SockSetBlocking(fd, 0), 0);
    EXPECT_TRUE(nonblocking());
    EXPECT_EQ(SockSetBlocking(fd, 0), 0);
    EXPECT_TRUE(nonblocking()) << "already non-blocking: unchanged";
    EXPECT_EQ(SockSetBlocking(fd, 7), 0);
    EXPECT_FALSE(nonblocking());
}

}  // namespace
