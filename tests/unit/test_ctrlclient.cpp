// The client side of the tuner-control protocol (tools/ctrlclient): outgoing
// TCP, replies read with a time limit, SETTUNER, and the two connections of
// one client.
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

#include "ctrlclient.h"
#include "fixtures.h"
#include "net/sockhlp.h"
#include "proto/stream.h"

namespace {

class CtrlClientTest : public SocketTest {};

// ---------------------------------------------------------------- outgoing TCP

TEST_F(CtrlClientTest, OpenStreamConnectsBlocking)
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

TEST_F(CtrlClientTest, OpenStreamToClosedPortFails)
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

TEST_F(CtrlClientTest, IsDataReadAndDoRead)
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

TEST_F(CtrlClientTest, SocketSendCmdNeedsExactlyOk)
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

TEST_F(CtrlClientTest, ConnectSrvDrawsOneIdPerPair)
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

TEST_F(CtrlClientTest, SockSetBlockingBothWays)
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
