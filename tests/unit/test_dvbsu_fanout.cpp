// Unit tests of the demux fan-out and the output helpers: PAT bursts and
// frame headers per client kind, read lengths and failed reads, broken and
// stalled clients.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server_fixture.h"
#include "client/client.h"
#include "client/output.h"
#include "client/pat.h"
#include "core/loop.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/ccscan.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/join.h"
#include "demux/sdt.h"
#include "demux/fanout.h"
#include "demux/ring.h"
#include "proto/rtp.h"
#include "ts/tschangepat.h"

namespace {

// The 4-byte interleaved frame header of channel 0 for len payload bytes.
std::string frame_head(int len)
{
    // The length goes high byte first: 1316 is 0x0524 and gives 05 24. Two bytes hold at most
    // 65535. The brace list keeps the zero byte, at which a plain C string would end.
    return std::string{'\x24', '\x00', (char)(len >> 8), (char)(len & 0xFF)};
}

// The continuity counters of the transport packets in bytes.
std::vector<int> counters(const std::string &packets)
{
    std::vector<int> cc;
    // Steps over whole packets and ignores a shorter rest. The counter is the low four bits of a
    // packet's fourth byte, so it runs from 0 to 15.
    for (size_t at = 0; at + TS_PACKET_SIZE <= packets.size(); at += TS_PACKET_SIZE)
        cc.push_back((uint8_t)packets[at + 3] & 0x0F);
    return cc;
}

/* ---------------------------------------------------------------------------
 * Demux fan-out
 * ------------------------------------------------------------------------- */

class FanOutTest : public ServerTest {
protected:
    // Demux slot 0 on its FIFO with service 28106 and PMT PID 256, and a writer.
    demux_info *feed(int pmt = 256)
    {
        // A pmt of 0 stands for a PMT PID that is not known yet; tests pass it to hold the PAT
        // bursts back.
        demux_info *d = fifo_demux(0, "R:", 28106, pmt);
        writer_ = fifo_writer(0);
        return d;
    }

    // Puts one block into the device.
    void put(const std::string &block) { ASSERT_TRUE(write_all(writer_, block)); }

    int writer_ = -1;
};

TEST_F(FanOutTest, FirstBlockCarriesABurstOfSevenPatPackets)
{
    demux_info *d = feed();
    int rtsp_peer = -1, http_peer = -1, stream_peer = -1;
    client_info *rtsp = add_client(CLI_RTSP, &rtsp_peer);
    client_info *http = add_client(CLI_HTTP, &http_peer);
    client_info *strm = add_client(CLI_STREAM, &stream_peer);
    for (client_info *c : {rtsp, http, strm})
        attach(c, d);
    const std::string block = pattern(DEMUX_READ_MAX, 2);
    put(block);

    EXPECT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);

    const std::string burst = pat_burst(1, 28106, 256);
    EXPECT_EQ(counters(burst), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    const std::string framed = read_available(rtsp_peer);
    ASSERT_EQ(framed.size(), 4u + 1316 + 4 + 15040);
    EXPECT_EQ(framed.substr(0, 4), std::string("\x24\x00\x05\x24", 4));
    EXPECT_EQ(framed.substr(4, 1316), burst);
    EXPECT_EQ(framed.substr(1320, 4), std::string("\x24\x00\x3A\xC0", 4));
    EXPECT_EQ(framed.substr(1324), block);
    EXPECT_EQ(read_available(http_peer), burst + block) << "no frame headers for HTTP";
    EXPECT_EQ(read_available(stream_peer), burst + block) << "no frame headers for a stream connection";
    for (client_info *c : {rtsp, http, strm})
        EXPECT_EQ(c->pat.cc, 8);
}

// A slot tuned to another service sends that service's PAT, whatever the
// slot sent before (a retune, or a service whose PMT PID changed).
TEST_F(FanOutTest, ThePatFollowsTheSlotsService)
{
    demux_info *d = feed();
    int peer = -1;
    client_info *http = add_client(CLI_HTTP, &peer);
    attach(http, d);
    const struct {
        int sid, pmt;
    } services[] = {{28106, 256}, {28107, 256}, {28107, 0x1FFE}, {28106, 256}};
    for (const auto &sv : services) {
        d->sid = sv.sid;
        d->pmt = sv.pmt;
        pat_start(http);
        const std::string block = pattern(940, sv.sid);
        put(block);
        ASSERT_EQ(OnDemuxRead(d), 940);
        EXPECT_EQ(read_available(peer), pat_burst(1, sv.sid, sv.pmt) + block) << sv.sid << " " << sv.pmt;
    }
}

TEST_F(FanOutTest, FourBurstsThenPlainBlocks)
{
    demux_info *d = feed();
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    attach(c, d);
    std::vector<int> all_cc;
    const int pat_cc_after[] = {8, 15, 22, 0, 0, 0};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        const std::string block = pattern(188, i);
        put(block);
        EXPECT_EQ(OnDemuxRead(d), 188);
        std::string got = read_available(peer);
        EXPECT_EQ(c->pat.cc, pat_cc_after[i]);
        if (i < 4) {
            ASSERT_EQ(got.size(), 1320u + 192u);
            EXPECT_EQ(got.substr(4, 1316), pat_burst(1 + 7 * i, 28106, 256));
            for (int cc : counters(got.substr(4, 1316)))
                all_cc.push_back(cc);
            got = got.substr(1320);
        }
        EXPECT_EQ(got, frame_head(188) + block);
    }
    std::vector<int> want;
    for (int n = 1; n <= 28; n++)
        want.push_back(n % 16);
    EXPECT_EQ(all_cc, want) << "1..15, 0..12";
}

