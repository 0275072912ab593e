// Client output: nothing waits for a peer. What a client is due is sent
// with non-blocking calls as far as its socket takes it, in a fixed order.
#include "client/output.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "client/client.h"
#include "client/kind.h"
#include "client/pat.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "demux/join.h"
#include "demux/ring.h"
#include "proto/rtp.h"
#include "ts/tschangepat.h"

// TS null packets (PID 0x1FFF) that close a frame whose data the ring lost.
struct null_packets {
    uint8_t bytes[8 * TS_PACKET_SIZE];
};
static constexpr null_packets make_null_packets()
{
    null_packets p = {};
    for (int i = 0; i < 8; i++) {
        uint8_t *q = p.bytes + i * TS_PACKET_SIZE;
        q[0] = 0x47;
        q[1] = 0x1F;
        q[2] = 0xFF;
        q[3] = 0x10;
        for (int j = 4; j < TS_PACKET_SIZE; j++)
            q[j] = 0xFF;
    }
    return p;
}
static constexpr null_packets NULL_PACKETS = make_null_packets();

// Turns Nagle's delay off (on = 1) or back on (0) for a client socket. A
// streaming client wants Nagle: under load the kernel then joins blocks into
// fewer segments, which on loopback costs a third less CPU per byte.
void set_nodelay(int fd, int on)
{
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One non-blocking send of len bytes: the bytes the socket took, 0 when it
// took none because it is full, -1 when the connection failed.
static int client_write(client_info *client, const void *data, int len)
{
    const ssize_t n = send(client->sock, data, len, MSG_DONTWAIT);
    if (n > 0) {
        client->tx.progress_ms = now_ms;
        client->tx.sent_bytes += (uint64_t)n;
        return (int)n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    client->tx.failed = true;
    return -1;
}

// Sends what is left of a piece of len bytes of which *done went already: 1
// when all of it is sent, 0 when the socket is full, -1 on failure. A short
// send means the socket is full, so it is not tried a second time.
static int send_piece(client_info *client, const uint8_t *data, int len, int *done)
{
    if (*done >= len)
        return 1;
    const int n = client_write(client, data + *done, len - *done);
    if (n <= 0)
        return n;
    *done += n;
    return *done >= len ? 1 : 0;
}

// True when a record's bytes are in flight: the rest of a record from the
// ring, or the copy and null packets that finish one the ring lost. Replies
// wait behind them, so that they never land inside a frame.
static bool record_open(const client_info *client)
{
    return client->rd.off > 0 || client->rd.rest_sent < client->rd.rest_len || client->rd.fill > 0;
}

// True when the ring holds a record client has not started yet.
static bool record_due(const client_info *client)
{
    return client->link.chain && client->rd.pos < client->link.chain->ring.head;
}

// True when something is due that the socket has not taken yet.
static bool output_pending(const client_info *client)
{
    return record_open(client) || replies_pending(client) || record_due(client);
}

// One non-blocking send of len bytes at p for a kind: the bytes the socket
// took, 0 when it is full, -1 when the connection failed.
static int kind_write(const client_info *client, const uint8_t *p, int len)
{
    const ssize_t n = send(client->sock, p, len, MSG_DONTWAIT);
    if (n > 0)
        return (int)n;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

// Bare: the data alone, from 4 bytes into the record.
static int bare_wire_len(const client_info *, int len)
{
    return len;
}

// Framed: the record as the ring holds it, `$` head and data.
static int framed_wire_len(const client_info *, int len)
{
    return RING_HEAD + len;
}

// Sends a bare client the data of a record from byte off on.
static int bare_send(client_info *client, const uint8_t *rec, int len, int off, int64_t, int *wire)
{
    const int n = off < len ? kind_write(client, rec + RING_HEAD + off, len - off) : 0;
    *wire = n > 0 ? n : 0;
    return n < 0 ? -1 : off + n;
}

// Sends a framed client a record from byte off of its `$` frame on.
static int framed_send(client_info *client, const uint8_t *rec, int len, int off, int64_t, int *wire)
{
    const int n = off < RING_HEAD + len ? kind_write(client, rec + off, RING_HEAD + len - off) : 0;
    *wire = n > 0 ? n : 0;
    return n < 0 ? -1 : off + n;
}

// The rest of the packet being sent at data byte at (of len).
static void packet_rest(const uint8_t *data, int len, int at, kind_rest *rest)
{
    int keep = (TS_PACKET_SIZE - at % TS_PACKET_SIZE) % TS_PACKET_SIZE;
    if (keep > len - at)
        keep = len - at;
    memcpy(rest->bytes, data + at, keep);
    rest->len = keep;
}

// A bare client's lost record ends with the packet it is in.
static void bare_cut(client_info *, const uint8_t *rec, int len, int off, kind_rest *rest)
{
    packet_rest(rec + RING_HEAD, len, off, rest);
    rest->fill = 0;
}

// A framed client's lost record ends with the rest of its `$` head, or of the
// packet being sent, and null packets to the frame's end.
static void framed_cut(client_info *, const uint8_t *rec, int len, int off, kind_rest *rest)
{
    const int at = off - RING_HEAD;  // into the data
    if (at < 0) {
        rest->len = -at;  // the rest of the `$` head; the data become null packets
        memcpy(rest->bytes, rec + off, rest->len);
        rest->fill = len;
        return;
    }
    packet_rest(rec + RING_HEAD, len, at, rest);
    rest->fill = len - at - rest->len;
}

// Bare packets are queued as they are.
static int bare_wrap(client_info *, const uint8_t *ts, int len, uint8_t *buf, int size, int64_t, int *)
{
    if (len > size)
        return -1;
    memcpy(buf, ts, (size_t)len);
    return len;
}

// Framed packets are queued in one `$` frame of channel 0, as the ring's records.
static int framed_wrap(client_info *, const uint8_t *ts, int len, uint8_t *buf, int size, int64_t, int *)
{
    if (RING_HEAD + len > size)
        return -1;
    buf[0] = 0x24;
    buf[1] = 0x00;
    buf[2] = (uint8_t)(len >> 8);
    buf[3] = (uint8_t)(len & 0xFF);
    memcpy(buf + RING_HEAD, ts, (size_t)len);
    return RING_HEAD + len;
}

static constexpr output_kind BARE = {bare_wire_len, bare_send, bare_cut, bare_wrap, true};
static constexpr output_kind FRAMED = {framed_wire_len, framed_send, framed_cut, framed_wrap, false};

// The kind of output client receives: RTP once a standard client's SETUP
// chose its transport, `$` frames of whole records for the dialect's RTSP
// clients, bare data for the others.
static const output_kind *kind_of(const client_info *client)
{
    if (const output_kind *rtp = rtp_kind(client))
        return rtp;
    return (client->flags & (CLI_RTSP | CLI_RTP)) == CLI_RTSP ? &FRAMED : &BARE;
}

// One send of the record at rec (len bytes of data) as the client's kind
// carries it, from where the client left it: 1 when all of it went, 0 when
// the socket is full, -1 when the connection failed.
static int kind_send(client_info *client, const uint8_t *rec, int len)
{
    const output_kind *kind = kind_of(client);
    int wire = 0;
    const int off = kind->send(client, rec, len, client->rd.off, now_ms, &wire);
    if (off < 0) {
        client->tx.failed = true;
        return -1;
    }
    if (off > client->rd.off) {
        client->tx.progress_ms = now_ms;
        client->tx.sent_bytes += (uint64_t)wire;
    }
    client->rd.off = off;
    return off >= kind->wire_len(client, len) ? 1 : 0;
}

// Puts len bytes of transport packets the server made (a PAT burst, a PMT)
// into out, which holds nothing due, framed as the client's kind of output
// has them; a kind that sends them at once (RTP over UDP) leaves out empty.
static void client_put_packets(client_info *client, const uint8_t *ts, int len)
{
    int wire = 0;
    const int n = kind_of(client)->wrap(client, ts, len, (uint8_t *)client->tx.out, CLIENT_OUT_SIZE, now_ms, &wire);
    client->tx.sent_bytes += (uint64_t)wire;
    client->tx.out_len = n > 0 ? n : 0;
    client->tx.out_sent = 0;
}

// Moves what is left of the record client is half-way through out of the
// ring, which is about to lose it or which client is leaving: its kind says
// what keeps what the client receives whole packets and frames.
void cut_record(client_info *client)
{
    if (client->rd.off <= 0 || !client->link.chain)
        return;
    const ring_info *ring = &client->link.chain->ring;
    kind_rest rest;
    static_assert(KIND_REST_SIZE <= TS_REST_SIZE, "a kind's rest fits the reader's");
    kind_of(client)->cut(client, ring_record(ring, client->rd.pos), ring_data_len(ring, client->rd.pos),
                         client->rd.off, &rest);
    memcpy(client->rd.rest, rest.bytes, (size_t)rest.len);
    client->rd.rest_len = rest.len;
    client->rd.rest_sent = 0;
    client->rd.fill = rest.fill;
    client->rd.fill_done = 0;
    client->rd.off = 0;
    client->rd.pos = ring_next(ring, client->rd.pos);
    client->rd.burst_done = false;
}

void reader_start(client_info *client, uint64_t pos, bool join, int skip)
{
    client->rd.pos = pos;
    client->rd.off = 0;
    client->rd.burst_done = false;
    client->rd.join_pmt = join;
    client->rd.join_skip = join ? skip : 0;
}

void reader_leave(client_info *client)
{
    cut_record(client);
    client->rd.join_pmt = false;
    client->rd.join_skip = 0;
}

// The ring is about to lose the record at client's position: the client jumps
// to the newest block, keeping what it receives whole, and the skip is counted.
void skip_to_head(client_info *client)
{
    const ring_info *ring = &client->link.chain->ring;
    const unsigned long long lost = ring->head - client->rd.pos;
    cut_record(client);
    client->rd.pos = ring->head;
    client->rd.burst_done = false;
    client->rd.join_pmt = false;
    client->rd.join_skip = 0;
    client->rd.skips++;
    printf("client %d fell a ring behind, skipped %llu bytes\n", client->sock, lost);
}

// Sends the rest of the frame that cut_record closed: its copy, then null packets.
static int send_cut(client_info *client)
{
    int rc = send_piece(client, client->rd.rest, client->rd.rest_len, &client->rd.rest_sent);
    if (rc <= 0)
        return rc;
    while (client->rd.fill > 0) {
        const int at = client->rd.fill_done % TS_PACKET_SIZE;
        int len = (int)sizeof NULL_PACKETS.bytes - at;
        if (len > client->rd.fill)
            len = client->rd.fill;
        int done = 0;
        rc = send_piece(client, NULL_PACKETS.bytes + at, len, &done);
        client->rd.fill -= done;
        client->rd.fill_done += done;
        if (rc <= 0)
            return rc;
    }
    return 1;
}

// A joiner's first record, once its PAT burst went: the PMT that was newest
// at its random access point is queued (its counters run on into the PMT
// packets of the records after it), and a client whose kind allows it starts
// at the packet of that point (framed and RTP clients get the record whole,
// as their frames are records). True when the PMT was queued.
static bool join_start(const demux_info *demux, client_info *client)
{
    static_assert(RING_HEAD + JOIN_PMT_SIZE <= CLIENT_OUT_SIZE, "a PMT fits the output buffer");
    static_assert(JOIN_PMT_SIZE <= RTP_PAYLOAD, "a PMT fits one RTP packet");
    if (client->rd.join_pmt) {
        client->rd.join_pmt = false;
        if (demux->join.rap_pmt_len > 0) {
            client_put_packets(client, demux->join.rap_pmt, demux->join.rap_pmt_len);
            return true;
        }
    }
    const int skip = client->rd.join_skip;
    client->rd.join_skip = 0;
    if (skip > 0 && kind_of(client)->mid_record_join && skip < ring_data_len(&demux->ring, client->rd.pos))
        client->rd.off = skip;
    return false;
}

// Queues the PATs due before a record with these marks, if any: true when some were.
[[gnu::noinline]] static bool queue_pats(const demux_info *demux, client_info *client, uint8_t marks)
{
    uint8_t pats[PAT_BURST * TS_PACKET_SIZE];
    bool bursts_over = false;
    const int n = pat_due(demux, client, marks, pats, &bursts_over);
    if (n <= 0)
        return false;
    client_put_packets(client, pats, n);
    client->tx.nagle_due = client->tx.nagle_due || bursts_over;
    return true;
}

// Sends from the record at the client's position: its PAT burst (or, after
// the bursts, its single PAT) first when one is due, else the record itself
// (continuing where a short send left it).
static int send_record(client_info *client)
{
    static_assert(PAT_BUF_SIZE <= CLIENT_OUT_SIZE, "a PAT burst fits the output buffer");
    const demux_info *demux = client->link.chain;
    const ring_view rec = ring_at(&demux->ring, client->rd.pos);
    if (client->rd.off == 0 && !client->rd.burst_done) {
        client->rd.burst_done = true;
        if (pat_may_be_due(&client->pat, rec.marks, now_ms, cfg.pat_repeat_ms) && queue_pats(demux, client, rec.marks))
            return 1;
    }
    if (client->rd.off == 0 && (client->rd.join_pmt || client->rd.join_skip > 0) && join_start(demux, client))
        return 1;
    const int rc = kind_send(client, rec.rec, rec.len);
    if (rc == 1) {
        client->rd.pos = ring_next(&demux->ring, client->rd.pos);
        client->rd.off = 0;
        client->rd.burst_done = false;
    }
    return rc;
}

// Sends the next piece of a file body; at its end the file is closed.
static int send_file(client_info *client)
{
    constexpr size_t FILE_PIECE = 65536;  // one call's share, so other clients are served too
    const ssize_t n = sendfile(client->sock, client->tx.file_fd, nullptr, FILE_PIECE);
    if (n > 0) {
        client->tx.progress_ms = now_ms;
        client->tx.sent_bytes += (uint64_t)n;
        return 0;  // come back when writable: the loop serves others meanwhile
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    close(client->tx.file_fd);
    client->tx.file_fd = -1;
    return n == 0 ? 1 : -1;
}

void client_body(client_info *client, int slot, const char *body, int len)
{
    client->tx.body_slot = slot;
    client->tx.body = body;
    client->tx.body_len = body ? len : 0;
    client->tx.body_sent = 0;
}

void client_send_file(client_info *client, int fd)
{
    client->tx.file_fd = fd;
}

void client_drop_output(client_info *client)
{
    if (client->tx.file_fd > 0)
        close(client->tx.file_fd);
    client->tx.file_fd = -1;
    client_body(client, 0, nullptr, 0);
}

void client_close_after(client_info *client)
{
    client->tx.closing = true;
}

// Sends the body's bytes; once all went, its buffer is free again.
static int send_body(client_info *client)
{
    const int rc = send_piece(client, (const uint8_t *)client->tx.body, client->tx.body_len, &client->tx.body_sent);
    if (rc == 1)
        client_body(client, 0, nullptr, 0);
    return rc;
}

// Sends out's bytes; once all went, out is empty again.
static int send_out(client_info *client)
{
    const int rc = send_piece(client, (const uint8_t *)client->tx.out, client->tx.out_len, &client->tx.out_sent);
    if (rc == 1) {
        client->tx.out_len = 0;
        client->tx.out_sent = 0;
        if (client->tx.nagle_due) {
            client->tx.nagle_due = false;
            set_nodelay(client->sock, 0);
        }
    }
    return rc;
}

// Ends a connection whose answer is all sent: what the peer sent meanwhile
// is read away first, since closing over unread bytes resets the connection
// and may destroy the answer before the peer has read it.
static void close_gently(client_info *client)
{
    char scrap[2048];
    for (int i = 0; i < 32 && recv(client->sock, scrap, sizeof scrap, MSG_DONTWAIT) > 0; i++) {
    }
    shutdown(client->sock, SHUT_WR);
}

// One step of client_flush: 1 when it finished a piece, 0 when the socket is
// full or nothing is due (*idle set: nothing at all is pending), -1 when the
// client is to be closed.
static int flush_step(client_info *client, bool *idle)
{
    if (client->tx.failed)
        return -1;
    if (client->rd.off > 0)
        return send_record(client);
    if (client->rd.rest_sent < client->rd.rest_len || client->rd.fill > 0)
        return send_cut(client);
    if (client->tx.out_sent < client->tx.out_len)
        return send_out(client);
    if (client->tx.body_sent < client->tx.body_len)
        return send_body(client);
    if (client->tx.file_fd > 0)
        return send_file(client);
    if (client->tx.closing) {
        close_gently(client);
        return -1;
    }
    if (record_due(client))
        return send_record(client);
    *idle = true;
    return 0;
}

int client_flush(client_info *client)
{
    if (client->sock <= 0)
        return -1;
    if (!client->tx.waiting)
        client->tx.progress_ms = now_ms;  // the send time limit runs from now
    int rc;
    bool idle = false;
    while ((rc = flush_step(client, &idle)) > 0) {
    }
    if (rc < 0) {
        if (client->tx.failed || !client->tx.closing)
            printf("send to client failed %d, %d\n", client->sock, errno);
        client->tx.failed = true;
        return -1;
    }
    const bool was_waiting = client->tx.waiting;
    client->tx.waiting = !idle && output_pending(client);
    if (client->tx.waiting || was_waiting)  // the write interest is set only while it waits
        watch_write(client->sock, client->tx.waiting);
    if (client->tx.waiting && cfg.client_send_limit_ms > 0)
        pass_due(client->tx.progress_ms + cfg.client_send_limit_ms);
    return 0;
}

int client_queue(client_info *client, const void *data, int len)
{
    const uint8_t *p = (const uint8_t *)data;
    if (len < 0 || len > CLIENT_OUT_SIZE - client->tx.out_len)
        return -1;
    if (!client->tx.failed && !record_open(client) && client->tx.out_len == 0) {
        const int n = client_write(client, p, len);
        if (n < 0) {
            client->tx.failed = true;
            return 0;
        }
        p += n;
        len -= n;
    }
    memcpy(client->tx.out + client->tx.out_len, p, len);
    client->tx.out_len += len;
    return 0;
}
