// RTP packets of the transport stream for the standard RTSP clients.
#include "proto/rtp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "client/client.h"
#include "client/kind.h"
#include "client/table.h"
#include "core/clock.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/ring.h"
#include "net/peer.h"
#include "net/sockhlp.h"
#include "ts/tschangepat.h"

int rtp_udp_sock = -1;
int rtcp_udp_sock = -1;
int rtp_udp_sock6 = -1;
int rtcp_udp_sock6 = -1;

constexpr int RTP_PORT_TRIES = 32;  // draws of a port pair before a UDP SETUP is refused
constexpr int RTCP_READS_MAX = 16;  // datagrams read from one socket in one pass
constexpr uint32_t NTP_UNIX_OFFSET = 2208988800u;  // seconds from 1900 to 1970

static uint64_t rng_state;
static bool rng_seeded;

int rtp_random_seed()
{
    uint8_t raw[sizeof rng_state];
    rng_seeded = true;
    if (random_bytes(raw, sizeof raw) == 0) {
        memcpy(&rng_state, raw, sizeof raw);
        return 0;
    }
    timespec t = {};
    clock_gettime(CLOCK_REALTIME, &t);
    rng_state = (uint64_t)t.tv_nsec << 32 ^ (uint64_t)t.tv_sec ^ (uint64_t)clock_ms() << 20 ^ (uint64_t)getpid();
    return -1;
}

uint64_t rtp_random()
{
    if (!rng_seeded && rtp_random_seed() < 0)
        perror("rtp: /dev/urandom");
    for (;;) {
        // splitmix64: every state gives a well-mixed value
        rng_state += 0x9E3779B97F4A7C15ull;
        uint64_t z = rng_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        if (z != 0)
            return z;
    }
}

// How the system lets the UDP sockets be opened, found at the first open:
// one IPv6 pair that IPv4 peers reach too, or (with -4 or without IPv6) one
// IPv4 pair, or, where the system keeps the families apart, an IPv4 pair and
// an IPv6 one.
enum : uint8_t { UDP_UNKNOWN, UDP_V4, UDP_DUAL, UDP_APART };
static uint8_t udp_stack = UDP_UNKNOWN;

// The sockets of pair p: 0 the one that reaches IPv4 peers, 1 the IPv6 one
// of a system that keeps the families apart.
static int *const pair_rtp[2] = {&rtp_udp_sock, &rtp_udp_sock6};
static int *const pair_rtcp[2] = {&rtcp_udp_sock, &rtcp_udp_sock6};

// The address family of pair p's sockets.
static int pair_family(int p)
{
    return p || udp_stack == UDP_DUAL ? AF_INET6 : AF_INET;
}

// The pair whose sockets reach client.
static int pair_of(const client_info *client)
{
    return udp_stack == UDP_APART && client->peer.family == PEER_V6;
}

// Finds how the UDP sockets are opened, unless it is known.
static void udp_probe()
{
    if (udp_stack != UDP_UNKNOWN)
        return;
    const int probe = cfg.ipv4_only ? -2 : dual_socket(SOCK_DGRAM);
    udp_stack = probe >= 0 ? UDP_DUAL : probe == -3 ? UDP_APART : UDP_V4;
    if (probe >= 0)
        close(probe);
}

