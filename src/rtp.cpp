// RTP packets of the transport stream for the standard RTSP clients.
#include "rtp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "dvbsu.h"

int rtp_udp_sock = -1;
int rtcp_udp_sock = -1;

constexpr int RTP_PORT_TRIES = 32;  // draws of a port pair before a UDP SETUP is refused
constexpr int RTCP_READS_MAX = 16;  // datagrams read in one pass

// A non-blocking UDP socket bound to port (0: one the system picks) of every
// address; the socket, or -1.
static int udp_bound(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    if (bind(fd, (const sockaddr *)&addr, sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The local port fd is bound to, or -1.
static int bound_port(int fd)
{
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    if (getsockname(fd, (sockaddr *)&addr, &len) < 0)
        return -1;
    return ntohs(addr.sin_port);
}

// Opens the RTP socket on an even port and the RTCP socket on the port above
// it, as a client expects the pair; 0, or -1 when no pair could be had.
static int open_pair()
{
    for (int i = 0; i < RTP_PORT_TRIES; i++) {
        const int rtp = udp_bound(0);
        const int port = rtp >= 0 ? bound_port(rtp) : -1;
        const int rtcp = port > 0 && port % 2 == 0 && port < 65535 ? udp_bound(port + 1) : -1;
        if (rtcp >= 0) {
            rtp_udp_sock = rtp;
            rtcp_udp_sock = rtcp;
            addToMaster(rtcp);
            return 0;
        }
        if (rtp >= 0)
            close(rtp);
    }
    return -1;
}

int rtp_udp_open()
{
    if (rtp_udp_sock < 0 && open_pair() < 0) {
        perror("rtp socket");
        return -1;
    }
    return bound_port(rtp_udp_sock);
}

void rtcp_read(int64_t now_ms)
{
    uint8_t buf[RTCP_READ_MAX];
    for (int n = 0; n < RTCP_READS_MAX; n++) {
        sockaddr_in from;
        socklen_t from_len = sizeof from;
        memset(&from, 0, sizeof from);
        if (recvfrom(rtcp_udp_sock, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &from_len) < 0)
            return;
        const int port = ntohs(from.sin_port);
        for (int i = 0; i < client_info_count; i++) {
            client_info *c = &client_infos[i];
            if (c->sock > 0 && (c->flags & CLI_RTP) && c->rtp_mode == RTP_UDP &&
                c->peer_addr == from.sin_addr.s_addr && (port == c->rtp_port + 1 || port == c->rtp_port))
                c->rtcp_ms = now_ms;
        }
    }
}

void rtp_header(uint8_t *p, uint16_t seq, uint32_t timestamp, uint32_t ssrc)
{
    p[0] = 0x80;
    p[1] = RTP_PT_MP2T;
    p[2] = (uint8_t)(seq >> 8);
    p[3] = (uint8_t)seq;
    for (int i = 0; i < 4; i++) {
        p[4 + i] = (uint8_t)(timestamp >> (24 - 8 * i));
        p[8 + i] = (uint8_t)(ssrc >> (24 - 8 * i));
    }
}

uint32_t rtp_clock(int64_t ms)
{
    // Unsigned arithmetic lets the timestamp wrap modulo 2^32, about every 13 hours; 1000 ms gives
    // 90000.
    return (uint32_t)((uint64_t)ms * 90);
}

// RTP packets that len bytes of data make.
static int frame_count(int len)
{
    // Rounds up: 15040 bytes at 1316 a packet make 12 packets, the last one carrying 564.
    return (len + RTP_PAYLOAD - 1) / RTP_PAYLOAD;
}

// Payload bytes of RTP packet k of len bytes of data.
static int frame_payload(int len, int k)
{
    const int rest = len - k * RTP_PAYLOAD;
    return rest < RTP_PAYLOAD ? rest : RTP_PAYLOAD;
}

// Writes the `$` heads and RTP headers of a record's frames into the client's
// head buffer, numbered from its next sequence number.
static void frame_heads(client_info *client, int len, uint32_t timestamp)
{
    const int frames = frame_count(len);
    for (int k = 0; k < frames; k++) {
        uint8_t *h = client->rtp_heads[k];
        const int size = RTP_HEAD + frame_payload(len, k);
        h[0] = 0x24;
        h[1] = (uint8_t)client->rtp_channel;
        h[2] = (uint8_t)(size >> 8);
        h[3] = (uint8_t)size;
        // rtp_seq itself stays at the record's first number here; the senders advance it later,
        // and rtp_cut counts from it.
        rtp_header(h + RING_HEAD, (uint16_t)(client->rtp_seq + k), timestamp, client->rtp_ssrc);
    }
}

// Adds the part of a piece at wire position at (len bytes) that is not sent
// yet (sent bytes of the record went) to iov.
static void add_piece(iovec *iov, int *n, const uint8_t *p, int len, int at, int sent)
{
    // With 20 bytes sent, a 16-byte head at 0 is left out and the payload at 16 starts 4 bytes in.
    if (at + len <= sent)
        return;
    const int skip = sent > at ? sent - at : 0;
    iov[*n].iov_base = (void *)(p + skip);
    iov[*n].iov_len = (size_t)(len - skip);
    (*n)++;
}

// Over TCP: one sendmsg() of what is left of the record's frames.
static int send_tcp(client_info *client, const uint8_t *data, int len, int64_t now_ms)
{
    // Heads are built only before the first byte goes out. A resumed send must continue the same
    // bytes, and a new clock value would change a header that is partly sent.
    if (client->ring_off == 0)
        frame_heads(client, len, rtp_clock(now_ms));
    iovec iov[2 * RTP_FRAMES_MAX];
    int n = 0, at = 0;
    const int frames = frame_count(len);
    for (int k = 0; k < frames; k++) {
        const int pl = frame_payload(len, k);
        add_piece(iov, &n, client->rtp_heads[k], RTP_FRAME_HEAD, at, client->ring_off);
        at += RTP_FRAME_HEAD;
        add_piece(iov, &n, data + k * RTP_PAYLOAD, pl, at, client->ring_off);
        at += pl;
    }
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)n;
    const ssize_t sent = sendmsg(client->sock, &msg, MSG_DONTWAIT);
    if (sent < 0) {
        // Nothing was taken, so ring_off stays and the next call offers the same bytes.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        client->failed = true;
        return -1;
    }
    client->progress_ms = now_ms;
    client->sent_bytes += (uint64_t)sent;
    client->ring_off += (int)sent;
    // The loop has left at as the record's whole wire length, heads included: 15040 + 12 * 16 =
    // 15232.
    if (client->ring_off < at)
        return 0;
    client->rtp_seq = (uint16_t)(client->rtp_seq + frames);
    return 1;
}

// The client's RTP address: its peer address and the port SETUP named.
static sockaddr_in udp_peer(const client_info *client)
{
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = client->peer_addr;
    to.sin_port = htons(client->rtp_port);
    return to;
}

// Over UDP: every frame as a datagram, in one sendmmsg(); a full socket drops.
static int send_udp(client_info *client, const uint8_t *data, int len, int64_t now_ms)
{
    const int frames = frame_count(len);
    frame_heads(client, len, rtp_clock(now_ms));
    sockaddr_in to = udp_peer(client);
    iovec iov[RTP_FRAMES_MAX][2];
    mmsghdr msgs[RTP_FRAMES_MAX];
    memset(msgs, 0, sizeof msgs);
    for (int k = 0; k < frames; k++) {
        // Skips the `$` head, which belongs to the TCP framing only.
        iov[k][0].iov_base = client->rtp_heads[k] + RING_HEAD;
        iov[k][0].iov_len = RTP_HEAD;
        iov[k][1].iov_base = (void *)(data + k * RTP_PAYLOAD);
        iov[k][1].iov_len = (size_t)frame_payload(len, k);
        msgs[k].msg_hdr.msg_name = &to;
        msgs[k].msg_hdr.msg_namelen = sizeof to;
        msgs[k].msg_hdr.msg_iov = iov[k];
        msgs[k].msg_hdr.msg_iovlen = 2;
    }
    // The result counts datagrams, not bytes, and may be less than frames; an error counts as none
    // sent.
    int sent = rtp_udp_sock >= 0 ? sendmmsg(rtp_udp_sock, msgs, (unsigned)frames, MSG_DONTWAIT) : -1;
    if (sent < 0)
        sent = 0;
    for (int k = 0; k < sent; k++)
        client->sent_bytes += msgs[k].msg_len;
    client->rtp_drops += (unsigned)(frames - sent);
    client->progress_ms = now_ms;
    // Dropped datagrams use up their numbers too, so the receiver sees the loss as a gap.
    client->rtp_seq = (uint16_t)(client->rtp_seq + frames);
    return 1;
}

int rtp_send_record(client_info *client, const uint8_t *data, int len, int64_t now_ms)
{
    if (len <= 0)
        return 1;
    if (client->rtp_mode == RTP_UDP)
        return send_udp(client, data, len, now_ms);
    return send_tcp(client, data, len, now_ms);
}

void rtp_wrap_out(client_info *client, int64_t now_ms)
{
    const int len = client->out_len;
    uint8_t *out = (uint8_t *)client->out;
    uint8_t head[RTP_FRAME_HEAD];
    head[0] = 0x24;
    head[1] = (uint8_t)client->rtp_channel;
    head[2] = (uint8_t)((RTP_HEAD + len) >> 8);
    head[3] = (uint8_t)(RTP_HEAD + len);
    rtp_header(head + RING_HEAD, client->rtp_seq, rtp_clock(now_ms), client->rtp_ssrc);
    client->rtp_seq++;
    if (client->rtp_mode == RTP_TCP) {
        static_assert(RTP_FRAME_HEAD + RTP_PAYLOAD <= CLIENT_OUT_SIZE, "an RTP burst fits out");
        // The regions overlap, so this must be memmove, and it must run before the head is copied
        // over the front.
        memmove(out + RTP_FRAME_HEAD, out, len);
        memcpy(out, head, RTP_FRAME_HEAD);
        client->out_len = RTP_FRAME_HEAD + len;
        return;
    }
    sockaddr_in to = udp_peer(client);
    iovec iov[2] = {{head + RING_HEAD, RTP_HEAD}, {out, (size_t)len}};
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const ssize_t n = rtp_udp_sock >= 0 ? sendmsg(rtp_udp_sock, &msg, MSG_DONTWAIT) : -1;
    if (n > 0)
        client->sent_bytes += (uint64_t)n;
    else
        client->rtp_drops++;
    // Emptied even when the datagram was dropped; it is not retried.
    client->out_len = 0;
    client->out_sent = 0;
}

// Finds the frame that ring_off lies in and sets up its remainder. The data must still be intact,
// as the rest of a started packet is copied from it. With ring_off 3000, frame 2 starts at 2664,
// so 320 payload bytes are out: 56 more end the second transport packet and 940 are left to fill,
// five null packets.
void rtp_cut(client_info *client, const uint8_t *data, int len)
{
    const int frames = frame_count(len);
    int at = 0;
    for (int k = 0; k < frames; k++) {
        const int pl = frame_payload(len, k);
        // If ring_off is already at the record's end no frame matches, and the client is left
        // unchanged.
        if (client->ring_off < at + RTP_FRAME_HEAD + pl) {
            const int in = client->ring_off - at;
            int keep = 0;
            if (in < RTP_FRAME_HEAD) {
                keep = RTP_FRAME_HEAD - in;  // the rest of the head; the payload becomes null packets
                memcpy(client->rest, client->rtp_heads[k] + in, keep);
                client->fill = pl;
            } else {
                const int p = in - RTP_FRAME_HEAD;
                // The outer modulo gives 0 instead of a whole packet when the cut falls on a
                // packet boundary.
                keep = (TS_PACKET_SIZE - p % TS_PACKET_SIZE) % TS_PACKET_SIZE;
                if (keep > pl - p)
                    keep = pl - p;
                memcpy(client->rest, data + k * RTP_PAYLOAD + p, keep);
                client->fill = pl - p - keep;
            }
            client->rest_len = keep;
            client->rest_sent = 0;
            client->fill_done = 0;
            // Counts frames 0 to k only. The later frames never go out, so their numbers are used
            // by what follows and no gap shows.
            client->rtp_seq = (uint16_t)(client->rtp_seq + k + 1);
            return;
        }
        at += RTP_FRAME_HEAD + pl;
    }
}
