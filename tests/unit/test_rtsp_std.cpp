// Unit tests of standard RTSP's session time: how long a client that did
// SETUP keeps its session without a request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include "dvbsu.h"
#include "fixtures.h"
#include "rtp.h"
#include "rtsp_std.h"

namespace {

TEST(RtspStdSession, LivesItsTimeoutFromTheLastRequest)
{
    constexpr int64_t T = RTSP_SESSION_TIMEOUT_S * 1000;
    const struct {
        const char *name;
        int rtp_mode;
        bool playing;
        int64_t quiet_ms;  // since the last request
        bool expired;
    } cases[] = {
        {"before SETUP: the idle limit's, not the session's", 0, false, 10 * T, false},
        {"TCP playing: its stream shows it is there", RTP_TCP, true, 10 * T, false},
        {"TCP paused, within its timeout", RTP_TCP, false, T - 1, false},
        {"TCP paused, past its timeout", RTP_TCP, false, T, true},
        {"UDP playing, within its timeout", RTP_UDP, true, T - 1, false},
        {"UDP playing, past its timeout", RTP_UDP, true, T, true},
        {"UDP paused, past the first-request limit", RTP_UDP, false, 15000, false},
        {"UDP playing, its RTCP heard within its timeout", RTP_UDP, true, -1, false},
    };
    demux_info demux = {};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        client_info c = {};
        c.sock = 5;
        c.flags = CLI_RTSP | CLI_RTP;
        c.rtp_mode = k.rtp_mode;
        c.chain = k.playing ? &demux : nullptr;
        c.since_ms = 1000;
        c.heard_ms = 2000;
        int64_t now = 2000 + k.quiet_ms;
        if (k.quiet_ms < 0) {  // a request long ago, an RTCP datagram a moment ago
            now = 2000 + 10 * T;
            c.rtcp_ms = now - 1;
        }
        EXPECT_EQ(rtsp_std_expired(&c, now), k.expired);
    }
}

// Sends an empty RTCP receiver report from fd to the server's RTCP port and
// waits (2 s at most) until it is there to be read.
static void send_rtcp(int fd)
{
    sockaddr_in to = loopback_addr(local_port(rtcp_udp_sock));
    const char rr[8] = {(char)0x80, (char)201, 0, 1};
    EXPECT_EQ(sendto(fd, rr, sizeof rr, 0, (const sockaddr *)&to, sizeof to), (ssize_t)sizeof rr);
    pollfd p = {rtcp_udp_sock, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
}

TEST(RtspStdSession, RtcpFromTheClientRenewsItsSessionAlone)
{
    reset_server_state();
    const int rtp_port = rtp_udp_open();
    ASSERT_GT(rtp_port, 0);
    EXPECT_EQ(rtp_port % 2, 0) << "RTP on an even port";
    EXPECT_EQ(local_port(rtcp_udp_sock), rtp_port + 1) << "RTCP on the port above";
    EXPECT_TRUE(FD_ISSET(rtcp_udp_sock, &master));
    // Two UDP sessions from 127.0.0.1; the first one's RTCP comes from our socket.
    int port = 0;
    const int fd = loopback_socket(SOCK_DGRAM, &port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; i++) {
        client_info *c = &client_infos[client_info_count++];
        c->sock = 50 + i;  // made up: never used as a descriptor
        c->flags = CLI_RTSP | CLI_RTP;
        c->rtp_mode = RTP_UDP;
        c->rtp_port = (uint16_t)(port - 1 - 2 * i);
        c->peer_addr = htonl(INADDR_LOOPBACK);
    }
    send_rtcp(fd);
    rtcp_read(12345);
    EXPECT_EQ(client_infos[0].rtcp_ms, 12345);
    EXPECT_EQ(client_infos[1].rtcp_ms, 0) << "another client's session is not renewed";
    client_infos[1].rtp_mode = RTP_TCP;  // the same ports, but RTP over TCP
    client_infos[1].rtp_port = client_infos[0].rtp_port;
    send_rtcp(fd);
    rtcp_read(23456);
    EXPECT_EQ(client_infos[0].rtcp_ms, 23456);
    EXPECT_EQ(client_infos[1].rtcp_ms, 0) << "nor one that plays over TCP";
    close(fd);
    reset_server_state();
}

}  // namespace