// A non-blocking UDP socket of pair p bound to port (0: one the system
// picks) of every address; the socket, or -1.
static int udp_bound(int p, int port)
{
    const int type = SOCK_DGRAM | SOCK_NONBLOCK;
    const int family = pair_family(p);
    const int fd = p == 0 && family == AF_INET6 ? dual_socket(type) : socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage addr;
    const net_peer any = family == AF_INET6 ? net_peer{PEER_V6, {}, 0, 0} : net_peer{};
    const socklen_t len = peer_sockaddr(&any, family, (uint16_t)port, &addr);
    const int on = 1;
    if ((p == 1 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) ||
        bind(fd, (const sockaddr *)&addr, len) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// client's address at port as its pair's sockets reach it, into *to: its
// length, or 0 when they cannot reach it.
static socklen_t udp_peer(const client_info *client, int port, sockaddr_storage *to)
{
    return peer_sockaddr(&client->peer, pair_family(pair_of(client)), (uint16_t)port, to);
}

// The local port fd is bound to, or -1.
static int bound_port(int fd)
{
    net_peer local;
    return peer_local(fd, &local) < 0 ? -1 : local.port;
}

// Opens pair p's RTP socket on an even port and its RTCP socket on the port
// above it, as a client expects the pair (first on the other pair's ports,
// when it is open); 0, or -1 when no pair could be had.
static int open_pair(int p)
{
    const int other = *pair_rtp[1 - p] >= 0 ? bound_port(*pair_rtp[1 - p]) : 0;
    for (int i = 0; i < RTP_PORT_TRIES; i++) {
        const int rtp = udp_bound(p, i == 0 && other > 0 ? other : 0);
        const int port = rtp >= 0 ? bound_port(rtp) : -1;
        const int rtcp = port > 0 && port % 2 == 0 && port < 65535 ? udp_bound(p, port + 1) : -1;
        if (rtcp >= 0) {
            *pair_rtp[p] = rtp;
            *pair_rtcp[p] = rtcp;
            watch_add(rtp, WATCH_RTP, 0);
            watch_add(rtcp, WATCH_RTCP, 0);
            return 0;
        }
        if (rtp >= 0)
            close(rtp);
    }
    return -1;
}

int rtp_udp_open(int peer_family)
{
    udp_probe();
    const int p = udp_stack == UDP_APART && peer_family == PEER_V6;
    if (*pair_rtp[p] < 0 && open_pair(p) < 0) {
        perror("rtp socket");
        return -1;
    }
    return bound_port(*pair_rtp[p]);
}

void rtp_udp_close()
{
    for (int *fd : {&rtp_udp_sock, &rtcp_udp_sock, &rtp_udp_sock6, &rtcp_udp_sock6}) {
        if (*fd < 0)
            continue;
        removeFromMaster(*fd);
        close(*fd);
        *fd = -1;
    }
    udp_stack = UDP_UNKNOWN;
}

// A 32-bit big-endian number at p.
static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Writes v big-endian at p.
static void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (24 - 8 * i));
}

// Keeps the figures of one 24-byte report block.
static void take_block(client_info *client, const uint8_t *b)
{
    client->rtp.rr_count++;
    client->rtp.rr_loss = b[4];
    const uint32_t lost = (uint32_t)b[5] << 16 | (uint32_t)b[6] << 8 | b[7];
    client->rtp.rr_lost = (lost & 0x800000u) ? (int32_t)(lost | 0xFF000000u) : (int32_t)lost;  // 24-bit signed
    client->rtp.rr_jitter = be32(b + 12);
}

int rtcp_take(client_info *client, const uint8_t *data, int len)
{
    // A compound packet begins with a sender or receiver report, version 2.
    if (len < 8 || (data[0] >> 6) != 2 || (data[1] != RTCP_PT_SR && data[1] != RTCP_PT_RR))
        return -1;
    const uint8_t *first = nullptr;
    for (int at = 0; at + 4 <= len;) {
        const uint8_t *p = data + at;
        const int size = 4 * (((int)p[2] << 8 | p[3]) + 1);
        if ((p[0] >> 6) != 2 || size > len - at)
            break;  // the rest is not RTCP we can read
        const int count = p[0] & 0x1F;
        const int blocks_at = p[1] == RTCP_PT_SR ? 28 : p[1] == RTCP_PT_RR ? 8 : -1;
        for (int k = 0; blocks_at > 0 && k < count && blocks_at + 24 * (k + 1) <= size; k++) {
            const uint8_t *b = p + blocks_at + 24 * k;
            if (be32(b) == client->rtp.ssrc) {
                take_block(client, b);
                return 1;
            }
            if (!first)
                first = b;
        }
        at += size;
    }
    if (!first)
        return 0;
    take_block(client, first);
    return 1;
}

bool rtcp_frame_take(client_info *client, const uint8_t *frame, int len, int64_t now_ms)
{
    if (client->rtp.mode != RTP_TCP || len < RING_HEAD || frame[0] != '$' ||
        frame[1] != ((client->rtp.channel + 1) & 0xFF))
        return false;
    if (rtcp_take(client, frame + RING_HEAD, len - RING_HEAD) < 0)
        return false;
    client->rtp.rtcp_ms = now_ms;
    return true;
}

// The UDP client an RTCP datagram from `from` belongs to: its address, and
// its RTCP or RTP port; null when none.
static client_info *rtcp_client(const net_peer *from)
{
    const int port = from->port;
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->sock > 0 && (c->flags & CLI_RTP) && c->rtp.mode == RTP_UDP && peer_same_host(&c->peer, from) &&
            (port == c->rtp.rtcp_port || port == c->rtp.port))
            return c;
    }
    return nullptr;
}

