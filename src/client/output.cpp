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
#include "client/pat.h"
#include "core/pass.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"
#include "proto/rtp.h"
#include "ts/tschangepat.h"
#include "web/pages.h"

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

// True when replies or a file body are still to be sent; the client's further
// requests wait until they are.
bool replies_pending(const client_info *client)
{
    return client->tx.out_sent < client->tx.out_len || client->tx.body_sent < client->tx.body_len ||
           client->tx.file_fd > 0 || client->tx.closing || client->tx.failed;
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

// True for the dialect's RTSP clients, whose stream goes in `$` frames of
// whole records (standard RTSP clients get RTP packets, others bare data).
bool framed(const client_info *client)
{
    return (client->flags & (CLI_RTSP | CLI_RTP)) == CLI_RTSP;
}

int do_send(client_info *client, const uint8_t *data, int len)
{
    if (!framed(client)) {
        data += RING_HEAD;
        len -= RING_HEAD;
    }
    return send_piece(client, data, len, &client->rd.off);
}

// Moves what is left of the record client is half-way through out of the
// ring, which is about to lose it or which client is leaving: the rest of the
// packet being sent is copied, and a framed client gets null packets for the
// rest of its frame, so that what it receives stays whole packets and frames.
void cut_record(client_info *client)
{
    if (client->rd.off <= 0 || !client->link.chain)
        return;
    const ring_info *ring = &client->link.chain->ring;
    const uint8_t *rec = ring_record(ring, client->rd.pos);
    const int data = ring_data_len(ring, client->rd.pos);
    if (client->rtp.mode == RTP_TCP) {
        rtp_cut(client, rec + RING_HEAD, data);
    } else {
        const bool in_frame = framed(client);
        const int at = in_frame ? client->rd.off - RING_HEAD : client->rd.off;  // into the data
        int keep = 0;
        if (at < 0) {
            keep = -at;  // the rest of the `$` head; the data become null packets
            memcpy(client->rd.rest, rec + client->rd.off, keep);
        } else {
            keep = (TS_PACKET_SIZE - at % TS_PACKET_SIZE) % TS_PACKET_SIZE;
            if (keep > data - at)
                keep = data - at;
            memcpy(client->rd.rest, rec + RING_HEAD + at, keep);
        }
        client->rd.rest_len = keep;
        client->rd.rest_sent = 0;
        client->rd.fill = in_frame ? data - (at < 0 ? 0 : at + keep) : 0;
        client->rd.fill_done = 0;
    }
    client->rd.off = 0;
    client->rd.pos = ring_next(ring, client->rd.pos);
    client->rd.burst_done = false;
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

// Sends from the record at the client's position: its PAT burst (or, after
// the bursts, its single PAT) first when one is due, else the record itself
// (continuing where a short send left it).
static int send_record(client_info *client)
{
    const demux_info *demux = client->link.chain;
    if (client->rd.off == 0 && !client->rd.burst_done) {
        client->rd.burst_done = true;
        if (client->pat.cc > 0 && demux->pmt > 0) {
            queue_pat_burst(demux, client);
            return 1;
        }
        if (pat_repeat_due(client, ring_marks(&demux->ring, client->rd.pos)) && demux->pmt > 0) {
            queue_pat_repeat(demux, client);
            return 1;
        }
    }
    if (client->rd.off == 0 && (client->rd.join_pmt || client->rd.join_skip > 0) && join_start(demux, client))
        return 1;
    const uint8_t *rec = ring_record(&demux->ring, client->rd.pos);
    const int len = ring_data_len(&demux->ring, client->rd.pos);
    const int rc = client->rtp.mode ? rtp_send_record(client, rec + RING_HEAD, len, now_ms)
                                    : do_send(client, rec, RING_HEAD + len);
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

// Sends the body's bytes; once all went, its buffer is free again.
static int send_body(client_info *client)
{
    const int rc = send_piece(client, (const uint8_t *)client->tx.body, client->tx.body_len, &client->tx.body_sent);
    if (rc == 1)
        body_release(client);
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
// full or nothing is due, -1 when the client is to be closed.
static int flush_step(client_info *client)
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
    return 0;
}

int client_flush(client_info *client)
{
    if (client->sock <= 0)
        return -1;
    if (!client->tx.waiting)
        client->tx.progress_ms = now_ms;  // the send time limit runs from now
    int rc;
    while ((rc = flush_step(client)) > 0) {
    }
    if (rc < 0) {
        if (client->tx.failed || !client->tx.closing)
            printf("send to client failed %d, %d\n", client->sock, errno);
        client->tx.failed = true;
        return -1;
    }
    client->tx.waiting = output_pending(client);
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
