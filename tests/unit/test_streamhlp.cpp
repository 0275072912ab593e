// Unit tests of the stream helpers for client programs: transport packets
// packed into UDP datagrams with a carried-over rest, and whole reads.
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fixtures.h"
#include "server_fixture.h"
#include "streamhlp.h"

namespace {

class UdpSendTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        int port = -1;
        rx_ = own(loopback_socket(SOCK_DGRAM, &port));
        ASSERT_GE(rx_, 0);
        to_ = loopback_addr(port);
        memset(&info_, 0, sizeof info_);
        info_.sock = own(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }

    // The datagrams that arrived, ended by a marker sent behind them (bounded waits).
    std::vector<std::string> arrived()
    {
        static const char marker[] = "end-of-test-datagrams";
        sendto(info_.sock, marker, sizeof marker - 1, 0, (const sockaddr *)&to_, sizeof to_);
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            pollfd p = {rx_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                ADD_FAILURE() << "the marker datagram did not arrive";
                return out;
            }
            ssize_t n = recv(rx_, buf, sizeof buf, 0);
            if (n < 0)
                continue;
            std::string d(buf, n);
            if (d == marker)
                return out;
            out.push_back(d);
        }
    }

    // ts_udp_send of data on the test's record.
    int pack(const std::string &data)
    {
        return ts_udp_send(&info_, &to_, (const uint8_t *)data.data(), (int)data.size());
    }

    int rx_ = -1;
    sockaddr_in to_;
    ts_udp_info info_;
};

TEST_F(UdpSendTest, DatagramsOfSevenPacketsWithCarryOver)
{
    struct Case {
        const char *name;
        std::vector<int> lens;
        std::vector<int> results;
        int datagrams;
        int space;
    } cases[] = {
        {"one packet", {188}, {0}, 0, 1128},
        {"seven packets", {188, 188, 188, 188, 188, 188, 188}, {0, 0, 0, 0, 0, 0, 1316}, 1, 0},
        {"3000 bytes", {3000}, {1316}, 2, 948},
        {"nothing", {0}, {0}, 0, 0},
        {"nothing onto a pending datagram", {188, 0}, {0, 0}, 0, 1128},
        {"completing and more", {188, 1128 + 1316 + 10}, {0, 1316}, 2, 1306},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        memset(info_.buf, 0, sizeof info_.buf);
        info_.space = 0;
        std::string all;
        for (size_t i = 0; i < k.lens.size(); i++) {
            const std::string data = pattern(k.lens[i], (int)i + 1);
            all += data;
            EXPECT_EQ(pack(data), k.results[i]) << "call " << i;
        }
        EXPECT_EQ(info_.space, k.space);
        const std::vector<std::string> got = arrived();
        ASSERT_EQ((int)got.size(), k.datagrams);
        for (int i = 0; i < k.datagrams; i++)
            EXPECT_EQ(got[i], all.substr(i * 1316, 1316)) << "datagram " << i;
        const size_t pending = 1316 - k.space;
        if (k.space > 0) {
            EXPECT_EQ(std::string((const char *)info_.buf, pending), all.substr(k.datagrams * 1316));
        }
    }
}

TEST_F(UdpSendTest, FailedSendEmptiesTheRecord)
{
    EXPECT_EQ(pack(pattern(188, 1)), 0);
    const int sock = info_.sock;
    info_.sock = -1;
    EXPECT_LT(pack(pattern(1200, 2)), 0);
    EXPECT_EQ(info_.space, 0);
    info_.sock = sock;
    EXPECT_TRUE(arrived().empty());
}

class ReadFullTest : public ServerTest {};

TEST_F(ReadFullTest, ExactCountOrTheFailingRead)
{
    int fds[2];
    ASSERT_TRUE(make_socket_pair(fds));
    char buf[188];
    const std::string part1 = pattern(100, 1), part2 = pattern(88, 2);
    ASSERT_TRUE(write_all(fds[1], part1));
    ASSERT_TRUE(write_all(fds[1], part2));
    EXPECT_EQ(read_full(fds[0], buf, 188), 188);
    EXPECT_EQ(std::string(buf, 188), part1 + part2);

    ASSERT_TRUE(write_all(fds[1], part1));
    shutdown(fds[1], SHUT_WR);
    EXPECT_EQ(read_full(fds[0], buf, 188), 0) << "100 bytes, then the end";
    EXPECT_EQ(std::string(buf, 100), part1);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(read_full(-1, buf, 0), 0) << "nothing asked, nothing read";
    EXPECT_EQ(read_full(-1, buf, 10), -1);
}

}  // namespace