// Reads at most RTCP_READS_MAX datagrams waiting on fd; with rtcp, each one
// is handed to the client it comes from.
static void drain(int fd, bool rtcp, int64_t now_ms)
{
    uint8_t buf[RTCP_READ_MAX];
    for (int n = 0; n < RTCP_READS_MAX; n++) {
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        memset(&from, 0, sizeof from);
        const ssize_t len = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &from_len);
        if (len < 0)
            return;
        net_peer sender;
        const bool known = peer_from_sockaddr(&sender, (const sockaddr *)&from, from_len) == 0;
        client_info *c = rtcp && known ? rtcp_client(&sender) : nullptr;
        if (c && rtcp_take(c, buf, (int)len) >= 0)
            c->rtp.rtcp_ms = now_ms;
    }
}

bool rtp_socket_read(int fd, int64_t now_ms)
{
    const bool rtcp = fd == rtcp_udp_sock || fd == rtcp_udp_sock6;
    if (fd < 0 || (!rtcp && fd != rtp_udp_sock && fd != rtp_udp_sock6))
        return false;
    drain(fd, rtcp, now_ms);
    return true;
}

int rtcp_sender_report(const client_info *client, int64_t now_ms, const timespec *wall, uint8_t *buf, int size)
{
    static const char CNAME[] = "dvbsu";
    constexpr int cname_len = sizeof CNAME - 1;
    // SDES: header, SSRC, the CNAME item, a null item, padded to 32 bits.
    constexpr int sdes_len = (8 + 2 + cname_len + 1 + 3) / 4 * 4;
    if (size < RTCP_SR_SIZE + sdes_len)
        return -1;
    memset(buf, 0, RTCP_SR_SIZE + sdes_len);
    buf[0] = 0x80;
    buf[1] = RTCP_PT_SR;
    buf[3] = RTCP_SR_SIZE / 4 - 1;
    put_be32(buf + 4, client->rtp.ssrc);
    put_be32(buf + 8, (uint32_t)wall->tv_sec + NTP_UNIX_OFFSET);
    put_be32(buf + 12, (uint32_t)(((uint64_t)wall->tv_nsec << 32) / 1000000000u));
    put_be32(buf + 16, rtp_clock(now_ms));
    put_be32(buf + 20, client->rtp.packets);
    put_be32(buf + 24, client->rtp.octets);
    uint8_t *d = buf + RTCP_SR_SIZE;
    d[0] = 0x81;
    d[1] = RTCP_PT_SDES;
    d[3] = sdes_len / 4 - 1;
    put_be32(d + 4, client->rtp.ssrc);
    d[8] = 1;  // CNAME
    d[9] = cname_len;
    memcpy(d + 10, CNAME, cname_len);
    return RTCP_SR_SIZE + sdes_len;
}

void rtcp_send_reports(int64_t now_ms)
{
    if (rtcp_udp_sock < 0 && rtcp_udp_sock6 < 0)
        return;
    timespec wall = {};
    clock_gettime(CLOCK_REALTIME, &wall);
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->sock <= 0 || !(c->flags & CLI_RTP) || c->rtp.mode != RTP_UDP || !c->link.chain) {
            c->rtp.sr_due_ms = 0;
            continue;
        }
        if (c->rtp.sr_due_ms == 0)
            c->rtp.sr_due_ms = now_ms + RTCP_SR_PERIOD_MS;
        if (now_ms < c->rtp.sr_due_ms)
            continue;
        c->rtp.sr_due_ms = now_ms + RTCP_SR_PERIOD_MS;
        uint8_t sr[64];
        const int len = rtcp_sender_report(c, now_ms, &wall, sr, sizeof sr);
        sockaddr_storage to;
        const socklen_t to_len = udp_peer(c, c->rtp.rtcp_port, &to);
        if (len > 0 && to_len > 0)
            sendto(*pair_rtcp[pair_of(c)], sr, (size_t)len, MSG_DONTWAIT, (const sockaddr *)&to, to_len);  // a lost report is no fault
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
    return (uint32_t)((uint64_t)ms * 90);
}

// RTP packets that len bytes of data make.
static int frame_count(int len)
{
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
        uint8_t *h = client->rtp.heads[k];
        const int size = RTP_HEAD + frame_payload(len, k);
        h[0] = 0x24;
        h[1] = (uint8_t)client->rtp.channel;
        h[2] = (uint8_t)(size >> 8);
        h[3] = (uint8_t)size;
        rtp_header(h + RING_HEAD, (uint16_t)(client->rtp.seq + k), timestamp, client->rtp.ssrc);
    }
}