// A client socket starts without Nagle's delay, so that the header and the
// bursts go out at once; the steady stream has it back, so that the kernel
// joins blocks into fewer segments.
TEST_F(FanOutTest, NagleIsBackOnAfterTheLastBurst)
{
    demux_info *d = feed();
    int port = -1;
    // TCP_NODELAY is an option of TCP sockets, hence a real loopback connection. One thread can do
    // both ends, because the kernel completes the connect to a listening socket before accept is
    // called.
    const int listener = own(loopback_socket(SOCK_STREAM, &port));
    ASSERT_EQ(listen(listener, 1), 0);
    const int peer = own(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback_addr(port);
    ASSERT_EQ(connect(peer, (sockaddr *)&a, sizeof a), 0);
    const int tcp = accept(listener, nullptr, nullptr);
    ASSERT_GT(tcp, 0);
    client_info *c = add_client(CLI_HTTP);
    // The TCP socket takes the place of the one from add_client, which is closed first because the
    // record will no longer refer to it.
    close(c->sock);
    c->sock = tcp;
    const int one = 1;
    ASSERT_EQ(setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);  // as accepted
    attach(c, d);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        put(pattern(188, i));
        ASSERT_EQ(OnDemuxRead(d), 188);
        int nodelay = -1;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(getsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        // Passes 0 to 2 still see the option set; pass 3 sends the fourth burst and clears it, and
        // pass 4 checks that it stays cleared.
        EXPECT_EQ(nodelay != 0, i < 3) << "off until the fourth burst is sent";
    }
}

TEST_F(FanOutTest, BurstsWaitForThePmtPid)
{
    demux_info *d = feed(0);
    int peer = -1;
    client_info *c = add_client(CLI_HTTP, &peer);
    attach(c, d);
    const std::string first = pattern(376, 1), second = pattern(376, 2);

    put(first);
    EXPECT_EQ(OnDemuxRead(d), 376);
    EXPECT_EQ(read_available(peer), first);
    EXPECT_EQ(c->pat.cc, 1);

    d->pmt = 0x1f4;
    put(second);
    EXPECT_EQ(OnDemuxRead(d), 376);
    EXPECT_EQ(read_available(peer), pat_burst(1, 28106, 0x1f4) + second);
    EXPECT_EQ(c->pat.cc, 8);
}

TEST_F(FanOutTest, TwentyOneFailedReadsInARowAreTolerated)
{
    demux_info *d = feed();
    int peer = -1;
    attach(add_client(CLI_HTTP, &peer), d);
    OutputCapture quiet_errors(2);
    quiet_errors.start();
    std::vector<int> results;
    int errors_after_good_read = -1;
    bool written = false;
    std::string log = logged([&] {
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < 21; i++)
                results.push_back(OnDemuxRead(d));  // nothing in the FIFO: EAGAIN
            if (round == 0) {
                written = write_all(writer_, pattern(188, 0));
                results.push_back(OnDemuxRead(d));  // a good read resets the count
                errors_after_good_read = d->read_errors;
            }
        }
        results.push_back(OnDemuxRead(d));
    });
    quiet_errors.stop();
    ASSERT_TRUE(written);
    EXPECT_EQ(errors_after_good_read, 0);

    ASSERT_EQ(results.size(), 44u);
    for (int i = 0; i < 43; i++)
        EXPECT_EQ(results[i], i == 21 ? 188 : 1) << "call " << i;
    EXPECT_LE(results[43], 0) << "the 22nd failure in a row gives the demux up";
    EXPECT_NE(log.find(std::string("read failed ") + std::to_string(EAGAIN) + "\n"), std::string::npos);
}

