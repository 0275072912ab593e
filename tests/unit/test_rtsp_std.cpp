// Unit tests of standard RTSP's session time (how long a client that did
// SETUP keeps its session without a request) and of its RTCP: the receiver
// reports read, the sender reports composed and sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <vector>
#include <unistd.h>

#include "client/client.h"
#include "client/table.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "proto/rtp.h"
#include "proto/rtsp_std.h"
#include "fixtures.h"

namespace {

TEST(RtspStdSession, LivesItsTimeoutFromTheLastRequest)
{
    // In milliseconds, like the clock values below. The cases at T - 1 and T bracket the limit: a
    // session quiet for exactly T has already expired.
    constexpr int64_t T = RTSP_SESSION_TIMEOUT_S * 1000;
    const struct {
        const char *name;
        int rtp_mode;
        bool playing;
        // A negative value selects the RTCP case, where the loop sets the clock values itself
        // instead of adding this to the time of the last request.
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
    // Only the address matters: a client whose link.chain is set counts as playing, one with a
    // null chain as paused.
    demux_info demux = {};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        client_info c = {};
        c.sock = 5;
        c.flags = CLI_RTSP | CLI_RTP;
        c.rtp.mode = k.rtp_mode;
        c.link.chain = k.playing ? &demux : nullptr;
        c.since_ms = 1000;
        // The last request came a second after the client did. Counting from since_ms instead
        // would make the T - 1 cases T + 999 old and expire them.
        c.rx.heard_ms = 2000;
        int64_t now = 2000 + k.quiet_ms;
        // The request is then 10 * T old and the RTCP 1 ms old, so the session lives only if the
        // later of the two counts.
        if (k.quiet_ms < 0) {  // a request long ago, an RTCP datagram a moment ago
            now = 2000 + 10 * T;
            c.rtp.rtcp_ms = now - 1;
        }
        EXPECT_EQ(rtsp_std_expired(&c, now), k.expired);
    }
}

// Sends an empty RTCP receiver report from fd to the server's RTCP port and
// waits (2 s at most) until it is there to be read.
static void send_rtcp(int fd)
{
    // The port is asked of the bound socket, because rtp_udp_open chooses it at run time.
    sockaddr_in to = loopback_addr(local_port(rtcp_udp_sock));
    // Version 2 with a block count of 0, type 201, and a length of 1, which is two words less one:
    // 8 bytes. The last four, the sender's SSRC, are left zero by the initializer.
    const char rr[8] = {(char)0x80, (char)201, 0, 1};
    EXPECT_EQ(sendto(fd, rr, sizeof rr, 0, (const sockaddr *)&to, sizeof to), (ssize_t)sizeof rr);
    pollfd p = {rtcp_udp_sock, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
}

TEST(RtspStdSession, RtcpFromTheClientRenewsItsSessionAlone)
{
    // The client table and the RTP sockets are global. Starting from an empty table is what makes
    // the two clients added below client_infos[0] and [1].
    reset_server_state();
    const int rtp_port = rtp_udp_open(PEER_V4);
    ASSERT_GT(rtp_port, 0);
    EXPECT_EQ(rtp_port % 2, 0) << "RTP on an even port";
    EXPECT_EQ(local_port(rtcp_udp_sock), rtp_port + 1) << "RTCP on the port above";
    // Opening must also enter the RTCP socket in this descriptor set, or a select on the set would
    // not report its datagrams.
    EXPECT_TRUE(FD_ISSET(rtcp_udp_sock, &master));
    // Two UDP sessions from 127.0.0.1; the first one's RTCP comes from our socket.
    int port = 0;
    // port receives the number this socket is bound to. It becomes the source port of the RTCP
    // sent below, by which the server has to find the session.
    const int fd = loopback_socket(SOCK_DGRAM, &port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; i++) {
        client_info *c = &client_infos[client_info_count++];
        c->sock = 50 + i;  // made up: never used as a descriptor
        c->flags = CLI_RTSP | CLI_RTP;
        c->rtp.mode = RTP_UDP;
        // With port 40000 the first client has RTP 39999 and RTCP 40000, the second 39997 and
        // 39998. Both have the same address, so only the port tells whose report it is.
        c->rtp.port = (uint16_t)(port - 1 - 2 * i);
        c->rtp.rtcp_port = (uint16_t)(port - 2 * i);
        c->peer = peer_v4(htonl(INADDR_LOOPBACK), 0);
    }
    send_rtcp(fd);
    EXPECT_TRUE(rtp_socket_read(rtcp_udp_sock, 12345));
    EXPECT_EQ(client_infos[0].rtp.rtcp_ms, 12345);
    EXPECT_EQ(client_infos[1].rtp.rtcp_ms, 0) << "another client's session is not renewed";
    // From here on the transport mode must also keep this client out of the search, since reports
    // of a TCP client come in its own connection.
    client_infos[1].rtp.mode = RTP_TCP;  // the same ports, but RTP over TCP
    client_infos[1].rtp.port = client_infos[0].rtp.port;
    send_rtcp(fd);
    EXPECT_TRUE(rtp_socket_read(rtcp_udp_sock, 23456));
    EXPECT_EQ(client_infos[0].rtp.rtcp_ms, 23456);
    EXPECT_EQ(client_infos[1].rtp.rtcp_ms, 0) << "nor one that plays over TCP";
    // What is not RTCP renews nothing.
    const char junk[8] = {'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    sockaddr_in to = loopback_addr(local_port(rtcp_udp_sock));
    // The first byte, 'h' (0x68), has 01 in its top two bits where RTCP has version 2, so the
    // datagram is refused at its header.
    ASSERT_EQ(sendto(fd, junk, sizeof junk, 0, (const sockaddr *)&to, sizeof to), (ssize_t)sizeof junk);
    pollfd p = {rtcp_udp_sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // True here too: the result does not say that a valid report was read. That nothing was
    // renewed shows in rtcp_ms, which keeps 23456.
    EXPECT_TRUE(rtp_socket_read(rtcp_udp_sock, 34567));
    EXPECT_EQ(client_infos[0].rtp.rtcp_ms, 23456);
    close(fd);
    // Takes the clients with made-up descriptors out of the shared table before another test runs.
    reset_server_state();
}

// Appends a 24-byte report block about ssrc to v.
static void add_block(std::vector<uint8_t> *v, uint32_t ssrc, uint8_t loss, uint32_t lost, uint32_t jitter)
{
    // In order: the SSRC, the fraction lost in 1/256, the packets lost in 24 bits, the highest
    // sequence number and the jitter. That makes 16 bytes; the other 8, about the last sender
    // report, stay zero. The top byte of lost is not written.
    const uint8_t b[24] = {(uint8_t)(ssrc >> 24), (uint8_t)(ssrc >> 16), (uint8_t)(ssrc >> 8), (uint8_t)ssrc, loss,
                           (uint8_t)(lost >> 16), (uint8_t)(lost >> 8), (uint8_t)lost, 0, 0, 0x12, 0x34,
                           (uint8_t)(jitter >> 24), (uint8_t)(jitter >> 16), (uint8_t)(jitter >> 8), (uint8_t)jitter};
    v->insert(v->end(), b, b + 24);
}

// An RTCP packet of type pt with count report blocks (their bytes in blocks)
// behind its fixed part (8 bytes for RR, 28 for SR).
static std::vector<uint8_t> rtcp_packet(int pt, int count, const std::vector<uint8_t> &blocks)
{
    // The count is not checked against the bytes in blocks, so a case can build a packet that
    // claims more blocks than it holds.
    std::vector<uint8_t> v(pt == RTCP_PT_SR ? 28 : 8, 0);
    v.insert(v.end(), blocks.begin(), blocks.end());
    v[0] = (uint8_t)(0x80 | count);
    v[1] = (uint8_t)pt;
    // The length is in 32-bit words less one: an RR with one block is 32 bytes and gets 7, an SR
    // with one is 52 and gets 12. Only the low byte is written, which is enough up to 1024 bytes.
    v[3] = (uint8_t)(v.size() / 4 - 1);
    return v;
}

TEST(Rtcp, TakesTheReportBlockAboutTheClient)
{
    constexpr uint32_t OURS = 0x1234ABCD, OTHER = 0x55555555;
    std::vector<uint8_t> two, one, other;
    add_block(&two, OTHER, 9, 3, 700);
    // The count of lost packets is a signed 24-bit number, so 0xFFFFFE has to be sign-extended to
    // -2 and not read as 16777214. A loss of 64 is 64/256, a quarter.
    add_block(&two, OURS, 64, 0xFFFFFE, 4500);  // -2 lost: duplicates
    add_block(&one, OURS, 25, 40, 90);
    add_block(&other, OTHER, 7, 1, 11);
    std::vector<uint8_t> sdes_then_rr = rtcp_packet(RTCP_PT_RR, 1, one);
    // A well-formed packet of 8 bytes. The compound that begins with it is therefore refused for
    // its order alone, and the one that ends with it is accepted.
    const std::vector<uint8_t> sdes = {0x81, RTCP_PT_SDES, 0, 1, 0, 0, 0, 0};
    sdes_then_rr.insert(sdes_then_rr.begin(), sdes.begin(), sdes.end());
    std::vector<uint8_t> rr_then_sdes = rtcp_packet(RTCP_PT_RR, 0, {});
    rr_then_sdes.insert(rr_then_sdes.end(), sdes.begin(), sdes.end());
    // The SR has no blocks, so the reader must step over it by its length field, (6 + 1) * 4 = 28
    // bytes, to find the block in the RR behind it.
    const std::vector<uint8_t> sr_rr = [&] {
        std::vector<uint8_t> v = rtcp_packet(RTCP_PT_SR, 0, {});
        const std::vector<uint8_t> rr = rtcp_packet(RTCP_PT_RR, 1, one);
        v.insert(v.end(), rr.begin(), rr.end());
        return v;
    }();
    // The packet is 32 bytes long where two blocks would need 56. The reader must stop at the
    // packet's end and still use the block that is whole.
    std::vector<uint8_t> short_block = rtcp_packet(RTCP_PT_RR, 2, one);  // claims two, holds one
    const struct {
        const char *name;
        std::vector<uint8_t> data;
        // 1 when a block was taken, 0 for valid RTCP without a block, -1 for what is not an RTCP
        // compound.
        int rc;
        uint8_t loss;
        int32_t lost;
        uint32_t jitter;
    } cases[] = {
        {"RR: the block about our SSRC, not the first", rtcp_packet(RTCP_PT_RR, 2, two), 1, 64, -2, 4500},
        {"SR from the client with a block", rtcp_packet(RTCP_PT_SR, 1, one), 1, 25, 40, 90},
        {"SR, then an RR in the same datagram", sr_rr, 1, 25, 40, 90},
        {"no block about us: the first one", rtcp_packet(RTCP_PT_RR, 1, other), 1, 7, 1, 11},
        {"an RR without blocks and an SDES", rr_then_sdes, 0, 0, 0, 0},
        {"a count past the packet's length", short_block, 1, 25, 40, 90},
        {"begins with SDES: no RTCP compound", sdes_then_rr, -1, 0, 0, 0},
        {"version 1", {0x40, RTCP_PT_RR, 0, 1, 0, 0, 0, 0}, -1, 0, 0, 0},
        {"shorter than a header", {0x80, RTCP_PT_RR, 0}, -1, 0, 0, 0},
        {"an RTP packet", {0x80, 33, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, -1, 0, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh client for each case: the zeros expected after 0 and -1 mean that the report
        // fields were left untouched.
        client_info c = {};
        c.rtp.ssrc = OURS;
        EXPECT_EQ(rtcp_take(&c, k.data.data(), (int)k.data.size()), k.rc);
        // Counts reports, not blocks: the RR with two blocks adds 1 as well.
        EXPECT_EQ(c.rtp.rr_count, k.rc > 0 ? 1u : 0u);
        EXPECT_EQ(c.rtp.rr_loss, k.loss);
        EXPECT_EQ(c.rtp.rr_lost, k.lost);
        EXPECT_EQ(c.rtp.rr_jitter, k.jitter);
    }
}

TEST(Rtcp, InterleavedFramesOnTheChannelAboveRtpAreReports)
{
    std::vector<uint8_t> block;
    add_block(&block, 0x1234ABCD, 64, 5, 900);
    const std::vector<uint8_t> rr = rtcp_packet(RTCP_PT_RR, 1, block);
    // The head of an interleaved frame is '$', the channel and the data length in two bytes, high
    // byte first. The 32-byte RR gives 0 and 32.
    auto frame = [](int channel, const std::vector<uint8_t> &data) {
        std::vector<uint8_t> f = {'$', (uint8_t)channel, (uint8_t)(data.size() >> 8), (uint8_t)data.size()};
        f.insert(f.end(), data.begin(), data.end());
        return f;
    };
    const struct {
        const char *name;
        // The client's RTP channel, while the frame carries its own in its second byte. RTCP
        // belongs on channel + 1, so 254 is the highest that leaves room for it in one byte.
        int mode, channel;
        std::vector<uint8_t> frame;
        bool taken;
    } cases[] = {
        {"RTCP on the channel above", RTP_TCP, 4, frame(5, rr), true},
        {"channels 254-255", RTP_TCP, 254, frame(255, rr), true},
        {"on the RTP channel itself", RTP_TCP, 4, frame(4, rr), false},
        {"two channels above", RTP_TCP, 4, frame(6, rr), false},
        {"no RTCP in it", RTP_TCP, 4, frame(5, {0x80, 33, 0, 1, 0, 0, 0, 0}), false},
        {"a UDP client's", RTP_UDP, 4, frame(5, rr), false},
        {"no frame head", RTP_TCP, 4, {'$', 5, 0}, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        client_info c = {};
        c.rtp.ssrc = 0x1234ABCD;
        c.rtp.mode = k.mode;
        c.rtp.channel = k.channel;
        // An earlier time, so that a refused frame shows by leaving 10 and a taken one by storing
        // 777.
        c.rtp.rtcp_ms = 10;
        EXPECT_EQ(rtcp_frame_take(&c, k.frame.data(), (int)k.frame.size(), 777), k.taken);
        EXPECT_EQ(c.rtp.rtcp_ms, k.taken ? 777 : 10) << "the session renewed";
        EXPECT_EQ(c.rtp.rr_count, k.taken ? 1u : 0u);
        EXPECT_EQ(c.rtp.rr_loss, k.taken ? 64 : 0);
    }
}

TEST(Rtcp, SenderReportCarriesTheClocksAndCounts)
{
    client_info c = {};
    c.rtp.ssrc = 0xCAFEF00D;
    c.rtp.packets = 1000;
    c.rtp.octets = 1316000;
    // NTP time has a binary fraction: 500000000 ns is half of 2^32, 0x80000000. Nanoseconds copied
    // as they are would fail the check below.
    const timespec wall = {1700000000, 500000000};  // half a second past
    uint8_t buf[64];
    const int len = rtcp_sender_report(&c, 2000, &wall, buf, sizeof buf);
    // More than the SR's own size, because an SDES must come in the same datagram.
    ASSERT_GT(len, RTCP_SR_SIZE);
    EXPECT_EQ(len % 4, 0);
    auto be32 = [&](int at) {
        return (uint32_t)buf[at] << 24 | (uint32_t)buf[at + 1] << 16 | (uint32_t)buf[at + 2] << 8 | buf[at + 3];
    };
    EXPECT_EQ(buf[0], 0x80);  // version 2, no blocks
    EXPECT_EQ(buf[1], RTCP_PT_SR);
    // The low half of the first word is the length: 28 bytes are 7 words, less one 6. It covers
    // the SR alone, not the SDES behind it.
    EXPECT_EQ(be32(0) & 0xFFFF, 6u) << "length in words less one";
    EXPECT_EQ(be32(4), 0xCAFEF00Du);
    // The sum is 3908988800, which still fits in the 32 bits of the field.
    EXPECT_EQ(be32(8), 1700000000u + 2208988800u) << "NTP seconds since 1900";
    EXPECT_EQ(be32(12), 0x80000000u) << "half a second";
    // Must be taken from the same now_ms as the call: a player aligns its streams by this pair of
    // wall time and RTP time, so both have to mean one moment.
    EXPECT_EQ(be32(16), rtp_clock(2000)) << "the RTP clock of the same moment";
    EXPECT_EQ(be32(20), 1000u);
    EXPECT_EQ(be32(24), 1316000u);
    // An SDES with the CNAME follows, its length as sent.
    EXPECT_EQ(buf[28], 0x81);
    EXPECT_EQ(buf[29], RTCP_PT_SDES);
    EXPECT_EQ(4 * ((buf[30] << 8 | buf[31]) + 1), len - RTCP_SR_SIZE);
    EXPECT_EQ(be32(32), 0xCAFEF00Du);
    EXPECT_EQ(buf[36], 1) << "CNAME";
    EXPECT_GT(buf[37], 0);
    // The text starts at byte 38, behind its type and length bytes, and must end inside the
    // packet.
    EXPECT_LE(38 + buf[37], len);
    // The SR alone would fit in this size. The report is refused as a whole rather than sent
    // without its CNAME.
    EXPECT_EQ(rtcp_sender_report(&c, 2000, &wall, buf, RTCP_SR_SIZE), -1) << "too small a buffer";
}

TEST(Rtcp, SenderReportsGoToPlayingUdpClientsEveryPeriod)
{
    reset_server_state();
    ASSERT_GT(rtp_udp_open(PEER_V4), 0);
    int port = 0;
    const int fd = loopback_socket(SOCK_DGRAM, &port);
    ASSERT_GE(fd, 0);
    demux_info demux = {};
    // All three clients get the same RTCP port below, so a report sent to the wrong one arrives
    // here too and is known by its SSRC, 0x101 or 0x102.
    const int modes[3] = {RTP_UDP, RTP_UDP, RTP_TCP};  // playing, paused, over TCP
    for (int i = 0; i < 3; i++) {
        client_info *c = &client_infos[client_info_count++];
        c->sock = 50 + i;
        c->flags = CLI_RTSP | CLI_RTP;
        c->rtp.mode = modes[i];
        c->rtp.ssrc = 0x100u + (uint32_t)i;
        c->rtp.rtcp_port = (uint16_t)port;
        c->peer = peer_v4(htonl(INADDR_LOOPBACK), 0);
        c->link.chain = i == 1 ? nullptr : &demux;
    }
    // Of the five calls only the third and the fifth send. The first starts the period, the second
    // is 1 ms early, and the fourth comes 1 ms after a report, when the next is not due before
    // 1000 + 2 * RTCP_SR_PERIOD_MS.
    rtcp_send_reports(1000);  // a period from now
    rtcp_send_reports(1000 + RTCP_SR_PERIOD_MS - 1);
    rtcp_send_reports(1000 + RTCP_SR_PERIOD_MS);
    rtcp_send_reports(1000 + RTCP_SR_PERIOD_MS + 1);
    rtcp_send_reports(1000 + 2 * RTCP_SR_PERIOD_MS);
    uint8_t buf[128];
    std::vector<uint32_t> from;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, from.size() < 2 ? 2000 : 100) != 1)
            break;  // two are due; a moment more shows there is no third
        sockaddr_in src = {};
        socklen_t len = sizeof src;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&src, &len);
        ASSERT_GT(n, RTCP_SR_SIZE);
        EXPECT_EQ(ntohs(src.sin_port), local_port(rtcp_udp_sock)) << "from the RTCP port";
        EXPECT_EQ(buf[1], RTCP_PT_SR);
        // Bytes 4 to 7 hold the sender's SSRC, which differs per client and so tells for whom the
        // report was made.
        from.push_back((uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7]);
    }
    EXPECT_EQ(from, (std::vector<uint32_t>{0x100u, 0x100u})) << "the playing UDP client alone, once a period";
    close(fd);
    reset_server_state();
}

TEST(RtspStdSession, RandomValuesDifferAndAreNeverZero)
{
    uint64_t seen[64];
    // Each value is compared with all those before it, 2016 pairs in all.
    for (int i = 0; i < 64; i++) {
        seen[i] = rtp_random();
        EXPECT_NE(seen[i], 0u);
        for (int j = 0; j < i; j++)
            EXPECT_NE(seen[i], seen[j]);
    }
}

}  // namespace