// Adds the part of a piece at wire position at (len bytes) that is not sent
// yet (sent bytes of the record went) to iov.
static void add_piece(iovec *iov, int *n, const uint8_t *p, int len, int at, int sent)
{
    if (at + len <= sent)
        return;
    const int skip = sent > at ? sent - at : 0;
    iov[*n].iov_base = (void *)(p + skip);
    iov[*n].iov_len = (size_t)(len - skip);
    (*n)++;
}

// Over TCP a record of len data bytes costs a `$` head and an RTP header a frame.
static int tcp_wire_len(const client_info *, int len)
{
    return frame_count(len) * RTP_FRAME_HEAD + len;
}

// Over TCP: one sendmsg() of what is left of the record's frames.
static int tcp_send(client_info *client, const uint8_t *rec, int len, int off, int64_t now_ms, int *wire)
{
    const uint8_t *data = rec + RING_HEAD;
    if (len <= 0)
        return 0;
    if (off == 0)
        frame_heads(client, len, rtp_clock(now_ms));
    iovec iov[2 * RTP_FRAMES_MAX];
    int n = 0, at = 0;
    const int frames = frame_count(len);
    for (int k = 0; k < frames; k++) {
        const int pl = frame_payload(len, k);
        add_piece(iov, &n, client->rtp.heads[k], RTP_FRAME_HEAD, at, off);
        at += RTP_FRAME_HEAD;
        add_piece(iov, &n, data + k * RTP_PAYLOAD, pl, at, off);
        at += pl;
    }
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)n;
    const ssize_t sent = sendmsg(client->sock, &msg, MSG_DONTWAIT);
    if (sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? off : -1;
    *wire = (int)sent;
    if (off + (int)sent >= at)
        client->rtp.seq = (uint16_t)(client->rtp.seq + frames);
    return off + (int)sent;
}

// Over UDP a record goes at once: its frames' RTP headers and its data.
static int udp_wire_len(const client_info *, int len)
{
    return frame_count(len) * RTP_HEAD + len;
}

// Over UDP: every frame as a datagram, in one sendmmsg(); a full socket drops.
static int udp_send(client_info *client, const uint8_t *rec, int len, int, int64_t now_ms, int *wire)
{
    if (len <= 0)
        return 0;
    const uint8_t *data = rec + RING_HEAD;
    const int frames = frame_count(len);
    frame_heads(client, len, rtp_clock(now_ms));
    sockaddr_storage to;
    const socklen_t to_len = udp_peer(client, client->rtp.port, &to);
    iovec iov[RTP_FRAMES_MAX][2];
    mmsghdr msgs[RTP_FRAMES_MAX];
    memset(msgs, 0, sizeof msgs);
    for (int k = 0; k < frames; k++) {
        iov[k][0].iov_base = client->rtp.heads[k] + RING_HEAD;
        iov[k][0].iov_len = RTP_HEAD;
        iov[k][1].iov_base = (void *)(data + k * RTP_PAYLOAD);
        iov[k][1].iov_len = (size_t)frame_payload(len, k);
        msgs[k].msg_hdr.msg_name = &to;
        msgs[k].msg_hdr.msg_namelen = to_len;
        msgs[k].msg_hdr.msg_iov = iov[k];
        msgs[k].msg_hdr.msg_iovlen = 2;
    }
    const int fd = *pair_rtp[pair_of(client)];
    int sent = fd >= 0 && to_len > 0 ? sendmmsg(fd, msgs, (unsigned)frames, MSG_DONTWAIT) : -1;
    if (sent < 0)
        sent = 0;
    for (int k = 0; k < sent; k++) {
        *wire += (int)msgs[k].msg_len;
        client->rtp.octets += (uint32_t)iov[k][1].iov_len;
    }
    client->rtp.packets += (uint32_t)sent;
    client->rtp.drops += (unsigned)(frames - sent);
    client->rtp.seq = (uint16_t)(client->rtp.seq + frames);
    return udp_wire_len(client, len);
}

// Over UDP a record is never half sent: there is nothing to finish.
static void udp_cut(client_info *, const uint8_t *, int, int, kind_rest *rest)
{
    rest->len = 0;
    rest->fill = 0;
}