TEST_F(FanOutTest, BlocksGoOutWithTheLengthRead)
{
    // Without a PMT PID no bursts go out, so the output holds nothing but the framed blocks.
    demux_info *d = feed(0);
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    attach(c, d);
    for (int len : {1, 187, 1000, 15040}) {
        SCOPED_TRACE(len);
        const std::string block = pattern(len, len);
        put(block);
        EXPECT_EQ(OnDemuxRead(d), len);
        EXPECT_EQ(read_available(peer), frame_head(len) + block);
    }
    // One write but two reads, of 15040 and 4960 bytes; the frames follow the reads and not the
    // writes.
    const std::string big = pattern(20000, 5);
    put(big);
    EXPECT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);
    EXPECT_EQ(OnDemuxRead(d), 20000 - DEMUX_READ_MAX);
    EXPECT_EQ(read_available(peer), frame_head(DEMUX_READ_MAX) + big.substr(0, DEMUX_READ_MAX) +
                                         frame_head(20000 - DEMUX_READ_MAX) + big.substr(DEMUX_READ_MAX));
}

// While a device gives full blocks pass after pass, the descriptors that are
// rarely ready (here an em2 socket) are left out of the read set, but never
// for longer than a millisecond: a busy stream must not starve them. A short
// read, as a live stream gives, leaves the next pass whole.
TEST_F(FanOutTest, FullReadsWatchTheRareDescriptorsOnceAMillisecond)
{
    demux_info *d = feed();
    client_info *c = add_client(CLI_HTTP);
    attach(c, d);
    int em2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, em2), 0);
    d->em2_sock = em2[0];
    watch_add(em2[0], WATCH_EM2, (int)(d - demux_infos));
    demux_receiver_note(d);  // a stream runs on it
    OnTimers(5000);
    OnPassSetup();
    EXPECT_TRUE(FD_ISSET(em2[0], &pass_read)) << "no data yet";

    put(pattern(188, 1));
    ASSERT_EQ(OnDemuxRead(d), 188);
    OnPassSetup();
    EXPECT_TRUE(FD_ISSET(em2[0], &pass_read)) << "after a short read";

    put(pattern(DEMUX_READ_MAX, 3));
    ASSERT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);
    timeval tv = OnPassSetup();
    EXPECT_FALSE(FD_ISSET(em2[0], &pass_read)) << "a busy pass right after a watched one";
    EXPECT_TRUE(FD_ISSET(d->fd, &pass_read));
    EXPECT_LE(tv.tv_sec * 1000000 + tv.tv_usec, 1000) << "the wait ends when they are due";

    OnPassSetup();
    EXPECT_TRUE(FD_ISSET(em2[0], &pass_read)) << "the last pass read nothing";

    put(pattern(DEMUX_READ_MAX, 2));
    ASSERT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);
    OnTimers(5001);
    OnPassSetup();
    EXPECT_TRUE(FD_ISSET(em2[0], &pass_read)) << "a millisecond has passed";
    close(em2[1]);
}

TEST_F(FanOutTest, NoLiveClientGivesTheDemuxUp)
{
    demux_info *d = feed();
    put(pattern(188, 0));
    int rc = 0;
    std::string log = logged([&] { rc = OnDemuxRead(d); });
    EXPECT_EQ(rc, -3) << "an empty chain";
    EXPECT_NE(log.find("no client at all\n"), std::string::npos);

    client_info *gone = add_client(CLI_HTTP);
    attach(gone, d);
    close(gone->sock);
    // Set by hand and not through OnClientClose, so the record stays chained without a socket.
    // Such a chain must count like an empty one: both give -3.
    gone->sock = -1;  // closed, still on the chain
    tables_left_unsettled();
    put(pattern(188, 1));
    log = logged([&] { rc = OnDemuxRead(d); });
    EXPECT_EQ(rc, -3) << "a chain of closed clients";
    EXPECT_NE(log.find("no client at all\n"), std::string::npos);
}

TEST_F(FanOutTest, BrokenClientIsClosedAloneAndTheOthersKeepEveryBlock)
{
    demux_info *d = feed();
    int broken_peer = -1, ctrl_peer = -1, good_peer = -1;
    client_info *broken = add_client(CLI_STREAM, &broken_peer);
    client_info *ctrl = add_client(CLI_CTRL, &ctrl_peer);
    client_info *good = add_client(CLI_RTSP, &good_peer);
    broken->pair = ctrl;
    ctrl->pair = broken;
    ctrl->ses.demux = d;
    attach(broken, d);
    attach(good, d);
    drop(broken_peer);

    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const std::string block = pattern(188, i);
        put(block);
        EXPECT_EQ(OnDemuxRead(d), 188);
        const std::string burst = frame_head(1316) + pat_burst(1 + 7 * i, 28106, 256);
        EXPECT_EQ(read_available(good_peer), burst + frame_head(188) + block);
    }
    EXPECT_EQ(broken->sock, -1);
    EXPECT_EQ(ctrl->sock, -1) << "the broken client's partner goes with it";
    EXPECT_TRUE(peer_closed(ctrl_peer));
    EXPECT_GT(d->fd, 0) << "the demux stays while a live client is left";
    EXPECT_EQ(chain(d), (std::vector<client_info *>{good}));

    drop(good_peer);
    put(pattern(188, 9));
    EXPECT_EQ(OnDemuxRead(d), -3) << "no live client left";
    EXPECT_EQ(good->sock, -1);
}

TEST_F(FanOutTest, StalledClientKeepsItsPlaceUntilItsSendLimitRunsOut)
{
    demux_info *d = feed();
    int stalled_peer = -1, good_peer = -1;
    client_info *stalled = add_client(CLI_RTSP, &stalled_peer);
    client_info *good = add_client(CLI_HTTP, &good_peer);
    attach(stalled, d);
    attach(good, d);
    // A buffer too small for one block: the send comes back short, the
    // client keeps its place and the read goes on for the others.
    const int small = 4096;
    ASSERT_EQ(setsockopt(stalled->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string block = pattern(DEMUX_READ_MAX, 4);
    put(block);
    settings_edit()->client_send_limit_ms = 1000;

    EXPECT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);

    EXPECT_EQ(read_available(good_peer), pat_burst(1, 28106, 256) + block);
    EXPECT_GT(stalled->sock, 0);
    EXPECT_TRUE(stalled->tx.waiting);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{stalled, good}));
    OnTimers(stalled->tx.progress_ms + 999);
    EXPECT_GT(stalled->sock, 0) << "the limit has not run out yet";
    std::string log = logged([&] { OnTimers(stalled->tx.progress_ms + 1000); });
    EXPECT_EQ(stalled->sock, -1);
    EXPECT_NE(log.find("accepted no data for 1000 ms, closed\n"), std::string::npos) << log;
    EXPECT_EQ(chain(d), (std::vector<client_info *>{good}));
    settings_edit()->client_send_limit_ms = 3000;
}

// Transport packets, one character a packet: '0' a PAT of the receiver's
// (all programs, its own TS id and counter), 'a' a packet of the service.
std::string ts(const std::string &kinds, int seed = 0)
{
    std::string out;
    for (size_t i = 0; i < kinds.size(); i++) {
        uint8_t p[TS_PACKET_SIZE];
        ts_header(p, kinds[i] == '0', kinds[i] == '0' ? 0 : 0x1f5, 0, 1, seed + (int)i);
        memset(p + 4, seed + (int)i + 1, sizeof p - 4);
        out.append((const char *)p, sizeof p);
    }
    return out;
}