// The ring is losing the record an RTP-over-TCP client is half-way through:
// the rest of its current frame (header or packet rest, then null packets)
// keeps the frame whole; the frames after it are not sent.
static void tcp_cut(client_info *client, const uint8_t *rec, int len, int off, kind_rest *rest)
{
    const uint8_t *data = rec + RING_HEAD;
    const int frames = frame_count(len);
    int at = 0;
    rest->len = 0;
    rest->fill = 0;
    for (int k = 0; k < frames; k++) {
        const int pl = frame_payload(len, k);
        if (off < at + RTP_FRAME_HEAD + pl) {
            const int in = off - at;
            if (in < RTP_FRAME_HEAD) {
                rest->len = RTP_FRAME_HEAD - in;  // the rest of the head; the payload becomes null packets
                memcpy(rest->bytes, client->rtp.heads[k] + in, rest->len);
                rest->fill = pl;
            } else {
                const int p = in - RTP_FRAME_HEAD;
                int keep = (TS_PACKET_SIZE - p % TS_PACKET_SIZE) % TS_PACKET_SIZE;
                if (keep > pl - p)
                    keep = pl - p;
                memcpy(rest->bytes, data + k * RTP_PAYLOAD + p, keep);
                rest->len = keep;
                rest->fill = pl - p - keep;
            }
            client->rtp.seq = (uint16_t)(client->rtp.seq + k + 1);
            return;
        }
        at += RTP_FRAME_HEAD + pl;
    }
}

// The RTP header of one packet of len payload bytes made by the server, behind a `$` head.
static void wrap_head(client_info *client, uint8_t *head, int len, int64_t now_ms)
{
    head[0] = 0x24;
    head[1] = (uint8_t)client->rtp.channel;
    head[2] = (uint8_t)((RTP_HEAD + len) >> 8);
    head[3] = (uint8_t)(RTP_HEAD + len);
    rtp_header(head + RING_HEAD, client->rtp.seq, rtp_clock(now_ms), client->rtp.ssrc);
    client->rtp.seq++;
}

// Over TCP the packets become one RTP frame to queue.
static int tcp_wrap(client_info *client, const uint8_t *ts, int len, uint8_t *buf, int size, int64_t now_ms, int *)
{
    if (len > RTP_PAYLOAD || RTP_FRAME_HEAD + len > size)
        return -1;
    wrap_head(client, buf, len, now_ms);
    memcpy(buf + RTP_FRAME_HEAD, ts, (size_t)len);
    return RTP_FRAME_HEAD + len;
}

// Over UDP the packets go at once as one datagram (a full socket drops it).
static int udp_wrap(client_info *client, const uint8_t *ts, int len, uint8_t *, int, int64_t now_ms, int *wire)
{
    if (len > RTP_PAYLOAD)
        return -1;
    uint8_t head[RTP_FRAME_HEAD];
    wrap_head(client, head, len, now_ms);
    sockaddr_storage to;
    const socklen_t to_len = udp_peer(client, client->rtp.port, &to);
    iovec iov[2] = {{head + RING_HEAD, RTP_HEAD}, {(void *)ts, (size_t)len}};
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = to_len;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const int fd = *pair_rtp[pair_of(client)];
    const ssize_t n = fd >= 0 && to_len > 0 ? sendmsg(fd, &msg, MSG_DONTWAIT) : -1;
    if (n > 0) {
        *wire = (int)n;
        client->rtp.packets++;
        client->rtp.octets += (uint32_t)len;
    } else
        client->rtp.drops++;
    return 0;
}

static constexpr output_kind RTP_OVER_TCP = {tcp_wire_len, tcp_send, tcp_cut, tcp_wrap, false};
static constexpr output_kind RTP_OVER_UDP = {udp_wire_len, udp_send, udp_cut, udp_wrap, false};

const output_kind *rtp_kind(const client_info *client)
{
    if (client->rtp.mode == RTP_TCP)
        return &RTP_OVER_TCP;
    return client->rtp.mode == RTP_UDP ? &RTP_OVER_UDP : nullptr;
}

uint32_t rtp_transport(client_info *client, bool tcp, int a, int b)
{
    client->rtp.mode = tcp ? RTP_TCP : RTP_UDP;
    client->rtp.channel = tcp ? a : 0;
    client->rtp.port = (uint16_t)(tcp ? 0 : a);
    client->rtp.rtcp_port = (uint16_t)(tcp ? 0 : b);
    if (client->rtp.ssrc == 0) {
        client->rtp.ssrc = (uint32_t)rtp_random();  // fixed for the connection
        client->rtp.seq = 1;  // players that start from 0 take a first 0 for a duplicate
    }
    return client->rtp.ssrc;
}

void rtp_transport_end(client_info *client)
{
    client->rtp.mode = 0;
}

uint64_t rtp_session_of(client_info *client)
{
    if (client->rtp.session == 0)
        client->rtp.session = rtp_random();
    return client->rtp.session;
}