// The server's single PAT packet of service 28106 (PMT PID 256) with counter cc.
std::string own_pat(int cc)
{
    uint8_t p[TS_PACKET_SIZE];
    createPatTs(p, (uint16_t)cc, PAT_VERSION, 28106, 256);
    return std::string((const char *)p, sizeof p);
}

// The packets on PID 0 in bare transport packets, each as it came.
std::vector<std::string> pid0_packets(const std::string &packets)
{
    std::vector<std::string> out;
    for (size_t at = 0; at + TS_PACKET_SIZE <= packets.size(); at += TS_PACKET_SIZE)
        if (packets[at] == 0x47 && (packets[at + 1] & 0x1F) == 0 && packets[at + 2] == 0)
            out.push_back(packets.substr(at, TS_PACKET_SIZE));
    return out;
}

// What is wrong with wire as a stream of one kind of output: whole `$` frames
// (framed), each an RTP header and packets (rtp), of whole transport
// packets; empty when nothing is.
std::string not_whole(const std::string &wire, bool framed, bool rtp)
{
    std::string payload = framed ? "" : wire;
    for (size_t at = 0; framed && at < wire.size();) {
        if (wire.size() - at < 4 || wire[at] != '$')
            return "no frame head at byte " + std::to_string(at);
        const size_t len = (size_t)(uint8_t)wire[at + 2] << 8 | (uint8_t)wire[at + 3];
        const size_t skip = rtp ? RTP_HEAD : 0;
        if (len < skip || wire.size() - at - 4 < len)
            return "frame at byte " + std::to_string(at) + " cut short";
        payload += wire.substr(at + 4 + skip, len - skip);
        at += 4 + len;
    }
    if (payload.size() % TS_PACKET_SIZE != 0)
        return "a packet cut short";
    for (size_t p = 0; p < payload.size(); p += TS_PACKET_SIZE)
        if (payload[p] != 0x47)
            return "no sync byte at payload byte " + std::to_string(p);
    return "";
}

// A record the ring loses while a client is half-way through it: whatever
// the kind of output and wherever the send stopped (inside a `$` head, an RTP
// header, a packet, at a frame's end), what the client had plus its rest and
// the null packets behind it are whole frames of whole packets.
TEST_F(FanOutTest, ARecordLostHalfWayEndsWholeForEveryKind)
{
    demux_info *d = feed(0);  // no PMT PID yet: no PAT before the record
    struct Kind {
        const char *name;
        unsigned flags;
        bool framed, rtp;
        int peer;
        client_info *c;
    } kinds[] = {{"bare", CLI_HTTP, false, false, -1, nullptr},
                 {"framed", CLI_RTSP, true, false, -1, nullptr},
                 {"RTP over TCP", CLI_RTSP | CLI_RTP, true, true, -1, nullptr}};
    for (Kind &k : kinds) {
        k.c = add_client(k.flags, &k.peer);
        if (k.rtp)
            rtp_transport(k.c, true, 0, 1);
        attach(k.c, d);
    }
    put(ts(std::string(DEMUX_READ_MAX / TS_PACKET_SIZE, 'a')));
    ASSERT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);
    const uint64_t pos = d->ring.tail;  // the ring's one record
    ASSERT_EQ(ring_next(&d->ring, pos), d->ring.head);

    const int offsets[] = {1, 3, 4, 5, 15, 16, 17, 191, 192, 193, 1316, 1332, 1333, 1348, 15039, 15043, 15231};
    for (Kind &k : kinds) {
        const std::string wire = read_available(k.peer);
        ASSERT_EQ(not_whole(wire, k.framed, k.rtp), "") << k.name;
        for (const int off : offsets) {
            if (off >= (int)wire.size())
                continue;
            k.c->rd.pos = pos;
            k.c->rd.off = off;
            cut_record(k.c);
            const int rest = k.c->rd.rest_len;
            ASSERT_EQ(client_flush(k.c), 0);
            const std::string got = read_available(k.peer);
            EXPECT_EQ(got.substr(0, rest), wire.substr(off, rest)) << k.name << " cut at " << off;
            EXPECT_EQ(not_whole(wire.substr(0, off) + got, k.framed, k.rtp), "") << k.name << " cut at " << off;
        }
    }
}

class PatOwnerTest : public FanOutTest {
protected:
    void TearDown() override
    {
        settings_edit()->pat_repeat_ms = PAT_REPEAT_MS_DEFAULT;
        ring_set_kib(RING_KIB_DEFAULT);
        FanOutTest::TearDown();
    }

    // Feeds the four blocks that carry the bursts; what the client got is read away.
    void past_bursts(demux_info *d, int peer)
    {
        for (int i = 0; i < 4; i++) {
            put(ts("a", 40 + i));
            ASSERT_EQ(OnDemuxRead(d), 188);
        }
        read_available(peer);
    }
};

// Without a repeat the client's own PAT goes where the receiver had one: one
// packet before each block that held any, the receiver's taken out, the
// counter going on from the bursts' (13 after 1..28). A read of PATs alone
// leaves no block; the next block gets the PAT. Framed clients get the PAT in
// a frame of its own, and every block's frame holds what is left of it.
TEST_F(PatOwnerTest, WithoutARepeatTheClientsPatTakesThePlaceOfTheReceivers)
{
    settings_edit()->pat_repeat_ms = 0;
    demux_info *d = feed();
    int http_peer = -1, rtsp_peer = -1;
    client_info *http = add_client(CLI_HTTP, &http_peer);
    client_info *rtsp = add_client(CLI_RTSP, &rtsp_peer);
    attach(http, d);
    attach(rtsp, d);
    past_bursts(d, http_peer);
    read_available(rtsp_peer);
    struct Step {
        const char *block, *left;
        int cc;  // of the client's PAT before it, -1 none
    };
    const Step steps[] = {
        {"a0a", "aa", 13}, {"aa0", "aa", 14}, {"0", "", -1}, {"a", "a", 15}, {"00a0", "a", 0},
        {"a", "a", -1},    {"0aaa", "aaa", 1},
    };
    int seed = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.block);
        const std::string in = ts(st.block, seed);
        std::string left;
        for (size_t i = 0; st.block[i]; i++)
            if (st.block[i] != '0')
                left += in.substr(i * TS_PACKET_SIZE, TS_PACKET_SIZE);
        seed += 10;
        put(in);
        EXPECT_EQ(OnDemuxRead(d), (int)in.size()) << "the bytes read";
        const std::string pat = st.cc >= 0 ? own_pat(st.cc) : "";
        EXPECT_EQ(read_available(http_peer), pat + left);
        EXPECT_EQ(read_available(rtsp_peer), (st.cc >= 0 ? frame_head(188) + pat : "") +
                                                  (left.empty() ? "" : frame_head((int)left.size()) + left));
    }
}

// With a repeat the receiver's PAT is always taken out; the client's comes
// when its time has come, whether the block had a PAT or not. Until the PMT
// PID is known the server has no PAT of its own, and the receiver's passes.
TEST_F(PatOwnerTest, WithARepeatTheReceiversPatIsDroppedUntilTheRepeatIsDue)
{
    demux_info *d = feed(0);
    int peer = -1;
    client_info *c = add_client(CLI_HTTP, &peer);
    attach(c, d);
    put(ts("a0a"));
    ASSERT_EQ(OnDemuxRead(d), 3 * 188);
    EXPECT_EQ(read_available(peer), ts("a0a")) << "no PMT PID yet";

    d->pmt = 256;
    past_bursts(d, peer);
    EXPECT_EQ(c->pat.due_ms, 250);
    put(ts("a0a"));
    OnTimers(249);
    ASSERT_EQ(OnDemuxRead(d), 3 * 188);
    EXPECT_EQ(read_available(peer), ts("a0a").erase(188, 188)) << "not due: dropped";
    OnTimers(250);
    put(ts("aa", 5));
    ASSERT_EQ(OnDemuxRead(d), 2 * 188);
    EXPECT_EQ(read_available(peer), own_pat(13) + ts("aa", 5)) << "due without a PAT in the block";
    put(ts("0a", 7));
    OnTimers(499);
    ASSERT_EQ(OnDemuxRead(d), 2 * 188);
    EXPECT_EQ(read_available(peer), ts("0a", 7).substr(188));
    OnTimers(500);
    put(ts("0a", 9));
    ASSERT_EQ(OnDemuxRead(d), 2 * 188);
    EXPECT_EQ(read_available(peer), own_pat(14) + ts("0a", 9).substr(188)) << "due with one";
}

// A client that falls a ring behind jumps to the newest block and one that
// joins late gets its bursts; both keep one unbroken PID-0 counter of their
// own, and neither sees the receiver's PAT.
TEST_F(PatOwnerTest, SkipsAndLateJoinsKeepOneCounterOnPidZero)
{
    settings_edit()->pat_repeat_ms = 0;
    ASSERT_EQ(ring_set_kib(RING_KIB_MIN), 0);
    demux_info *d = feed();
    int slow_peer = -1, late_peer = -1;
    client_info *slow = add_client(CLI_HTTP, &slow_peer);
    client_info *late = add_client(CLI_HTTP, &late_peer);
    const int small = 4096;
    ASSERT_EQ(setsockopt(slow->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    attach(slow, d);
    std::string block(80, 'a');
    block[17] = '0';
    std::string slow_got, late_got;
    for (int i = 0; i < 24; i++) {
        if (i == 9)
            attach(late, d);
        put(ts(block, i));
        ASSERT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);
        late_got += read_available(late_peer);
        if (i % 4 == 3)  // the slow one reads now and then
            slow_got += read_available(slow_peer);
    }
    for (int i = 0; i < 100 && slow->tx.waiting; i++) {  // what it was half-way through
        slow_got += read_available(slow_peer);
        ASSERT_EQ(client_flush(slow), 0);
    }
    slow_got += read_available(slow_peer);
    EXPECT_GT(slow->rd.skips, 0u);
    EXPECT_EQ(slow_got.size() % TS_PACKET_SIZE, 0u);
    for (const std::string *got : {&slow_got, &late_got}) {
        const std::vector<std::string> pats = pid0_packets(*got);
        ASSERT_GT(pats.size(), 28u);
        for (size_t k = 0; k < pats.size(); k++)
            ASSERT_EQ(pats[k], own_pat((int)(k + 1))) << "PID 0 packet " << k;
    }
}


/* ---------------------------------------------------------------------------
 * One walk over a block against the separate scans
 * ------------------------------------------------------------------------- */

// A packet on pid with counter cc; rai: a PES start with the random_access_indicator.
std::string packet(int pid, int cc, bool rai = false)
{
    uint8_t p[TS_PACKET_SIZE];
    memset(p, 0xA5, sizeof p);
    ts_header(p, rai, pid, 0, rai ? 3 : 1, cc & 0x0F);
    if (rai) {
        p[4] = 1;     // adaptation field length
        p[5] = 0x40;  // random_access_indicator
    }
    return std::string((const char *)p, sizeof p);
}

// A packet on pid with counter cc that starts a PES (no adaptation field);
// tei: with the transport error indicator; idr: its PES begins an H.264 IDR slice.
std::string pes_start(int pid, int cc, bool tei = false, bool idr = false)
{
    std::string p = packet(pid, cc);
    p[1] = (char)(p[1] | 0x40 | (tei ? 0x80 : 0));
    static const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1, 0, 0, 1, 0x65};
    if (idr)
        memcpy(&p[4], pes, sizeof pes);
    return p;
}

// A service's stream: PAT, PMT (video 0x101 H.264, audio 0x102), SDT, then
// video with a random access point every 9th packet and audio between, the
// audio counter jumping twice and one video packet sent twice; then a long
// run of video with a PES start in it, in turns broken by a counter jump, a
// null packet, a packet with a transport error and a PAT. PAT and SDT come in
// pairs whose second packet goes on from the first.
std::string service_stream()
{
    std::string out;
    int vcc = 0, acc = 0;
    for (int round = 0; round < 6; round++) {
        const std::vector<uint8_t> pmt = pmt_packets(256, 28106, 0x101, {{0x1B, 0x101, {}}, {0x03, 0x102, {}}}, round);
        out += packet(0, 3 * round) + packet(0, 3 * round + 1) + std::string((const char *)pmt.data(), pmt.size()) +
               packet(SDT_PID, 2 * round) + packet(SDT_PID, 2 * round + 1);
        for (int i = 0; i < 30; i++) {
            out += packet(0x101, vcc, i % 9 == 0);
            if (round == 2 && i == 4)
                out += packet(0x101, vcc);  // a repeat: allowed once
            vcc++;
            if (i % 3 == 0)
                out += packet(0x102, (round == 1 && i == 6) || (round == 4 && i == 0) ? acc += 5 : acc++);
        }
        for (int i = 0; i < 90; i++) {
            if (i == 40 && round % 3 == 0)
                vcc += 3;  // a jump inside the run
            if (i == 50 && round % 3 == 1)
                out += packet(0x1FFF, i);
            if (i == 60 && round % 3 == 2)
                out += pes_start(0x101, vcc, true);
            if (i == 70)
                out += packet(0, 3 * round + 2);
            out += i == 20 || i == 80 ? pes_start(0x101, vcc, false, i == 80) : packet(0x101, vcc);
            vcc++;
        }
    }
    return out;
}

// The record just committed: the ring's newest.
uint64_t newest_record(const ring_info *ring)
{
    uint64_t pos = ring->tail;
    while (ring_next(ring, pos) != ring->head)
        pos = ring_next(ring, pos);
    return pos;
}

// A read's one walk leaves the ring, the continuity figures and the
// random access points exactly as the separate scans would over the same
// reads (whole packets, a packet split between reads, PAT-only reads), the
// scans' own state kept on slot 1 and a join table of the test's.
TEST_F(FanOutTest, OneWalkGivesWhatTheSeparateScansGive)
{
    demux_info *d = feed();
    int peer = -1;
    client_info *c = add_client(CLI_HTTP, &peer);
    attach(c, d);
    ccscan_reset(1);
    static join_info ref;
    join_reset(&ref);
    const std::string stream = service_stream();
    const int sizes[] = {188, 1000, 3 * 188 + 50, 138, 188, 5000, 7, 181, 2 * 188, 15040};
    int ref_cut = 0;
    uint8_t ref_marks = 0;  // a PAT-only read's mark, due on the next record
    size_t at = 0;
    for (int i = 0; at < stream.size(); i++) {
        const int n = (int)std::min<size_t>(sizes[i % 10], stream.size() - at);
        std::string block = stream.substr(at, (size_t)n);
        at += (size_t)n;
        put(block);
        ASSERT_EQ(OnDemuxRead(d), n);
        read_available(peer);

        const int cut = ref_cut;
        int taken = 0;
        ccscan(1, (const uint8_t *)block.data(), n, cut);
        const int len = ts_take_pid((uint8_t *)block.data(), n, 0, &ref_cut, &taken);
        EXPECT_EQ(d->ts_cut, ref_cut) << "read " << i;
        EXPECT_EQ(ccscan_errors(0), ccscan_errors(1)) << "read " << i;
        ref_marks |= taken > 0 ? RING_MARK_PAT : 0;
        if (len <= 0)
            continue;
        const uint64_t pos = newest_record(&d->ring);
        join_scan(&ref, (const uint8_t *)block.data(), len, cut, 256, 28106, pos, now_ms);
        ASSERT_EQ(ring_data_len(&d->ring, pos), len) << "read " << i;
        EXPECT_EQ(std::string((const char *)ring_record(&d->ring, pos) + RING_HEAD, (size_t)len), block.substr(0, (size_t)len))
            << "read " << i;
        EXPECT_EQ(ring_marks(&d->ring, pos), ref_marks) << "read " << i;
        ref_marks = 0;
        const join_info &j = d->join;
        EXPECT_EQ(j.video_pid, ref.video_pid);
        EXPECT_EQ(j.rap_seen, ref.rap_seen);
        EXPECT_EQ(j.rap_pos, ref.rap_pos) << "read " << i;
        EXPECT_EQ(j.rap_off, ref.rap_off) << "read " << i;
        ASSERT_EQ(j.pmt_len, ref.pmt_len);
        EXPECT_EQ(memcmp(j.pmt, ref.pmt, (size_t)j.pmt_len), 0);
    }
    EXPECT_EQ(d->join.video_pid, 0x101);
    EXPECT_TRUE(d->join.rap_seen);
    EXPECT_EQ(ccscan_errors(0), 4u) << "the two audio and two video jumps; the repeat is allowed";
}

}  // namespace
