// The server: start-up, the select() loop and the watched descriptor set, the
// client table and its three protocols, service tuning and the demux fan-out.
#include "core/settings.h"
#include "dvbsu.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "admission.h"
#include "clock.h"
#include "logbudget.h"
#include "logtext.h"
#include "numtext.h"
#include "playlist.h"
#include "rtsp_std.h"
#include "sdt.h"
#include "sockhlp.h"
#include "status.h"
#include "textbuf.h"
#include "tschangepat.h"

client_info client_infos[CLIENT_MAX];
int client_info_count = 0;

fd_set master;
int fdmin = 0;
int fdmax = 0;
int stream_sock = -1;
volatile sig_atomic_t bExit = 0;

const char g_OK[] = "OK.\r\n";
const char g_FAIL[] = "FAILED.\r\n";
const char g_STREAM_RESP[] = "HTTP/1.1 200 OK\r\nServer: TARVO\r\nContent-Type: video/mpeg2\r\n\r\n";
static_assert(sizeof g_STREAM_RESP - 1 == STREAM_RESP_LEN, "stream header is 61 bytes");
static int stream_port_bound = 0;  // the stream (web) port as bound, for player URLs

// What players get on the web port: the registered type, and a stream that
// ends only with the connection.
const char g_WEB_STREAM_RESP[] =
    "HTTP/1.1 200 OK\r\nContent-Type: video/MP2T\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";

server_stats stats;

static_assert(TUNE_ZAP == 0x10 && !(TUNE_ZAP & (CLI_CTRL | CLI_STREAM | CLI_RTSP | CLI_HTTP | CLI_NEW)),
              "a client's flags never carry the zap bit");

fd_set pass_read;
fd_set pass_write;

// The time of the current pass, read after every select().
static int64_t now_ms = 0;

// While a device gives full blocks pass after pass (it holds more than one
// read takes), the descriptors that are rarely ready (the listeners, the
// discovery socket, the em2 sockets) are watched once a millisecond instead
// of in every pass: select() pays for every descriptor it looks at, and in
// such a pass that is most of its work. A live stream's short reads leave
// every pass as it is.
static bool device_read_full = false;  // in the pass that just ended
static int64_t rare_watched_ms = 0;    // when those were last in the read set
constexpr int RARE_WATCH_MS = 1;

/* ---------------------------------------------------------------------------
 * Watched descriptor set
 * ------------------------------------------------------------------------- */

void addToMaster(int fd)
{
    if (fd <= 0 || fd >= FD_SETSIZE) {
        printf("wrong FD %d addToMaster\n", fd);
        return;
    }
    FD_SET(fd, &master);
    if (fd > fdmax)
        fdmax = fd;
    else if (fd < fdmin)
        fdmin = fd;
}

// Stops watching fd (the caller closes it in the same step); bounds stay.
void removeFromMaster(int fd)
{
    if (fd <= 0 || fd >= FD_SETSIZE)
        return;
    FD_CLR(fd, &master);
    FD_CLR(fd, &pass_read);
    FD_CLR(fd, &pass_write);
}

/* ---------------------------------------------------------------------------
 * Client table, chains and pairing
 * ------------------------------------------------------------------------- */

client_info *get_FreeClient()
{
    for (int i = 0; i < CLIENT_MAX; i++) {
        client_info *c = &client_infos[i];
        if (c->sock > 0)
            continue;
        c->flags = 0;
        c->pat_cc = 0;
        c->id[0] = '\0';
        memset(&c->chain, 0, sizeof *c - offsetof(client_info, chain));
        if (cfg.verbose > 11)
            printf("return client info index: %d\n", i);
        if (i + 1 >= client_info_count)
            client_info_count = i + 1;
        return c;
    }
    return nullptr;
}

client_info *get_Client(int sock)
{
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock == sock)
            return &client_infos[i];
    return nullptr;
}

// True when a is a control connection and b a stream connection, or back:
// the only kinds that pair.
static bool pair_kinds(const client_info *a, const client_info *b)
{
    const bool a_stream = (a->flags & CLI_STREAM) && !(a->flags & CLI_CTRL);
    const bool b_stream = (b->flags & CLI_STREAM) && !(b->flags & CLI_CTRL);
    return ((a->flags & CLI_CTRL) && b_stream) || (a_stream && (b->flags & CLI_CTRL));
}

client_info *get_Client_uuid(client_info *client)
{
    if (client->id[0] == '\0')
        return nullptr;
    for (int i = 0; i < client_info_count; i++) {
        client_info *s = &client_infos[i];
        if (s->sock > 0 && s != client && s->peer_addr == client->peer_addr && pair_kinds(client, s) &&
            strcmp(s->id, client->id) == 0)
            return s;
    }
    return nullptr;
}

// True (and logged) when another open connection of client's kind from
// client's address holds the id text[0..len) (cut as copy_id cuts it):
// client may not take that id, and whatever holds it stays as it is. Ids of
// other addresses never count: a pair is its address's and id's.
static bool id_taken(const client_info *client, const char *text, int len)
{
    if (len > CLIENT_ID_SIZE - 1)
        len = CLIENT_ID_SIZE - 1;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *s = &client_infos[i];
        if (s->sock <= 0 || s == client || s->peer_addr != client->peer_addr ||
            (s->flags & (CLI_CTRL | CLI_STREAM)) != (client->flags & (CLI_CTRL | CLI_STREAM)))
            continue;
        if ((int)strlen(s->id) == len && memcmp(s->id, text, len) == 0) {
            const bool paired = s->pair && s->pair->sock > 0;
            log_text_buf lt;
            printf("id %s is %s already, refused\n", log_text(&lt, text, len), paired ? "paired" : "held");
            return true;
        }
    }
    return false;
}

// Drops client's partnership; the partner's link back is cleared too.
static void pair_unlink(client_info *client)
{
    client_info *p = client->pair;
    if (p && p->pair == client)
        p->pair = nullptr;
    client->pair = nullptr;
}

// Makes a and b partners, clearing any older link either of them held.
static void pair_link(client_info *a, client_info *b)
{
    if (a->pair != b)
        pair_unlink(a);
    if (b->pair != a)
        pair_unlink(b);
    a->pair = b;
    b->pair = a;
}

client_info *FindConnPair(client_info *client)
{
    if (!(client->flags & CLI_CTRL))
        return client;
    if (client->pair)
        return client->pair;
    client_info *found = get_Client_uuid(client);
    if (found && found->pair && found->pair != client && found->pair->sock > 0)
        found = nullptr;  // the stream connection belongs to another pair
    if (!found) {
        printf("uuid not found\n");
        return nullptr;
    }
    pair_link(client, found);
    return found;
}

// The link that points at client on its demux's chain, or null when the
// client is on no chain.
static client_info **chain_link_of(client_info *client)
{
    if (!client->chain)
        return nullptr;
    client_info **link = &client->chain->clients;
    for (int n = 0; *link && n < CLIENT_MAX; n++, link = &(*link)->next)
        if (*link == client)
            return link;
    return nullptr;
}

static void cut_record(client_info *client);
static void body_release(client_info *client);
static void tune_abandon(client_info *client);

// Takes client off the chain it is on, keeping the clients behind it attached;
// a record it was half-way through is finished from a copy of its rest.
static void chain_unlink(client_info *client)
{
    cut_record(client);
    client_info **link = chain_link_of(client);
    if (link)
        *link = client->next;
    client->next = nullptr;
    client->chain = nullptr;
    client->join_pmt = false;
    client->join_skip = 0;
}

bool demux_join_ready(const demux_info *demux)
{
    const join_info *j = &demux->join;
    return cfg.join_at_rap && j->rap_seen && j->rap_pmt_len > 0 && j->rap_pos >= demux->ring.tail &&
           j->rap_pos < demux->ring.head;
}

void connect_client_demux(client_info *client, demux_info *demux)
{
    client_info **link = &demux->clients;
    for (int n = 0; *link && n < CLIENT_MAX; n++, link = &(*link)->next) {
        if (*link == client) {
            printf("client already added2 %d\n", client->sock);
            return;
        }
    }
    chain_unlink(client);
    for (link = &demux->clients; *link; link = &(*link)->next) {
    }
    *link = client;
    client->next = nullptr;
    client->chain = demux;
    client->ring_pos = demux->ring.head;  // from the next block read on
    client->ring_off = 0;
    client->burst_done = false;
    if (demux_join_ready(demux)) {  // a running service: from its last picture the ring holds
        client->ring_pos = demux->join.rap_pos;
        client->join_pmt = true;
        client->join_skip = demux->join.rap_off;
    }
}

// True when an open client receives from demux, is tuned to it or waits for its tune.
static bool demux_in_use(const demux_info *demux)
{
    if (demux->clients)
        return true;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && (c->demux == demux || c->tune_wait == demux))
            return true;
    }
    return false;
}

// True when a standard RTSP session that does not play now (PAUSE) is tuned
// to demux: its device rests until PLAY watches it again.
static bool held_by_paused_session(const demux_info *demux)
{
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && c->demux == demux && (c->flags & CLI_RTP) && c->rtp_mode && !c->chain)
            return true;
    }
    return false;
}

static void demux_device_close(demux_info *demux);
static void own_pids_forget(client_info *client, demux_info *old);

// True when an open client's request waits for the tune of demux: the slot
// is kept for it even when its last viewer leaves.
static bool tune_awaited(const demux_info *demux)
{
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock > 0 && client_infos[i].tune_wait == demux)
            return true;
    return false;
}

// True when demux stays although no viewer is left on its chain: a request
// waits for its tune (it is handed the slot next), or a PAUSEd session holds it.
static bool demux_kept(const demux_info *demux)
{
    return tune_awaited(demux) || held_by_paused_session(demux);
}

// Frees a demux slot nobody is to use any more: closes its em2 socket and its
// device, clears the demux and chain links of every client tuned to or
// receiving it (so that nobody acts on a slot that may soon carry another
// service) and gives its ring's memory back.
static void demux_release(demux_info *demux)
{
    close_em2(demux);
    demux_device_close(demux);
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->chain == demux) {
            cut_record(c);  // still reads the ring
            c->chain = nullptr;
            c->next = nullptr;
        }
        if (c->demux == demux) {
            c->demux = nullptr;
            c->pid_count = 0;
        }
    }
    demux->clients = nullptr;
    ring_drop(&demux->ring);
}

// Releases every demux that holds a device or an em2 socket but that nobody
// uses any more (after a failed tune, or when its clients left it for
// another or closed), so that its slot is free again.
static void release_unused_demuxes()
{
    for (int i = 0; i < demux_count; i++) {
        demux_info *demux = &demux_infos[i];
        if ((demux->fd > 0 || demux->em2_sock > 0) && !demux_in_use(demux))
            demux_release(demux);
    }
}

int OnClientClose(client_info *client, int close_demux)
{
    if (client->sock <= 0)
        return -1;
    printf("client %d close\n", client->sock);
    removeFromMaster(client->sock);
    SocketClose(client->sock, -1);
    client->sock = -1;
    if (client->file_fd > 0)
        close(client->file_fd);
    client->file_fd = -1;
    body_release(client);
    tune_abandon(client);
    demux_info *demux = client->demux;
    const bool alone = demux && demux->clients == client && client->next == nullptr;
    chain_unlink(client);
    if (client_info *partner = client->pair) {
        partner->pair = nullptr;
        client->pair = nullptr;
        OnClientClose(partner, 0);
    }
    client->demux = nullptr;
    own_pids_forget(client, demux);
    if (!close_demux)
        return 0;
    if (demux) {
        printf("have demux %d %d\n", demux->fd, 0);
        if (alone && !demux_kept(demux)) {
            if (demux->em2_sock > 0)
                printf("close em2_socket2\n");
            printf("have one client only, close it\n");
            demux_release(demux);
        }
    }
    release_unused_demuxes();
    return 0;
}

uint32_t session_from_addr(const sockaddr_in *peer)
{
    const uint8_t *a = (const uint8_t *)&peer->sin_addr.s_addr;
    const uint8_t *p = (const uint8_t *)&peer->sin_port;
    const uint32_t addr = a[0] | (uint32_t)a[1] << 8 | (uint32_t)a[2] << 16 | (uint32_t)a[3] << 24;
    const uint32_t port = p[0] | (uint32_t)p[1] << 8;
    return addr + port;
}

// Sets client's id to the first len bytes of text, cut to 39 characters.
void copy_id(client_info *client, const char *text, int len)
{
    if (len > CLIENT_ID_SIZE - 1)
        len = CLIENT_ID_SIZE - 1;
    if (len < 0)
        len = 0;
    memcpy(client->id, text, len);
    client->id[len] = '\0';
}

/* ---------------------------------------------------------------------------
 * Client output: nothing waits for a peer. What a client is due is sent with
 * non-blocking calls; what its socket does not take stays where it is (in the
 * ring, in out, in the file) until select() reports the socket writable.
 * ------------------------------------------------------------------------- */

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
static void set_nodelay(int fd, int on)
{
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One non-blocking send of len bytes: the bytes the socket took, 0 when it
// took none because it is full, -1 when the connection failed.
static int client_write(client_info *client, const void *data, int len)
{
    const ssize_t n = send(client->sock, data, len, MSG_DONTWAIT);
    if (n > 0) {
        client->progress_ms = now_ms;
        client->sent_bytes += (uint64_t)n;
        return (int)n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    client->failed = true;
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
    return client->ring_off > 0 || client->rest_sent < client->rest_len || client->fill > 0;
}

// True when replies or a file body are still to be sent; the client's further
// requests wait until they are.
static bool replies_pending(const client_info *client)
{
    return client->out_sent < client->out_len || client->body_sent < client->body_len ||
           client->file_fd > 0 || client->closing || client->failed;
}

// True when the ring holds a record client has not started yet.
static bool record_due(const client_info *client)
{
    return client->chain && client->ring_pos < client->chain->ring.head;
}

// True when something is due that the socket has not taken yet.
static bool output_pending(const client_info *client)
{
    return record_open(client) || replies_pending(client) || record_due(client);
}

// True for the dialect's RTSP clients, whose stream goes in `$` frames of
// whole records (standard RTSP clients get RTP packets, others bare data).
static bool framed(const client_info *client)
{
    return (client->flags & (CLI_RTSP | CLI_RTP)) == CLI_RTSP;
}

int do_send(client_info *client, const uint8_t *data, int len)
{
    if (!framed(client)) {
        data += RING_HEAD;
        len -= RING_HEAD;
    }
    return send_piece(client, data, len, &client->ring_off);
}

// Moves what is left of the record client is half-way through out of the
// ring, which is about to lose it or which client is leaving: the rest of the
// packet being sent is copied, and a framed client gets null packets for the
// rest of its frame, so that what it receives stays whole packets and frames.
static void cut_record(client_info *client)
{
    if (client->ring_off <= 0 || !client->chain)
        return;
    const ring_info *ring = &client->chain->ring;
    const uint8_t *rec = ring_record(ring, client->ring_pos);
    const int data = ring_data_len(ring, client->ring_pos);
    if (client->rtp_mode == RTP_TCP) {
        rtp_cut(client, rec + RING_HEAD, data);
    } else {
        const bool in_frame = framed(client);
        const int at = in_frame ? client->ring_off - RING_HEAD : client->ring_off;  // into the data
        int keep = 0;
        if (at < 0) {
            keep = -at;  // the rest of the `$` head; the data become null packets
            memcpy(client->rest, rec + client->ring_off, keep);
        } else {
            keep = (TS_PACKET_SIZE - at % TS_PACKET_SIZE) % TS_PACKET_SIZE;
            if (keep > data - at)
                keep = data - at;
            memcpy(client->rest, rec + RING_HEAD + at, keep);
        }
        client->rest_len = keep;
        client->rest_sent = 0;
        client->fill = in_frame ? data - (at < 0 ? 0 : at + keep) : 0;
        client->fill_done = 0;
    }
    client->ring_off = 0;
    client->ring_pos = ring_next(ring, client->ring_pos);
    client->burst_done = false;
}

// The ring is about to lose the record at client's position: the client jumps
// to the newest block, keeping what it receives whole, and the skip is counted.
static void skip_to_head(client_info *client)
{
    const ring_info *ring = &client->chain->ring;
    const unsigned long long lost = ring->head - client->ring_pos;
    cut_record(client);
    client->ring_pos = ring->head;
    client->burst_done = false;
    client->join_pmt = false;
    client->join_skip = 0;
    client->skips++;
    printf("client %d fell a ring behind, skipped %llu bytes\n", client->sock, lost);
}

// Sends the rest of the frame that cut_record closed: its copy, then null packets.
static int send_cut(client_info *client)
{
    int rc = send_piece(client, client->rest, client->rest_len, &client->rest_sent);
    if (rc <= 0)
        return rc;
    while (client->fill > 0) {
        const int at = client->fill_done % TS_PACKET_SIZE;
        int len = (int)sizeof NULL_PACKETS.bytes - at;
        if (len > client->fill)
            len = client->fill;
        int done = 0;
        rc = send_piece(client, NULL_PACKETS.bytes + at, len, &done);
        client->fill -= done;
        client->fill_done += done;
        if (rc <= 0)
            return rc;
    }
    return 1;
}

// Puts count PAT packets of demux's service into client's output buffer,
// their counters from cc on: in one `$` frame for the dialect's RTSP
// clients, bare for the others, wrapped in RTP for standard ones.
static void queue_pats(const demux_info *demux, client_info *client, int cc, int count)
{
    static_assert(PAT_BUF_SIZE <= CLIENT_OUT_SIZE, "a PAT burst fits the output buffer");
    uint8_t *pat = (uint8_t *)client->out;
    const int at = framed(client) ? RING_HEAD : 0;
    const int len = count * TS_PACKET_SIZE;
    pat[0] = 0x24;
    pat[1] = 0x00;
    pat[2] = (uint8_t)(len >> 8);
    pat[3] = (uint8_t)(len & 0xFF);
    for (int i = 0; i < count; i++)
        createPatTs(pat + at + i * TS_PACKET_SIZE, (uint16_t)(cc + i), PAT_VERSION, (uint16_t)demux->sid,
                    (uint16_t)demux->pmt);
    client->out_len = at + len;
    client->out_sent = 0;
    if (client->rtp_mode)
        rtp_wrap_out(client, now_ms);
}

// Puts the PAT burst that opens one of the client's first blocks into out;
// after the last of them Nagle goes back on once out is sent.
static void queue_pat_burst(const demux_info *demux, client_info *client)
{
    printf("send pat %d 0x%x, 0x%x(%d), pmt_len: %d\n", client->pat_cc, demux->sid, demux->pmt,
           demux->pmt, -1);
    queue_pats(demux, client, client->pat_cc, PAT_BURST);
    client->pat_cc += PAT_BURST;
    if (client->pat_cc > PAT_CC_END) {
        client->pat_repeat_cc = client->pat_cc & 0x0F;
        client->pat_cc = 0;
        client->nagle_due = true;
        client->pat_due_ms = cfg.pat_repeat_ms > 0 ? now_ms + cfg.pat_repeat_ms : 0;
    }
}

// True when the client's bursts are over and its next single PAT is due
// before the record with these marks: its repeat time has come, or, without
// a repeat, the record's block had a PAT of its own.
static bool pat_repeat_due(const client_info *client, uint8_t marks)
{
    if (client->pat_cc != 0)
        return false;
    if (cfg.pat_repeat_ms <= 0)
        return (marks & RING_MARK_PAT) != 0;
    return client->pat_due_ms > 0 && now_ms >= client->pat_due_ms;
}

// Puts one PAT packet into out (framed for RTSP clients), its counter going on
// from the one before, and sets when the next is due.
static void queue_pat_repeat(const demux_info *demux, client_info *client)
{
    queue_pats(demux, client, client->pat_repeat_cc, 1);
    client->pat_repeat_cc = (client->pat_repeat_cc + 1) & 0x0F;
    client->pat_due_ms = cfg.pat_repeat_ms > 0 ? now_ms + cfg.pat_repeat_ms : 0;
}

// Puts the PMT packets that were newest at the random access point a joiner
// starts from into out (framed for RTSP clients, wrapped in RTP for standard
// ones); their counters run on into the PMT packets of the records after it.
static void queue_join_pmt(const demux_info *demux, client_info *client)
{
    static_assert(RING_HEAD + JOIN_PMT_SIZE <= CLIENT_OUT_SIZE, "a PMT fits the output buffer");
    static_assert(JOIN_PMT_SIZE <= RTP_PAYLOAD, "a PMT fits one RTP packet");
    uint8_t *out = (uint8_t *)client->out;
    const int at = framed(client) ? RING_HEAD : 0;
    const int len = demux->join.rap_pmt_len;
    out[0] = 0x24;
    out[1] = 0x00;
    out[2] = (uint8_t)(len >> 8);
    out[3] = (uint8_t)(len & 0xFF);
    memcpy(out + at, demux->join.rap_pmt, (size_t)len);
    client->out_len = at + len;
    client->out_sent = 0;
    if (client->rtp_mode)
        rtp_wrap_out(client, now_ms);
}

// A joiner's first record, once its PAT burst went: the PMT is queued, and a
// bare client starts at the packet of the random access point (framed and
// RTP clients get the record whole, as their frames are records).
static bool join_start(const demux_info *demux, client_info *client)
{
    if (client->join_pmt) {
        client->join_pmt = false;
        if (demux->join.rap_pmt_len > 0) {
            queue_join_pmt(demux, client);
            return true;
        }
    }
    const int skip = client->join_skip;
    client->join_skip = 0;
    if (skip > 0 && !framed(client) && !client->rtp_mode && skip < ring_data_len(&demux->ring, client->ring_pos))
        client->ring_off = skip;
    return false;
}

// Sends from the record at the client's position: its PAT burst (or, after
// the bursts, its single PAT) first when one is due, else the record itself
// (continuing where a short send left it).
static int send_record(client_info *client)
{
    const demux_info *demux = client->chain;
    if (client->ring_off == 0 && !client->burst_done) {
        client->burst_done = true;
        if (client->pat_cc > 0 && demux->pmt > 0) {
            queue_pat_burst(demux, client);
            return 1;
        }
        if (pat_repeat_due(client, ring_marks(&demux->ring, client->ring_pos)) && demux->pmt > 0) {
            queue_pat_repeat(demux, client);
            return 1;
        }
    }
    if (client->ring_off == 0 && (client->join_pmt || client->join_skip > 0) && join_start(demux, client))
        return 1;
    const uint8_t *rec = ring_record(&demux->ring, client->ring_pos);
    const int len = ring_data_len(&demux->ring, client->ring_pos);
    const int rc = client->rtp_mode ? rtp_send_record(client, rec + RING_HEAD, len, now_ms)
                                    : do_send(client, rec, RING_HEAD + len);
    if (rc == 1) {
        client->ring_pos = ring_next(&demux->ring, client->ring_pos);
        client->ring_off = 0;
        client->burst_done = false;
    }
    return rc;
}

// Sends the next piece of a file body; at its end the file is closed.
static int send_file(client_info *client)
{
    constexpr size_t FILE_PIECE = 65536;  // one call's share, so other clients are served too
    const ssize_t n = sendfile(client->sock, client->file_fd, nullptr, FILE_PIECE);
    if (n > 0) {
        client->progress_ms = now_ms;
        client->sent_bytes += (uint64_t)n;
        return 0;  // come back when writable: the loop serves others meanwhile
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    close(client->file_fd);
    client->file_fd = -1;
    return n == 0 ? 1 : -1;
}

// Status pages being sent: each lies in one of these until its client has it.
constexpr int STATUS_BUFS = 2;
static char status_bufs[STATUS_BUFS][STATUS_BUF_SIZE];
static bool status_busy[STATUS_BUFS];
// The playlist being sent lies here (body_slot STATUS_BUFS + 1).
static char playlist_buf[PLAYLIST_BUF_SIZE];
static bool playlist_busy;

// Gives back the status or playlist buffer a client's body lies in.
static void body_release(client_info *client)
{
    if (client->body_slot > 0 && client->body_slot <= STATUS_BUFS)
        status_busy[client->body_slot - 1] = false;
    if (client->body_slot == STATUS_BUFS + 1)
        playlist_busy = false;
    client->body_slot = 0;
    client->body = nullptr;
    client->body_len = 0;
    client->body_sent = 0;
}

// Sends the body's bytes; once all went, its buffer is free again.
static int send_body(client_info *client)
{
    const int rc = send_piece(client, (const uint8_t *)client->body, client->body_len, &client->body_sent);
    if (rc == 1)
        body_release(client);
    return rc;
}

// Sends out's bytes; once all went, out is empty again.
static int send_out(client_info *client)
{
    const int rc = send_piece(client, (const uint8_t *)client->out, client->out_len, &client->out_sent);
    if (rc == 1) {
        client->out_len = 0;
        client->out_sent = 0;
        if (client->nagle_due) {
            client->nagle_due = false;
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
    if (client->failed)
        return -1;
    if (client->ring_off > 0)
        return send_record(client);
    if (client->rest_sent < client->rest_len || client->fill > 0)
        return send_cut(client);
    if (client->out_sent < client->out_len)
        return send_out(client);
    if (client->body_sent < client->body_len)
        return send_body(client);
    if (client->file_fd > 0)
        return send_file(client);
    if (client->closing) {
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
    if (!client->waiting)
        client->progress_ms = now_ms;  // the send time limit runs from now
    int rc;
    while ((rc = flush_step(client)) > 0) {
    }
    if (rc < 0) {
        if (client->failed || !client->closing)
            printf("send to client failed %d, %d\n", client->sock, errno);
        client->failed = true;
        return -1;
    }
    client->waiting = output_pending(client);
    return 0;
}

int client_queue(client_info *client, const void *data, int len)
{
    const uint8_t *p = (const uint8_t *)data;
    if (len < 0 || len > CLIENT_OUT_SIZE - client->out_len)
        return -1;
    if (!client->failed && !record_open(client) && client->out_len == 0) {
        const int n = client_write(client, p, len);
        if (n < 0) {
            client->failed = true;
            return 0;
        }
        p += n;
        len -= n;
    }
    memcpy(client->out + client->out_len, p, len);
    client->out_len += len;
    return 0;
}

/* ---------------------------------------------------------------------------
 * Control channel
 * ------------------------------------------------------------------------- */

constexpr int NUM_LIST_MAX = 32;  // numbers one command line may carry
constexpr int64_t PID_MAX = 8191;

// Reads the list of at most count numbers in 0..hi at text into values; as ParseNum32.
template <typename T>
static int parse_numbers(const char *text, int64_t hi, T *values, unsigned count)
{
    int64_t v[NUM_LIST_MAX];
    const int n = num_list(text, 0, hi, v, count < NUM_LIST_MAX ? (int)count : NUM_LIST_MAX);
    for (int i = 0; i < n; i++)
        values[i] = (T)v[i];
    return n;
}

int ParseNum32(const char *text, uint32_t *values, unsigned count)
{
    return parse_numbers(text, NUM_MAX, values, count);
}

int ParseNum(const char *text, int16_t *values, unsigned count)
{
    return parse_numbers(text, PID_MAX, values, count);
}

// SETTUNER: builds the ten-field reference from the numbers and tunes.
static int cmd_settuner(client_info *client, const char *args)
{
    uint32_t v[NUM_LIST_MAX] = {};
    if (ParseNum32(args, v, NUM_LIST_MAX) < 0 || v[11] > 0xFFFF) {  // number 11 is the service id
        log_text_buf lt;
        printf("SETTUNER failed '%s'\n", log_text(&lt, args));
        return -1;
    }
    if (!client->tune_wait)  // not again when the line comes back with the tune's result
        printf("freq: %x, type:%d symrate:%x LFH: %d\n", (unsigned)v[1], (int)v[0], (unsigned)v[2], (int)v[3]);
    const uint32_t n1 = v[1], n2 = v[2], n3 = v[3], n11 = v[11];
    char ref[DEMUX_REF_SIZE];
    int n = snprintf(ref, sizeof ref, "%X:%X:%X:%X:%X:%X:%X:%X:%X:%X:", 1u, 0u, n3 & 0x1F, n11,
                     n2 >> 16, n2 & 0xFFFF, n1, 0u, 0u, 0u);
    if (n < 0 || n >= (int)sizeof ref)
        return -1;
    int rc = OnSetTuner(client, ref, (int)n11, (int)(n3 >> 5));
    if (rc == TUNE_PENDING)
        return rc;
    client->tune_rc = rc;
    if (rc >= 0)
        client->pat_cc = 1;
    printf("OnSetTuner :%d\n", rc);
    return rc;
}

// Index of pid in client's own PID set, or -1.
static int own_pid(const client_info *client, int16_t pid)
{
    for (int i = 0; i < client->pid_count && i < CLIENT_PIDS; i++)
        if (client->pids[i] == pid)
            return i;
    return -1;
}

// True when demux's filter must keep pid: the receiver named it or an open
// client tuned to demux holds it in its own set.
static bool pid_wanted(const demux_info *demux, int16_t pid)
{
    if (demux_pid_named(demux, pid))
        return true;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && c->demux == demux && own_pid(c, pid) >= 0)
            return true;
    }
    return false;
}

// The PIDs that the open connections from client's address hold of its demux's filter.
static int address_pids(const client_info *client)
{
    int n = 0;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && c->demux == client->demux && c->peer_addr == client->peer_addr)
            n += c->pid_count;
    }
    return n;
}

// True when list[i] appears earlier in list.
static bool listed_before(const int16_t *list, int i)
{
    for (int j = 0; j < i; j++)
        if (list[j] == list[i])
            return true;
    return false;
}

static int own_pids_remove(client_info *client, const int16_t *list, int count);

// Adds the PIDs of list (those > 0) to client's own set and its demux's
// filter, all or none: refused (-1) when they would take client's address
// past its share (CLIENT_PIDS of one demux, so that no host fills the filter
// alone) or the filter past its entries. 0, or a failed addition's result.
static int own_pids_add(client_info *client, const int16_t *list, int count)
{
    demux_info *demux = client->demux;
    int fresh = 0, entries = 0;
    for (int i = 0; i < count; i++) {
        const int16_t pid = list[i];
        if (pid <= 0 || demux_pid_named(demux, pid) || own_pid(client, pid) >= 0 || listed_before(list, i))
            continue;
        fresh++;
        if (find_pid(demux, pid) < 0 && ++entries > demux_pid_room(demux)) {
            printf("demux %d +%d (0x%x) refused, all %d PID entries in use\n", demux->fd, pid, pid,
                   DEMUX_PIDS);
            return -1;
        }
    }
    const int before = client->pid_count;
    if (address_pids(client) + fresh > CLIENT_PIDS) {
        printf("client %d: more than %d PIDs from its address, refused\n", client->sock, CLIENT_PIDS);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const int16_t pid = list[i];
        if (pid <= 0 || demux_pid_named(demux, pid) || own_pid(client, pid) >= 0)
            continue;
        const int rc = demux_pid(demux, pid, 1);
        if (rc < 0) {  // the device refused it: what this command added goes again
            int16_t added[CLIENT_PIDS];
            const int n = client->pid_count - before;
            memcpy(added, client->pids + before, sizeof added[0] * n);
            own_pids_remove(client, added, n);
            return rc;
        }
        client->pids[client->pid_count++] = pid;
    }
    return 0;
}

// Takes the PIDs of list out of client's own set, and out of the filter
// those that nobody else wants; PIDs client does not hold are left alone. 0.
static int own_pids_remove(client_info *client, const int16_t *list, int count)
{
    for (int i = 0; i < count; i++) {
        const int entry = list[i] > 0 ? own_pid(client, list[i]) : -1;
        if (entry < 0)
            continue;
        client->pids[entry] = client->pids[--client->pid_count];
        if (!pid_wanted(client->demux, list[i]))
            demux_pid(client->demux, list[i], 0);
    }
    return 0;
}

// Empties client's own PID set as it leaves old (its demux until now, or
// null): the PIDs nobody else wants leave old's filter, unless old is
// unused now and is to be released whole.
static void own_pids_forget(client_info *client, demux_info *old)
{
    int16_t held[CLIENT_PIDS];
    const int n = client->pid_count;
    memcpy(held, client->pids, sizeof held);
    client->pid_count = 0;
    if (!old || old->fd <= 0 || !demux_in_use(old))
        return;
    for (int i = 0; i < n; i++)
        if (!pid_wanted(old, held[i]))
            demux_pid(old, held[i], 0);
}

// ADDPID (add != 0) and DELPID on the client's own PIDs of its demux; 0 or negative.
static int cmd_pids(client_info *client, const char *word, const char *args, int add)
{
    if (client->tune_rc < 0)
        return client->tune_rc;
    int16_t pids[NUM_LIST_MAX] = {};
    const int n = ParseNum(args, pids, NUM_LIST_MAX);
    if (n < 0) {
        log_text_buf lt;
        printf("%s failed '%s'\n", word, log_text(&lt, args));
        return -1;
    }
    if (n == 0 || !client->demux)
        return -1;
    int rc = 0;
    if (client->demux->fd <= 0)
        rc = demux_pids(client->demux, pids, n, add);  // nothing to change yet: logged
    else
        rc = add ? own_pids_add(client, pids, n) : own_pids_remove(client, pids, n);
    if (rc < 0) {
        log_text_buf lt;
        printf("%s failed '%s'\n", word, log_text(&lt, args));
        return rc;
    }
    printf("after demux_pids rc: %d %d\n", n, rc);
    const int fd = client->demux->fd;
    if (fd > 0) {
        printf("fd %d add to master\n", fd);
        addToMaster(fd);
    }
    return 0;
}

// GETTIME: writes "<seconds> OK.\r\n" over line (which has room for 17 bytes); CMD_REPLIED.
static int cmd_gettime(char *line)
{
    int n = snprintf(line, 17, "%lu %s", (unsigned long)time(nullptr), g_OK);
    if (n < 0 || n >= 17)
        return -1;
    printf("GETTIME cmd\n");
    return CMD_REPLIED;
}

int OnCmd(client_info *client, char *line)
{
    char *space = strchr(line, ' ');
    if (!space) {
        printf("invalid cmd\n");
        return -1;
    }
    *space = '\0';
    const char *args = space + 1;
    log_text_buf lt;
    if (!client->tune_wait)
        printf("fd:%d cmd '%s'\n", client->sock, log_text(&lt, line));
    if (strcmp(line, "SETID") == 0) {
        if (id_taken(client, args, (int)strlen(args)))
            return -1;
        copy_id(client, args, (int)strlen(args));
        return 0;
    }
    if (strcmp(line, "SETTUNER") == 0)
        return cmd_settuner(client, args);
    if (strcmp(line, "ADDPID") == 0)
        return cmd_pids(client, line, args, 1);
    if (strcmp(line, "DELPID") == 0)
        return cmd_pids(client, line, args, 0);
    if (strcmp(line, "GETTIME") == 0)
        return cmd_gettime(line);
    printf("unknow cmd\n");
    return 0;
}

int OnClientData(client_info *client, char *text, int length)
{
    char *p = text;
    char *end = text + strnlen(text, length);
    while (p < end) {
        char *cr = (char *)memchr(p, '\r', end - p);
        if (!cr)
            break;
        *cr = '\0';
        int rc = OnCmd(client, p);
        if (rc == TUNE_PENDING)
            return rc;
        if (rc >= CMD_REPLIED) {
            client_queue(client, p, (int)strlen(p));
            break;
        }
        if (rc < 0) {
            printf("cmd failed %d\n", rc);
            client_queue(client, g_FAIL, sizeof g_FAIL - 1);
        } else {
            client_queue(client, g_OK, sizeof g_OK - 1);
        }
        if (cr + 1 >= end)  // the line feed, if any, is the last byte
            break;
        p = cr + 2;
    }
    return 0;
}

/* ---------------------------------------------------------------------------
 * Stream channel
 * ------------------------------------------------------------------------- */

// Reads the line "SETID <id>" at text (one space, an id of printable
// characters without blanks, the line's end) into client's id; false when it
// is no such line or the id belongs to a pair already.
static bool read_stream_id(client_info *client, const char *text)
{
    if (strncmp(text, "SETID ", 6) != 0)
        return false;
    const char *p = text + 6;
    const char *q = p;
    while ((unsigned char)*q > ' ' && *q != 0x7F)
        q++;
    if (q == p || (*q != '\0' && strcmp(q, "\r\n") != 0) || id_taken(client, p, (int)(q - p)))
        return false;
    copy_id(client, p, (int)(q - p));
    return true;
}

int OnClientDataStream(client_info *client, char *text, int)
{
    if (!read_stream_id(client, text))
        return -2;
    client_info *partner = get_Client_uuid(client);
    if (partner && partner->pair && partner->pair != client && partner->pair->sock > 0) {
        log_text_buf lt;
        printf("id %s is paired already, refused\n", log_text(&lt, client->id));
        client->id[0] = '\0';
        return -2;
    }
    if (partner) {
        pair_link(client, partner);
        printf("connect to ctl %d 0x%x\n", partner->sock, (unsigned)(uintptr_t)partner->demux);
        if (partner->demux) {
            client->pat_cc = 1;
            printf("connect stream %d to the demux %d \n", client->sock, partner->demux->fd);
            connect_client_demux(client, partner->demux);
            client->demux = nullptr;  // it holds no demux of its own, nor a stale one
        }
    } else {
        pair_unlink(client);
    }
    if (client_queue(client, g_STREAM_RESP, STREAM_RESP_LEN) == 0 && !client->failed)
        return 0;
    printf("Send to dvb stream failed %d\n", errno);
    return -1;
}

/* ---------------------------------------------------------------------------
 * RTSP and HTTP front end
 * ------------------------------------------------------------------------- */

static const char RTSP_HEAD[] =
    "RTSP/1.0 %d OK\r\nServer: RUX_K7Q4\r\nCSeq: %d\r\nSession: %lu\r\n"
    "Timeshift-Status: 0\r\nUser-Agent: BEK RTSP 1.0\r\n";
static const char RTSP_CONTENT[] =
    "Content-Length: %d\r\nContent-Type: application/sdp\r\nContent-Base: %s\r\n";
static const char RTSP_SDP[] =
    "\r\nv=0\r\no=- 1702415089 4281335390 IN IP4 127.0.0.1\r\ns=live\r\nt=0 0\r\n"
    "c=IN IP4 0.0.0.0\r\na=range:npt=0-\r\nm=video 0 MP2T/AVP 33\r\nb=AS:0";
static const char RTSP_PUBLIC[] = "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n";
static const char RTSP_TRANSPORT[] = "Transport: MP2T/TCP;unicast;interleaved=0-1;mode=PLAY;\r\n";
static const char HTTP_FILE_OK[] = "HTTP/1.0 200 OK\r\n\r\n";
static const char HTTP_NOT_FOUND[] = "HTTP/1.0 404 Not Found\r\n\r\n";
static_assert(sizeof RTSP_SDP - 1 == 129, "SDP text is 129 bytes");
constexpr int SDP_BODY_LEN = 129 + 2;

// Starts the reply afresh with the 200 or 500 head.
static void rtsp_head(text_buf *r, int status, int cseq, const client_info *client)
{
    text_start(r, r->buf, r->size);
    text_fmt(r, RTSP_HEAD, status, cseq, (unsigned long)client->session);
}

// The CSeq of the header lines that begin behind the first line end in
// text, up to the empty line; CMD_BAD_CSEQ when the first CSeq line holds no
// number of 0 to 2^31-1 alone, or there is none.
static int head_cseq(const char *text)
{
    for (const char *p = strchr(text, '\n'); p && p[1] != '\0'; p = strchr(p + 1, '\n')) {
        const char *line = p + 1;
        if (*line == '\r' || *line == '\n')
            break;  // the empty line: the head ends
        if (strncasecmp(line, "CSeq:", 5) != 0)
            continue;
        const char *v = line + 5;
        v += strspn(v, " \t");
        int64_t cseq = 0;
        const int n = num_dec_lead(v, 0, INT_MAX, &cseq);
        if (n < 0)
            return CMD_BAD_CSEQ;
        v += n;
        v += strspn(v, " \t");
        return (*v == '\r' || *v == '\n' || *v == '\0') ? (int)cseq : CMD_BAD_CSEQ;
    }
    return CMD_BAD_CSEQ;
}

int ParseCMD(char *message, char **url)
{
    char *space = strchr(message, ' ');
    if (!space)
        return -1;
    if (char *rtsp = strstr(space, " RTSP/1.0")) {
        *space = '\0';
        *rtsp = '\0';
        *url = space + 1;
        return head_cseq(rtsp + 1);
    }
    if (char *http = strstr(space, " HTTP/1.")) {
        *space = '\0';
        *http = '\0';
        *url = space + 1;
        return -2;
    }
    return -1;
}

// Reads the service id, the fourth field of ref: four fields of hexadecimal
// digits, each ended by ':', the first three 32-bit, the fourth 16-bit; false
// when ref does not begin so.
static bool ref_sid(const char *ref, int *sid)
{
    int64_t v = 0;
    const char *p = ref;
    for (int i = 0; i < 4; i++) {
        const int n = num_hex_lead(p, 0, i < 3 ? NUM_MAX : 0xFFFF, &v);
        if (n < 0 || p[n] != ':')
            return false;
        p += n + 1;
    }
    *sid = (int)v;
    return true;
}

// Tunes client to ref with the service id read from it; -3 when it holds
// none, else OnSetTuner's result.
static int tune_ref(client_info *client, const char *ref)
{
    int sid = 0;
    if (!ref_sid(ref, &sid))
        return -3;
    int rc = OnSetTuner(client, ref, sid, 0);
    if (rc < 0 && rc != TUNE_PENDING)
        printf("tune failed %d\n", rc);
    return rc;
}

// Reads the numeric form's fields: q "SID,FREQ,X" (decimal, sid 0 to 65535,
// the others 0 to 2^31-1; X into *third) and, in the text after, the PMT PID
// behind its last comma (1 to 8190; *pmt -1 without a comma). 3 when every
// field is good, -1 when q is good but the PMT is not, else how many of q's
// numbers were good.
static int read_url_numeric(const char *q, const char *after, int *sid, int *freq, int *third, int *pmt)
{
    static const int64_t HI[3] = {0xFFFF, INT_MAX, INT_MAX};
    int64_t v[3] = {};
    const char *p = q;
    for (int i = 0; i < 3; i++) {
        const int n = num_dec_lead(p, 0, HI[i], &v[i]);
        if (n < 0)
            return i;
        p += n;
        if (*p == '\0' && i < 2)
            return i + 1;  // whole, but too few
        if (*p != (i < 2 ? ',' : '\0'))
            return i;
        p++;
    }
    *sid = (int)v[0];
    *freq = (int)v[1];
    *third = (int)v[2];
    *pmt = -1;
    const char *comma = strrchr(after, ',');
    int64_t pid = 0;
    if (comma && num_dec_text(comma + 1, 1, PID_MAX - 1, &pid) < 0)
        return -1;
    if (comma)
        *pmt = (int)pid;
    return 3;
}

// Numeric form "sid,freq,x&...,pmt": tunes with an empty reference, keyed
// by the four numbers, so that only a request naming all four alike shares.
static int parse_url_numeric(client_info *client, char *q, char *amp)
{
    *amp = '\0';
    int sid = 0, freq = 0, third = 0, pmt = -1;
    const int n = read_url_numeric(q, amp + 1, &sid, &freq, &third, &pmt);
    if (n < 3) {
        log_text_buf lt;
        printf("invalid params %d, '%s'\n", n, log_text(&lt, q));
        return -2;
    }
    char key[DEMUX_REF_SIZE];
    const int len = snprintf(key, sizeof key, "%d,%d,%d&%d", sid, freq, third, pmt);
    if (len < 0 || len >= (int)sizeof key)
        return -1;
    int rc = OnSetTunerKey(client, "", key, sid, freq);
    if (rc == TUNE_PENDING)
        return rc;
    if (rc < 0) {
        printf("tune failed %d\n", rc);
        return rc;
    }
    if (pmt >= 0 && client->demux) {
        client->demux->pmt = pmt;
        printf("Get pmt pid %d\n", client->demux->pmt);
    }
    return rc;
}

// Where a URL's reference is: the offset of the text after "?ref=" in
// *ref, and of the '&' that ends its numeric form in *amp (-1: none). 1 when
// url has a "ref=" query, 0 for another query, -1 for none.
static int url_ref_at(const char *url, int *ref, int *amp)
{
    if (strlen(url) <= 4)
        return -1;
    const char *query = strchr(url + 4, '?');
    if (!query)
        return -1;
    if (strncmp(query + 1, "ref=", 4) != 0)
        return 0;
    *ref = (int)(query + 5 - url);
    const char *end = strchr(query + 5, '&');
    *amp = end ? (int)(end - url) : -1;
    return 1;
}

int ParseURL(client_info *client, char *url)
{
    int ref = 0, amp = -1;
    const int found = url_ref_at(url, &ref, &amp);
    if (found <= 0)
        return found;
    if (amp >= 0)
        return parse_url_numeric(client, url + ref, url + amp);
    return tune_ref(client, url + ref);
}

// Length of url as ParseURL leaves it: the numeric form ends before its '&'.
static int described_url_len(const char *url)
{
    int ref = 0, amp = -1;
    if (url_ref_at(url, &ref, &amp) > 0 && amp >= 0)
        return amp;
    return (int)strlen(url);
}

// True when the DESCRIBE reply for url fits behind the head already in r.
static bool describe_fits(const text_buf *r, const char *url)
{
    const int content = snprintf(nullptr, 0, RTSP_CONTENT, SDP_BODY_LEN, "");
    const int total = r->len + content + described_url_len(url) + 2 + SDP_BODY_LEN + 1;
    return content > 0 && total <= r->size;
}

// DESCRIBE: tunes and appends the SDP; the 500 head when the tune fails or
// the reply would not fit (then nothing is tuned). TUNE_PENDING while the
// tune runs (nothing is replied yet), else 0.
static int rtsp_describe(text_buf *r, client_info *client, char *url, int cseq)
{
    const int rc = describe_fits(r, url) ? ParseURL(client, url) : -1;
    if (rc == TUNE_PENDING)
        return rc;
    if (rc >= 0) {
        text_fmt(r, RTSP_CONTENT, SDP_BODY_LEN, url);
        text_fmt(r, "\r\n%s", RTSP_SDP);
        if (!r->overflow)
            return 0;
    }
    rtsp_head(r, 500, cseq, client);
    return 0;
}

// One RTSP request with a CSeq; 0 keeps the connection, -1 (TEARDOWN) closes it.
static int rtsp_request(client_info *client, const char *method, char *url, int cseq)
{
    if (cfg.verbose > 1 && !client->tune_wait) {
        log_text_buf lm, lu;
        printf("Get '%s' '%s' cseq: %d\n", log_text(&lm, method), log_text(&lu, url), cseq);
    }
    char buf[RTSP_REPLY_SIZE];
    text_buf r;
    text_start(&r, buf, sizeof buf);
    rtsp_head(&r, 200, cseq, client);
    if (strcmp(method, "DESCRIBE") == 0) {
        if (rtsp_describe(&r, client, url, cseq) == TUNE_PENDING)
            return TUNE_PENDING;
    } else if (strcmp(method, "PLAY") == 0) {
        client->rtsp_setup = true;
        if (client->demux) {
            printf("fd %d add to master\n", client->demux->fd);
            addToMaster(client->demux->fd);
        }
        client->pat_cc = 1;
    } else if (strcmp(method, "OPTIONS") == 0) {
        text_fmt(&r, "%s", RTSP_PUBLIC);
    } else if (strcmp(method, "SETUP") == 0) {
        client->rtsp_setup = true;
        text_fmt(&r, "%s", RTSP_TRANSPORT);
    } else if (strcmp(method, "TEARDOWN") == 0) {
        printf("TEARDOWN\n");
        return -1;
    }
    text_fmt(&r, "\r\n");
    log_text_buf lt;
    printf(" >> '%s' >> \n", log_text(&lt, buf));
    client_queue(client, buf, (int)strlen(buf));
    return 0;
}

// The folder files are served from (-w); null when none was given, so that
// no file is served at all.
static const char *www_folder()
{
    return cfg.www_root[0] ? cfg.www_root : nullptr;
}

// Resolves a URL path to a file below the file folder into out; false when
// it names nothing there or leaves the folder (through ".." or a link).
static bool www_resolve(const char *url, char *out)
{
    const char *root = www_folder();
    if (!root)
        return false;
    while (*url == '/')
        url++;
    char joined[PATH_MAX];
    int n = snprintf(joined, sizeof joined, "%s/%s", root, url);
    if (n < 0 || n >= (int)sizeof joined)
        return false;
    if (!realpath(joined, out))
        return false;
    const size_t root_len = strlen(root);
    if (strncmp(out, root, root_len) != 0)
        return false;
    return root_len == 1 || out[root_len] == '/' || out[root_len] == '\0';
}

// Opens the regular file that url names below the file folder; the
// descriptor, or -1 (devices, FIFOs and folders are never served, nor even
// opened: opening a device can have effects of its own).
static int www_open(const char *url)
{
    char path[PATH_MAX];
    struct stat before;
    if (!www_resolve(url, path) || stat(path, &before) < 0 || !S_ISREG(before.st_mode))
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Answers a file request: the header, then the file's body piece by piece as
// the socket takes it (or the 404). The result is never 0, so the connection
// is closed once the answer is sent.
static int http_file(client_info *client, const char *url)
{
    const int fd = www_open(url);
    if (fd < 0) {
        client_queue(client, HTTP_NOT_FOUND, sizeof HTTP_NOT_FOUND - 1);
        return 1;
    }
    // sendfile() waits on a blocking socket; this one must not.
    const int fl = fcntl(client->sock, F_GETFL);
    if (fl < 0 || fcntl(client->sock, F_SETFL, fl | O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    client_queue(client, HTTP_FILE_OK, sizeof HTTP_FILE_OK - 1);
    client->file_fd = fd;
    return 1;
}

// Answers a stream request that could not be tuned (tuner result rc, or 0
// for an unreadable reference) with its status line: 404 for an unreadable
// reference or a service the receiver does not have, 503 when no demux is
// free or the receiver or the device failed. Never 0: the connection closes
// after the answer.
static int http_refuse(client_info *client, int rc)
{
    static const char UNAVAILABLE[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    if (rc == 0 || rc <= TUNE_NO_SERVICE)
        client_queue(client, HTTP_NOT_FOUND, sizeof HTTP_NOT_FOUND - 1);
    else
        client_queue(client, UNAVAILABLE, sizeof UNAVAILABLE - 1);
    return 1;
}

// Queues the stream header: the registered type on the web port, the
// receivers' own 61 bytes on the control port; client_queue's result.
static int http_stream_resp(client_info *client)
{
    if (client->web)
        return client_queue(client, g_WEB_STREAM_RESP, sizeof g_WEB_STREAM_RESP - 1);
    return client_queue(client, g_STREAM_RESP, STREAM_RESP_LEN);
}

// HTTP stream request: tunes, sends the stream header and watches the device.
static int http_stream(client_info *client, const char *ref)
{
    log_text_buf lt;
    if (!client->tune_wait)
        printf("tune to '%s'\n", log_text(&lt, ref));
    int sid = 0;
    if (!ref_sid(ref, &sid))
        return http_refuse(client, 0);
    int rc = tune_ref(client, ref);
    if (rc == TUNE_PENDING)
        return rc;
    if (rc < 0)
        return http_refuse(client, strnlen(ref, DEMUX_REF_SIZE) < DEMUX_REF_SIZE ? rc : 0);
    printf("fd %d add to master\n", client->demux->fd);
    client->pat_cc = 1;
    if (http_stream_resp(client) < 0) {
        printf("Send to client failed %d\n", errno);
        return 0;
    }
    addToMaster(client->demux->fd);
    return 0;
}

// Reads "-S any", "-S off" or "-S A.B.C.D[/BITS]"; false when it is none of them.
static bool set_status_access(const char *text)
{
    if (strcmp(text, "any") == 0 || strcmp(text, "off") == 0) {
        settings_edit()->status_mode = text[0] == 'a' ? STATUS_ANY : STATUS_OFF;
        return true;
    }
    char host[INET_ADDRSTRLEN];
    const char *slash = strchr(text, '/');
    const size_t n = slash ? (size_t)(slash - text) : strlen(text);
    int64_t bits = 32;
    in_addr addr;
    if (n >= sizeof host || (slash && num_dec_text(slash + 1, 0, 32, &bits) < 0))
        return false;
    memcpy(host, text, n);
    host[n] = '\0';
    if (inet_pton(AF_INET, host, &addr) != 1)
        return false;
    settings_edit()->status_mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    settings_edit()->status_net = ntohl(addr.s_addr) & cfg.status_mask;
    settings_edit()->status_mode = STATUS_NET;
    return true;
}

// 1 for "/status", 2 for "/status.json" (a query behind either is ignored), else 0.
static int status_path(const char *url)
{
    const size_t n = strcspn(url, "?");
    if (n == 7 && strncmp(url, "/status", 7) == 0)
        return 1;
    if (n == 12 && strncmp(url, "/status.json", 12) == 0)
        return 2;
    return 0;
}

// The address the client reached us at, dotted, into host: 0, or -1.
static int local_host(const client_info *client, char host[INET_ADDRSTRLEN])
{
    sockaddr_in local;
    socklen_t local_len = sizeof local;
    if (getsockname(client->sock, (sockaddr *)&local, &local_len) < 0 || local.sin_family != AF_INET ||
        !inet_ntop(AF_INET, &local.sin_addr, host, INET_ADDRSTRLEN))
        return -1;
    return 0;
}

// Answers a status request with the page composed into a free status buffer
// (403 for an address the setting leaves out, 503 when every buffer is busy
// or the page does not fit). Never 0: the connection closes after the answer.
static int http_status(client_info *client, int which)
{
    static const char FORBIDDEN[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
    static const char BUSY[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    if (cfg.status_mode == STATUS_NET && (ntohl(client->peer_addr) & cfg.status_mask) != cfg.status_net) {
        client_queue(client, FORBIDDEN, sizeof FORBIDDEN - 1);
        return 1;
    }
    int slot = 0;
    while (slot < STATUS_BUFS && status_busy[slot])
        slot++;
    char *buf = slot < STATUS_BUFS ? status_bufs[slot] : nullptr;
    char host[INET_ADDRSTRLEN], web[STATUS_WEB_SIZE];
    const int w = local_host(client, host) < 0 ? -1 : snprintf(web, sizeof web, "http://%s:%d", host, stream_port_bound);
    client->body_slot = slot + 1;  // a page's reader is not one of its viewers
    const int len = !buf || w < 0 || w >= (int)sizeof web ? -1
                    : which == 1 ? status_html(buf, STATUS_BUF_SIZE, now_ms, web)
                                 : status_json(buf, STATUS_BUF_SIZE, now_ms);
    client->body_slot = 0;
    char head[160];
    const int n = snprintf(head, sizeof head,
                           "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                           "Cache-Control: no-store\r\n\r\n",
                           which == 1 ? "text/html; charset=utf-8" : "application/json", len);
    if (len < 0 || n < 0 || n >= (int)sizeof head) {
        client_queue(client, BUSY, sizeof BUSY - 1);
        return 1;
    }
    status_busy[slot] = true;
    client->body_slot = slot + 1;
    client->body = buf;
    client->body_len = len;
    client->body_sent = 0;
    client_queue(client, head, n);
    return 1;
}

// Answers the playlist request: the playlist composed into its buffer, with
// URLs on the web port at the address the client reached (503 while another
// is being sent or when it does not fit). Never 0.
static int http_playlist(client_info *client)
{
    static const char BUSY[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    char host[INET_ADDRSTRLEN];
    if (playlist_busy || local_host(client, host) < 0) {
        client_queue(client, BUSY, sizeof BUSY - 1);
        return 1;
    }
    const int len = playlist_m3u(playlist_buf, sizeof playlist_buf, host, stream_port_bound);
    char head[160];
    const int n = snprintf(head, sizeof head,
                           "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl; charset=utf-8\r\n"
                           "Content-Length: %d\r\nCache-Control: no-store\r\n\r\n", len);
    if (len < 0 || n < 0 || n >= (int)sizeof head) {
        client_queue(client, BUSY, sizeof BUSY - 1);
        return 1;
    }
    playlist_busy = true;
    client->body_slot = STATUS_BUFS + 1;
    client->body = playlist_buf;
    client->body_len = len;
    client->body_sent = 0;
    client_queue(client, head, n);
    return 1;
}

// HEAD of a stream URL: the status GET would get, found the way GET finds
// it (a slot that carries the service or a tune that runs for it answers at
// no cost, else the service is tuned), then the stream header alone; the
// slot is not kept for it. TUNE_PENDING while the tune runs, else never 0.
static int http_stream_head(client_info *client, const char *ref)
{
    int sid = 0;
    if (!ref_sid(ref, &sid) || !demux_ref_fits(ref))
        return http_refuse(client, 0);
    const int rc = tune_ref(client, ref);
    if (rc == TUNE_PENDING)
        return rc;
    if (rc < 0)
        return http_refuse(client, rc);
    chain_unlink(client);
    client->demux = nullptr;
    release_unused_demuxes();
    http_stream_resp(client);
    return 1;
}

// One HTTP request: a stream when the URL holds "?ref=" (GET streams, HEAD
// answers the header, other methods get 405), the status page for its two
// paths (unless -S off), else a local file.
static int http_request(client_info *client, const char *method, const char *url)
{
    static const char NOT_ALLOWED[] = "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n\r\n";
    // An RTSP connection that turns to HTTP leaves its stream (a frame
    // half-sent is finished as a frame): the answer's head goes first, and
    // nothing of the old service may follow it while a new tune runs.
    if (client->flags & (CLI_RTSP | CLI_RTP))
        chain_unlink(client);
    client->flags = (client->flags & ~(CLI_RTSP | CLI_RTP)) | CLI_HTTP;
    client->rtp_mode = 0;  // what it receives from now on is bare
    log_text_buf lt;
    if (!client->tune_wait)
        printf("http req '%s'\n", log_text(&lt, url));
    if (const char *ref = strstr(url, "?ref=")) {
        if (strcmp(method, "HEAD") == 0)
            return http_stream_head(client, ref + 5);
        if (strcmp(method, "GET") != 0) {
            client_queue(client, NOT_ALLOWED, sizeof NOT_ALLOWED - 1);
            return 1;
        }
        return http_stream(client, ref + 5);
    }
    if (const int which = cfg.status_mode != STATUS_OFF ? status_path(url) : 0)
        return http_status(client, which);
    if (strncmp(url, "/playlist.m3u", 13) == 0 && (url[13] == '\0' || url[13] == '?'))
        return http_playlist(client);
    return http_file(client, url);
}

void client_play(client_info *client, bool on)
{
    if (!on || !client->demux) {
        chain_unlink(client);
        return;
    }
    if (client->chain != client->demux)
        connect_client_demux(client, client->demux);
    client->pat_cc = 1;
    client->pat_due_ms = 0;
    if (client->demux->fd > 0) {
        printf("fd %d add to master\n", client->demux->fd);
        addToMaster(client->demux->fd);
    }
}

// True when the head of the message at text[0..len) (up to its empty line)
// holds a NUL byte: a request that no parser can read as it was sent.
static bool head_has_nul(const char *text, int len)
{
    for (int i = 0; i < len; i++) {
        if (text[i] == '\0')
            return true;
        if (text[i] == '\n' && i + 1 < len &&
            (text[i + 1] == '\n' || (text[i + 1] == '\r' && i + 2 < len && text[i + 2] == '\n')))
            return false;
    }
    return false;
}

// Answers a request that cannot be read (a NUL in its head, a CSeq that is
// missing or no number, a request line of neither RTSP nor HTTP) with 400, in RTSP's words when rtsp, else in HTTP's.
// Never 0: the connection closes behind the answer.
static int refuse_bad_request(client_info *client, bool rtsp)
{
    static const char RTSP_BAD[] = "RTSP/1.0 400 Bad Request\r\n\r\n";
    static const char HTTP_BAD[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    printf("client %d: bad request, refused\n", client->sock);
    if (rtsp)
        client_queue(client, RTSP_BAD, sizeof RTSP_BAD - 1);
    else
        client_queue(client, HTTP_BAD, sizeof HTTP_BAD - 1);
    return 1;
}

// True when the first line of the message at text[0..len) names RTSP.
static bool first_line_rtsp(const char *text, int len)
{
    const char *lf = (const char *)memchr(text, '\n', len);
    return memmem(text, lf ? lf - text : len, " RTSP/", 6) != nullptr;
}

// A request line "METHOD URL RTSP/x.y" of a version other than 1.0: cuts
// method and URL in place as ParseCMD does (*url set) and gives its CSeq
// (CMD_BAD_CSEQ when it has none); -1 when the first line is not so.
static int parse_other_version(char *message, char **url)
{
    const char *lf = strchr(message, '\n');
    char *space = strchr(message, ' ');
    if (!space || (lf && space > lf))
        return -1;
    char *version = strstr(space + 1, " RTSP/");
    if (!version || (lf && version > lf))
        return -1;
    *space = '\0';
    *version = '\0';
    *url = space + 1;
    return head_cseq(version + 1);
}

// Keeps the User-Agent of a request's head (text, NUL-terminated) as the
// client's player name: printable ASCII only, markup and quote bytes as '?',
// cut to CLIENT_AGENT_SIZE - 1 bytes. A head without one leaves it as it was.
static void note_agent(client_info *client, const char *text)
{
    for (const char *p = strchr(text, '\n'); p && p[1] != '\0'; p = strchr(p + 1, '\n')) {
        const char *line = p + 1;
        if (*line == '\r' || *line == '\n')
            return;  // the empty line: the head ends
        if (strncasecmp(line, "User-Agent:", 11) != 0)
            continue;
        const char *v = line + 11;
        v += strspn(v, " \t");
        int n = 0;
        for (; n < CLIENT_AGENT_SIZE - 1 && v[n] != '\r' && v[n] != '\n' && v[n] != '\0'; n++)
            client->agent[n] = v[n] >= ' ' && v[n] <= '~' && !strchr("<>&\"'\\", v[n]) ? v[n] : '?';
        while (n > 0 && client->agent[n - 1] == ' ')
            n--;
        client->agent[n] = '\0';
        return;
    }
}

int OnClientDataRTSP(client_info *client, char *message, int length)
{
    if (!head_has_nul(message, length))
        note_agent(client, message);
    const bool rtsp = first_line_rtsp(message, length);  // before ParseCMD cuts the line
    if (head_has_nul(message, length) && (client->flags & CLI_RTP))
        return rtsp_std_refuse(client, 400, -1);
    if (head_has_nul(message, length))
        return refuse_bad_request(client, rtsp);
    char *url = nullptr;
    int r = ParseCMD(message, &url);
    const int other_cseq = r == -1 && rtsp ? parse_other_version(message, &url) : -1;
    // A connection that streams the dialect's way stays with the dialect.
    const bool dialect_streaming = client->chain && !(client->flags & CLI_RTP);
    const bool standard = url && ((client->flags & CLI_RTP) || (rtsp_std_url(url) && !dialect_streaming));
    if (url && r == -1) {  // another RTSP version
        if (!standard)
            return refuse_bad_request(client, true);
        return rtsp_std_refuse(client, 505, other_cseq >= 0 ? other_cseq : -1);
    }
    if (r == CMD_BAD_CSEQ)
        return standard ? rtsp_std_refuse(client, 400, -1) : refuse_bad_request(client, true);
    if (r >= 0 && standard) {
        // "METHOD RTSP/1.0" has no URL: the version is taken for it, and no head follows.
        const size_t ulen = strlen(url);
        const char *head = url + ulen < message + length ? url + ulen + 1 : "";
        return rtsp_std_request(client, message, url, head, r);
    }
    if (r >= 0)
        return rtsp_request(client, message, url, r);
    if (r == -2)
        return http_request(client, message, url);
    return refuse_bad_request(client, rtsp);  // neither RTSP nor HTTP
}

/* ---------------------------------------------------------------------------
 * Service tuning
 * ------------------------------------------------------------------------- */

void close_em2(demux_info *demux)
{
    if (demux->em2_sock <= 0)
        return;
    printf("Close em2 socket %d\n", demux->em2_sock);
    removeFromMaster(demux->em2_sock);
    SocketClose(demux->em2_sock, -1);
    demux->em2_sock = -1;
}

// True when demux serves client alone: its chain holds one client, client
// or its partner, and no other client is tuned to it.
static bool demux_owned_by(const demux_info *demux, const client_info *client)
{
    const client_info *only = demux->clients;
    if (!only || only->next || (only != client && only != client->pair))
        return false;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && c->demux == demux && c != client && c != client->pair)
            return false;
    }
    return true;
}

// Stops watching demux's device and closes it, if it is open. The chain and the ring stay:
// a demux re-tuned in place keeps its viewers, and the next PID line opens
// the device it names with only the new service's PIDs.
static void demux_device_close(demux_info *demux)
{
    if (demux->fd <= 0)
        return;
    client_info *chain = demux->clients;
    removeFromMaster(demux->fd);
    demux_close(demux);  // empties the chain too
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].demux == demux)
            client_infos[i].pid_count = 0;  // they were PIDs of the closed filter
    demux->clients = chain;
    demux->hold_until_ms = 0;
    demux->ts_cut = 0;  // the next device's reads start on a packet
    demux->marks_due = 0;
}

// The demux a new tune goes to: the client's own when it feeds one client
// only, else a free slot; null when none is free.
static demux_info *tune_target(client_info *client)
{
    demux_info *own = client->demux;
    if (own && !own->tuning && demux_owned_by(own, client)) {
        printf("client have connected, and which the demux have one client only\n");
        demux_device_close(own);
        return own;
    }
    demux_info *demux = demux_get_free();
    if (!demux)
        printf("reach the max demux, deline\n");
    return demux;
}

zap_record last_zap = {};

// True when a zap would move a service someone else gets: an open client
// other than client, the waiters of demux's tune and their partners is tuned
// to a slot, receives one or waits for a tune.
static bool zap_moves_others(const demux_info *demux, const client_info *client)
{
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        const client_info *p = c->pair;
        if (c->sock <= 0 || c == client || p == client || c->tune_wait == demux ||
            (p && p->tune_wait == demux))
            continue;
        if (c->demux || c->chain || c->tune_wait)
            return true;
    }
    return false;
}

// True when the receiver may be zapped now for the tune of demux to ref
// (client asked for it; null in the loop, where the tune's waiters asked):
// at once when the zap moves nobody else's service and the last zap found
// its service, else only when the last zap is at least zap_gap_ms ago, so
// that no peer can keep switching the receiver's picture or other viewers'
// services. A refusal is logged; the tune then fails as without zapping.
static bool zap_allowed(const demux_info *demux, const client_info *client, const char *ref)
{
    const int64_t ago = now_ms - last_zap.at_ms;
    const bool soon = last_zap.any && cfg.zap_gap_ms > 0 && ago < cfg.zap_gap_ms;
    if (soon && (!last_zap.found || zap_moves_others(demux, client))) {
        log_text_buf lt;
        printf("zap to %s refused: last zap %d ms ago\n", log_text(&lt, ref), (int)ago);
        return false;
    }
    last_zap.any = true;
    last_zap.found = false;  // until the tune after it succeeds
    last_zap.at_ms = now_ms;
    last_zap.by = demux;
    return true;
}

// The tune of demux ended with rc: when it made the last zap, that zap found
// its service if rc is a success.
static void zap_outcome(const demux_info *demux, int rc)
{
    if (last_zap.by != demux)
        return;
    last_zap.found = rc >= 0;
    last_zap.by = nullptr;
}

// Tunes demux to ref, with one zap and retry when the receiver has no such
// service and zapping is allowed. The tuner's result.
static int tune_with_zap(client_info *client, demux_info *demux, const char *ref, int sid, int freq)
{
    log_text_buf lt;
    close_em2(demux);
    stats.tunes++;
    int rc = demux_tune(demux, ref, freq, sid, client->flags);
    if (rc <= TUNE_NO_SERVICE && (cfg.demux_option & TUNE_ZAP) && zap_allowed(demux, client, ref)) {
        printf("demux_tune %s freq: %d failed, will zap\n", log_text(&lt, ref), freq);
        if (demux->fd > 0)
            demux_release(demux);
        stats.zaps++;
        rc = demux_tune(demux, ref, freq, sid, client->flags | TUNE_ZAP);
        zap_outcome(demux, rc);
        if (rc < 0)
            printf("tune faild after zap %d\n", rc);
    } else if (rc < 0) {
        printf("demux_tune %s freq: %d failed\n", log_text(&lt, ref), freq);
    }
    return rc;
}

// Leaves client tuned to nothing: its own PIDs leave its old demux's filter.
static void client_untune(client_info *client)
{
    demux_info *old = client->demux;
    client->demux = nullptr;
    own_pids_forget(client, old);
}

// Attaches client, and the connection that receives its stream, to demux.
static void tune_attach(client_info *client, demux_info *demux)
{
    demux_info *old = client->demux;
    client->pat_cc = 1;
    client->demux = demux;
    if (client_info *receiver = FindConnPair(client)) {
        receiver->pat_cc = 1;
        printf("Get pair %d\n", receiver->sock);
        receiver->demux = demux;
        connect_client_demux(receiver, demux);
    }
    if (old != demux)
        own_pids_forget(client, old);
}

/* In the loop a tune runs in steps, each when its socket is ready or its
 * time has come: the stream request, on "no such service" a zap request, the
 * pause after it, and the stream request again. The client's request waits
 * (its input is not read on); when the tune ends, the request is handed to
 * its handler again, whose OnSetTuner then returns the tune's result. */

bool tune_in_loop = false;

static int tune_done(client_info *client, demux_info *demux, int rc);
static void input_run(client_info *c, char *buf);
static bool tune_waiting(const client_info *client);
static char recv_buf[RECV_BUF_SIZE];

// True while client's request waits for a tune that has not ended.
static bool tune_waiting(const client_info *client)
{
    return client->tune_wait && client->tune_wait->tune_step != TUNE_STEP_DONE;
}

// Starts the exchange of one tune step (TUNE_STEP_ZAP or TUNE_STEP_STREAM);
// 0, or -1 when it could not be started.
static int tune_exchange(demux_info *demux, int step)
{
    char req[EXCHANGE_REQUEST_SIZE];
    if (step == TUNE_STEP_ZAP) {
        log_text_buf lt;
        printf("zap to %s\n", log_text(&lt, demux->tune_ref));
    }
    if (demux_request(req, sizeof req, step == TUNE_STEP_ZAP, demux->tune_ref) < 0 ||
        exchange_start(&demux->tune_x, cfg.recv_host, cfg.recv_port, req, now_ms, cfg.http_timeout_ms) < 0)
        return -1;
    if (demux->tune_x.sock >= FD_SETSIZE) {
        exchange_close(&demux->tune_x);
        return -1;
    }
    if (cfg.verbose > 10)
        printf("%d >>%s\n>>\n", demux->tune_x.sock, req);
    addToMaster(demux->tune_x.sock);
    demux->tune_step = step;
    return 0;
}

// Reports a failed exchange as the receiver client does: why, then the close.
static void tune_exchange_failed(demux_info *demux, bool timed_out)
{
    const exchange_info *x = &demux->tune_x;
    if (x->connecting)
        fprintf(stderr, "cannot connect to the server %s:%d\n", cfg.recv_host, cfg.recv_port);
    else if (timed_out || x->answer_len == 0)
        printf("http read failed %d\n", timed_out ? -1 : x->failed_rc);
    if (!x->connecting)
        printf("close http socket %d\n", x->sock);
}

// Stops watching the tune's exchange socket and closes it, if it is still the exchange's.
static void tune_exchange_close(demux_info *demux)
{
    if (demux->tune_x.sock > 0)
        removeFromMaster(demux->tune_x.sock);
    exchange_close(&demux->tune_x);
}

static void demux_tuned(demux_info *demux);

// Ends the tune of demux with rc and hands every request that waits for it
// on again, in the order of the client table.
static void tune_finish(demux_info *demux, int rc)
{
    tune_exchange_close(demux);
    demux->tune_step = TUNE_STEP_DONE;
    demux->tune_rc = rc;
    if (demux->tune_zapped)
        zap_outcome(demux, rc);
    if (rc < 0)
        stats.tune_failures++;
    else
        demux_tuned(demux);
    // A request handed on may start the slot's next tune: then the rest wait for that one.
    for (int i = 0; i < client_info_count && demux->tune_step == TUNE_STEP_DONE; i++) {
        client_info *c = &client_infos[i];
        if (c->sock > 0 && c->tune_wait == demux)
            input_run(c, recv_buf);
    }
}

// Starts tuning demux to ref for client in the loop's steps: TUNE_PENDING,
// or -1 when the first exchange cannot be started.
static int tune_start(client_info *client, demux_info *demux, const char *ref, int sid, int freq)
{
    close_em2(demux);
    stats.tunes++;
    memcpy(demux->tune_ref, ref, strlen(ref) + 1);  // fits: checked by OnSetTuner
    demux->tune_sid = sid;
    demux->tune_freq = freq;
    demux->tune_zapped = false;
    demux->tune_owner = client;
    if (tune_exchange(demux, TUNE_STEP_STREAM) < 0) {
        fprintf(stderr, "cannot connect to the server %s:%d\n", cfg.recv_host, cfg.recv_port);
        return tune_done(client, demux, -1);
    }
    demux->tuning = true;
    demux->tune_waiters = 1;
    client->tune_wait = demux;
    return TUNE_PENDING;
}

// Makes client's request wait for the tune of demux that a request for the
// same service started, so that both get its one result: TUNE_PENDING.
static int tune_join(client_info *client, demux_info *demux, int sid, int freq)
{
    log_text_buf lt;
    printf("Ref: %s (%d,%d) is being tuned, wait for it\n", log_text(&lt, demux->tune_ref), sid, freq);
    client->tune_wait = demux;
    demux->tune_waiters++;
    return TUNE_PENDING;
}

// The receiver has no such service: zaps it when that is allowed, else
// ends the tune with TUNE_NO_SERVICE.
static void tune_no_service(demux_info *demux)
{
    log_text_buf lt;
    const char *ref = log_text(&lt, demux->tune_ref);
    if (demux->tune_zapped) {
        printf("tune faild after zap %d\n", TUNE_NO_SERVICE);
    } else if ((cfg.demux_option & TUNE_ZAP) && zap_allowed(demux, nullptr, demux->tune_ref)) {
        printf("demux_tune %s freq: %d failed, will zap\n", ref, demux->tune_freq);
        if (demux->fd > 0)
            demux_device_close(demux);
        demux->tune_zapped = true;
        stats.zaps++;
        if (tune_exchange(demux, TUNE_STEP_ZAP) == 0)
            return;
        printf("zap failed %d\n", -1);
        tune_finish(demux, -1);
        return;
    } else {
        printf("demux_tune %s freq: %d failed\n", ref, demux->tune_freq);
    }
    tune_finish(demux, TUNE_NO_SERVICE);
}

// The answer to the stream request is whole: the PID lines of a 200 answer
// tune the slot; the receiver's service error counts under any status.
static void tune_answered(demux_info *demux)
{
    const int any = exchange_body_any(&demux->tune_x);
    const int body = any > 0 && demux_no_service(demux->tune_x.answer + any) ? any : exchange_body(&demux->tune_x);
    if (cfg.verbose > 9)
        printf("<<%s<<\n", demux->tune_x.answer);
    if (body < 0) {
        printf("close http socket %d\n", demux->tune_x.sock);
        tune_finish(demux, -1);
        return;
    }
    char *text = demux->tune_x.answer + body;
    printf("recv resp (%d,%d) '%s'\n", demux->tune_x.answer_len - body, demux->tune_x.answer_len, text);
    const int sock = exchange_take(&demux->tune_x);  // now the em2 socket, or closed
    const int rc = demux_tune_answer(demux, demux->tune_ref, demux->tune_freq, demux->tune_sid, sock, text);
    if (rc < 0 && sock > 0 && demux->em2_sock != sock)
        removeFromMaster(sock);  // closed by demux_tune_answer
    if (rc <= TUNE_NO_SERVICE) {
        tune_no_service(demux);
        return;
    }
    if (rc < 0)
        printf("demux_tune %s freq: %d failed\n", demux->tune_ref, demux->tune_freq);
    tune_finish(demux, rc);
}

// The exchange socket of a tune is ready: goes on with the exchange.
static void tune_io(demux_info *demux)
{
    const int rc = exchange_step(&demux->tune_x);
    if (rc == 0)
        return;
    if (rc < 0)
        tune_exchange_failed(demux, false);
    if (demux->tune_step == TUNE_STEP_ZAP) {
        const bool ok = rc > 0 && exchange_body(&demux->tune_x) > 0;
        if (ok)
            printf("close zap socket %d\n", demux->tune_x.sock);
        else
            printf("zap failed %d\n", rc < 0 ? -1 : 0);
        tune_exchange_close(demux);
        if (!ok) {
            tune_finish(demux, -1);
            return;
        }
        demux->tune_step = TUNE_STEP_PAUSE;
        demux->tune_pause_until = now_ms + ZAP_PAUSE_MS;
        return;
    }
    if (rc < 0) {
        tune_finish(demux, -1);
        return;
    }
    const exchange_info *x = &demux->tune_x;
    const int body = exchange_body_any(x);
    if (body > 0 && !x->closed && x->answer_len < (int)sizeof x->answer - 1 &&
        demux_answer_undecided(x->answer + body, x->answer_len - body))
        return;  // the body so far could still say "no such service"
    tune_answered(demux);
}

// The time of a tune step has come: the pause after a zap ends, or the
// exchange ran past the receiver time limit.
static void tune_timer(demux_info *demux)
{
    if (demux->tune_step == TUNE_STEP_PAUSE && now_ms >= demux->tune_pause_until) {
        if (tune_exchange(demux, TUNE_STEP_STREAM) < 0)
            tune_finish(demux, -1);
        return;
    }
    if ((demux->tune_step == TUNE_STEP_ZAP || demux->tune_step == TUNE_STEP_STREAM) &&
        now_ms >= demux->tune_x.deadline_ms) {
        tune_exchange_failed(demux, true);
        if (demux->tune_step == TUNE_STEP_ZAP)
            printf("zap failed %d\n", -1);
        tune_finish(demux, -1);
    }
}

// When the tune of demux next needs the loop's attention by time; INT64_MAX when never.
static int64_t tune_deadline(const demux_info *demux)
{
    if (demux->tune_step == TUNE_STEP_PAUSE)
        return demux->tune_pause_until;
    if (demux->tune_step == TUNE_STEP_ZAP || demux->tune_step == TUNE_STEP_STREAM)
        return demux->tune_x.deadline_ms;
    return INT64_MAX;
}

// Takes client off the tune it waits for; the demux whose tune it was. The
// last waiter to leave ends the tune's state (and an exchange still running);
// an owner that leaves hands the tune to another waiter.
static demux_info *tune_leave(client_info *client)
{
    demux_info *demux = client->tune_wait;
    admission_note(client, now_ms);  // busy until now: the idle limit starts when the tune ends
    client->tune_wait = nullptr;
    if (!demux)
        return nullptr;
    if (--demux->tune_waiters > 0) {
        for (int i = 0; i < client_info_count && demux->tune_owner == client; i++)
            if (client_infos[i].sock > 0 && client_infos[i].tune_wait == demux)
                demux->tune_owner = &client_infos[i];
        return demux;
    }
    tune_exchange_close(demux);
    demux->tune_waiters = 0;
    demux->tune_step = TUNE_STEP_NONE;
    demux->tune_owner = nullptr;
    demux->tuning = false;
    return demux;
}

// Gives up the tune client waits for (the client is closing).
static void tune_abandon(client_info *client)
{
    tune_leave(client);
}

// The result of the tune the client waited for, once it has ended.
static int tune_result(client_info *client)
{
    if (client->tune_wait->tune_step != TUNE_STEP_DONE)
        return TUNE_PENDING;
    const int rc = client->tune_wait->tune_rc;
    demux_info *demux = tune_leave(client);
    if (rc < 0) {
        client_untune(client);
        return rc;
    }
    tune_attach(client, demux);
    return rc;
}

// Finds a demux for ref (shared, being tuned, own or free) and tunes it; the
// tuner's result, 0 when shared, -1 when no demux is free, TUNE_PENDING
// while the tune runs in the loop (its own or one it joined).
static int tune_client(client_info *client, const char *ref, const char *key, int sid, int freq)
{
    demux_info *demux = demux_for_ref(ref, key);
    if (demux && demux_tune_running(demux))
        return tune_join(client, demux, sid, freq);
    if (demux) {
        log_text_buf lt;
        printf("Ref: %s (%d,%d) have instance, connect it\n", log_text(&lt, ref), sid, freq);
        tune_attach(client, demux);
        return 0;
    }
    demux = tune_target(client);
    if (!demux)
        return -1;
    memcpy(demux->tune_key, key, strlen(key) + 1);  // fits: checked by OnSetTunerKey
    if (tune_in_loop)
        return tune_start(client, demux, ref, sid, freq);
    return tune_done(client, demux, tune_with_zap(client, demux, ref, sid, freq));
}

// A tune of demux succeeded: its figures start again and its em2 socket is watched.
static void demux_tuned(demux_info *demux)
{
    memcpy(demux->key, demux->tune_key, sizeof demux->key);
    demux->tuned_ms = now_ms;
    demux->hold_until_ms = 0;
    demux->bytes_read = 0;
    demux->rate_mark = 0;
    demux->read_failures = 0;
    demux->overflows = 0;
    if (demux->em2_sock > 0) {
        printf("add em2 socket %d to master\n", demux->em2_sock);
        addToMaster(demux->em2_sock);
    }
}

// Ends a tune of demux for client with the tuner's result rc: a failure
// leaves the client untuned, a success watches the em2 socket and attaches
// the client (and its stream partner). rc.
static int tune_done(client_info *client, demux_info *demux, int rc)
{
    if (rc < 0) {
        stats.tune_failures++;
        client_untune(client);
        return rc;
    }
    demux_tuned(demux);
    tune_attach(client, demux);
    return rc;
}

int OnSetTuner(client_info *client, const char *ref, int sid, int freq)
{
    return OnSetTunerKey(client, ref, "", sid, freq);
}

int OnSetTunerKey(client_info *client, const char *ref, const char *key, int sid, int freq)
{
    if (client->tune_wait) {  // the request is back: the tune it started has ended
        const int rc = tune_result(client);
        release_unused_demuxes();
        return rc;
    }
    if (cfg.verbose > 3) {
        log_text_buf lt;
        printf("OnSetTuner ref: %s sid: %d freq: %d\n", log_text(&lt, ref), sid, freq);
    }
    if (!demux_ref_fits(ref) || strnlen(key, DEMUX_REF_SIZE) >= DEMUX_REF_SIZE)  // before a slot is chosen
        return -1;
    const int rc = tune_client(client, ref, key, sid, freq);
    if (rc != TUNE_PENDING)
        release_unused_demuxes();
    return rc;
}

/* ---------------------------------------------------------------------------
 * Demux fan-out
 * ------------------------------------------------------------------------- */

// A failed read: tolerated (1) up to the 21st in a row, else the read result.
static int demux_read_failed(demux_info *demux, int n)
{
    printf("read failed %d\n", errno);
    perror("in read demux\n");
    demux->read_failures++;
    if (errno == EOVERFLOW)
        demux->overflows++;
    const int before = demux->read_errors++;
    return before < DEMUX_READ_ERRORS_MAX ? 1 : n;
}

// Makes room in the ring for the next block: every client whose record the
// write could overwrite jumps to the newest block first. When every client
// on the chain has sent all the ring holds, the ring starts again at the
// front of its memory instead, so that a chain that keeps up is read into and
// sent from the same few pages, warm in the cache.
static void ring_make_room(demux_info *demux)
{
    ring_info *ring = &demux->ring;
    bool behind = false;
    for (const client_info *c = demux->clients; c && !behind; c = c->next)
        behind = c->ring_pos != ring->head;
    if (!behind && !demux_join_ready(demux)) {  // a random access point held stays for joiners
        const uint64_t front = ring_rewind(ring);
        for (client_info *c = demux->clients; c; c = c->next)
            c->ring_pos = front;
        return;
    }
    const uint64_t tail = ring_reserve(ring);
    for (client_info *c = demux->clients; c; c = c->next)
        if (c->ring_pos < tail)
            skip_to_head(c);
}

// Sends the newest block to every live client on the chain that has room for
// it; the others keep their place. A client whose connection failed is
// closed alone. The count of live clients.
static int fan_out(demux_info *demux)
{
    client_info *failed[CLIENT_MAX];
    int served = 0, nfailed = 0;
    for (client_info *c = demux->clients; c; c = c->next) {
        if (c->sock <= 0)
            continue;
        if (client_flush(c) == 0)
            served++;
        else if (nfailed < CLIENT_MAX)
            failed[nfailed++] = c;
    }
    for (int i = 0; i < nfailed; i++)
        OnClientClose(failed[i], 0);
    return served;
}

// After a read that found less than a full block, the device is not read
// again until coalesce_ms have passed or it likely holds a full block,
// whichever comes first, so that a live stream is read in larger blocks with
// fewer wake-ups. The start of a stream (while PAT bursts are due) is not held.
static void hold_device(demux_info *demux, int n)
{
    demux->hold_until_ms = 0;
    if (cfg.coalesce_ms <= 0 || n >= DEMUX_READ_MAX)
        return;
    for (const client_info *c = demux->clients; c; c = c->next)
        if (c->pat_cc > 0)
            return;
    int64_t wait = cfg.coalesce_ms;
    if (demux->rate_bps > 0) {
        const int64_t full = (int64_t)DEMUX_READ_MAX * 8000 / demux->rate_bps;
        wait = full < wait ? full : wait;
    }
    demux->hold_until_ms = now_ms + wait;
}

// Makes the n bytes just read at data the ring's newest record. Once the
// service's PMT PID is known the server owns PID 0: the block's own PAT
// packets are taken out, and the record is marked so that each client's PAT
// can take their place. A read of PAT packets alone leaves no record; its
// mark goes to the next one.
static void ring_enter(demux_info *demux, uint8_t *data, int n)
{
    int taken = 0;
    const int cut = demux->ts_cut;
    if (cut < n)
        sdt_scan((int)(demux - demux_infos), data, n, cut, demux->ref);
    const int len = ts_take_pid(data, n, demux->pmt > 0 ? 0 : TS_PID_NONE, &demux->ts_cut, &taken);
    const uint8_t marks = (uint8_t)(demux->marks_due | (taken > 0 ? RING_MARK_PAT : 0));
    if (len <= 0) {
        demux->marks_due = marks;
        return;
    }
    if (cfg.join_at_rap && demux->pmt > 0)
        join_scan(&demux->join, data, len, cut, demux->pmt, demux->sid, demux->ring.head, now_ms);
    ring_commit(&demux->ring, len, marks);
    demux->marks_due = 0;
}

int OnDemuxRead(demux_info *demux)
{
    if (ring_open(&demux->ring, (int)(demux - demux_infos)) < 0)
        return -1;
    ring_make_room(demux);
    uint8_t *rec = ring_record(&demux->ring, demux->ring.head);
    const int n = (int)read(demux->fd, rec + RING_HEAD, DEMUX_READ_MAX);
    if (n <= 0)
        return demux_read_failed(demux, n);
    demux->read_errors = 0;
    demux->bytes_read += (uint64_t)n;
    device_read_full = device_read_full || n >= DEMUX_READ_MAX;
    ring_enter(demux, rec + RING_HEAD, n);
    hold_device(demux, n);
    if (fan_out(demux) == 0) {
        if (held_by_paused_session(demux)) {
            removeFromMaster(demux->fd);
            return n;
        }
        printf("no client at all\n");
        return -3;
    }
    return n;
}

/* ---------------------------------------------------------------------------
 * Spare stream helpers for client programs
 * ------------------------------------------------------------------------- */

// Sends one 1316-byte datagram to addr.
static int udp_datagram(const ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data)
{
    return (int)sendto(info->sock, data, sizeof info->buf, 0, (const sockaddr *)addr, sizeof *addr);
}

int ts_udp_send(ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data, int len)
{
    const int full = (int)sizeof info->buf;
    int rc = 0;
    if (info->space > 0) {
        uint8_t *tail = info->buf + (full - info->space);
        if (len < info->space) {
            memcpy(tail, data, len);
            info->space -= len;
            return 0;
        }
        memcpy(tail, data, info->space);
        data += info->space;
        len -= info->space;
        info->space = 0;
        rc = udp_datagram(info, addr, info->buf);
        if (rc < 0)
            return rc;
    }
    for (; len >= full; data += full, len -= full) {
        rc = udp_datagram(info, addr, data);
        if (rc < 0)
            return rc;
    }
    if (len > 0) {
        memcpy(info->buf, data, len);
        info->space = full - len;
    }
    return rc;
}

int read_full(int fd, void *buf, int size)
{
    uint8_t *p = (uint8_t *)buf;
    int got = 0;
    while (got < size) {
        int n = (int)read(fd, p + got, size - got);
        if (n <= 0)
            return n;
        got += n;
    }
    return size;
}

/* ---------------------------------------------------------------------------
 * The loop
 * ------------------------------------------------------------------------- */

static int control_sock = -1;
static int discovery_sock = -1;
constexpr int DISCOVERY_LOG_LEVEL = 21;  // -v from which each discovery datagram is logged
// The ports the two listeners are bound to, as the discovery reply names them.
static int control_port_bound = 0;

// The connections the discovery reply promises one device: the table, or
// the cap per address when that is smaller.
static int discovery_slots()
{
    return cfg.admit_per_addr > 0 && cfg.admit_per_addr < CLIENT_MAX ? cfg.admit_per_addr : CLIENT_MAX;
}

// Answers one discovery datagram with the server's two ports.
static void on_discovery(int fd, char *buf)
{
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    int n = (int)recvfrom(fd, buf, DISCOVERY_READ_MAX, 0, (sockaddr *)&from, &from_len);
    if (n <= 0)
        return;
    buf[n] = '\0';
    log_peer(from.sin_addr.s_addr, now_ms);
    if (cfg.verbose >= DISCOVERY_LOG_LEVEL) {  // a line a datagram: a flood's megaphone otherwise
        const uint8_t *p = (const uint8_t *)&from.sin_port;
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        log_text_buf lt;
        printf("dis(%d %d %s)<<%s<<\n", from.sin_family, p[0] | p[1] << 8, ip, log_text(&lt, buf, n));
    }
    int len = snprintf(buf, RECV_BUF_SIZE, "Tunebrook|34|U|0.0.0.0|%u|C|0.0.0.0|%u|%d",
                       (unsigned)stream_port_bound, (unsigned)control_port_bound, discovery_slots());
    if (len < 0 || len >= RECV_BUF_SIZE)
        return;
    if (sendto(fd, buf, len, 0, (sockaddr *)&from, from_len) < 0)
        perror("dis send failed");
}

void OnDemuxGiveUp(demux_info *demux)
{
    while (client_info *c = demux->clients) {
        if (OnClientClose(c, 0) < 0)
            chain_unlink(c);
    }
    demux_release(demux);
}

// Text from the receiver on a demux's em2 socket.
static void on_em2(demux_info *demux, int fd, char *buf)
{
    int n = (int)recv(fd, buf, EM2_READ_MAX, 0);
    if (n <= 0) {
        printf("recv failed, close em2 socket\n");
        close_em2(demux);
        if (demux->fd <= 0)  // its PID lines can never come: its viewers would wait for ever
            OnDemuxGiveUp(demux);
        return;
    }
    buf[n] = '\0';
    if (cfg.verbose >= 21) {
        log_text_buf lt;
        printf("em2 socket %d<< %s<<\n", fd, log_text(&lt, buf, n));
    }
    if (demux->pmt == 0)
        dm8k_parse_stream(demux, buf, n);
    if (demux->fd > 0)
        addToMaster(demux->fd);
}

bool OnDemuxFd(int fd, char *buf)
{
    bool hit = false;
    for (int i = 0; i < demux_count; i++) {
        demux_info *demux = &demux_infos[i];
        if (demux->fd == fd) {
            hit = true;
            if (OnDemuxRead(demux) <= 0)
                OnDemuxGiveUp(demux);
        } else if (demux->em2_sock == fd) {
            hit = true;
            on_em2(demux, fd, buf);
        } else if (demux->tune_x.sock == fd) {
            hit = true;
            tune_io(demux);
        }
    }
    return hit;
}

// Gives a client socket its options: no Nagle delay, so that replies, the
// stream header and the first PAT bursts go out at once (the fan-out turns
// Nagle back on once they are sent), and keepalive, so that a peer that
// vanished gives its slot back.
static void set_client_options(int fd)
{
    set_nodelay(fd, 1);
    if (admission_keepalive(fd) < 0)
        perror("keepalive");
}

// Listeners are not watched until this time after accept() ran out of
// descriptors or memory; a burst of failures is logged once.
static int64_t accept_pause_until = 0;
static bool accept_failing = false;
constexpr int ACCEPT_PAUSE_MS = 100;

// Notes a failed accept(): logged once per burst; when descriptors or memory
// ran out, the listeners rest a moment instead of waking every pass.
static void accept_failed()
{
    const int err = errno;
    if (!accept_failing)
        perror("Server-accept() error!");
    accept_failing = true;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        accept_pause_until = now_ms + ACCEPT_PAUSE_MS;
}

// Makes room for a connection from addr: its address's cap and the table.
// True when a slot may be taken, with the slot of an idle connection freed
// when that was needed.
static bool admit(uint32_t addr, const char *ip)
{
    if (cfg.admit_per_addr > 0 && admission_count(addr) >= cfg.admit_per_addr) {
        client_info *victim = admission_victim(addr, true);
        if (!victim) {
            stats.refused_addr++;
            printf("connection from %s refused: %d connections from that address\n", ip, cfg.admit_per_addr);
            return false;
        }
        stats.evicted++;
        printf("client %d gives its slot to a new connection\n", victim->sock);
        OnClientClose(victim, 1);
    }
    if (client_info_count >= CLIENT_MAX) {
        bool full = true;
        for (int i = 0; i < CLIENT_MAX && full; i++)
            full = client_infos[i].sock > 0;
        client_info *victim = full ? admission_victim(0, false) : nullptr;
        if (victim) {
            stats.evicted++;
            printf("client %d gives its slot to a new connection\n", victim->sock);
            OnClientClose(victim, 1);
        }
    }
    return true;
}

int OnAccept(int listener)
{
    sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int fd = accept(listener, (sockaddr *)&peer, &peer_len);
    if (fd == -1) {
        accept_failed();
        return 0;
    }
    accept_failing = false;
    log_peer(peer.sin_addr.s_addr, now_ms);
    if (fd >= FD_SETSIZE) {
        printf("connection on socket %d refused: above the descriptors select() can watch\n", fd);
        SocketClose(fd, -1);
        return 0;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    if (!admit(peer.sin_addr.s_addr, ip)) {
        SocketClose(fd, -1);
        return 0;
    }
    addToMaster(fd);
    client_info *c = get_FreeClient();
    if (!c) {
        stats.refused_full++;
        printf("no more info available\n");
        removeFromMaster(fd);
        SocketClose(fd, -1);
        return 0;
    }
    const bool ctrl = listener != stream_sock;
    c->sock = fd;
    c->flags = (ctrl ? CLI_CTRL : CLI_STREAM) | CLI_NEW;
    c->web = !ctrl;
    printf("New %s socket from %s on socket %d==>%d\n", ctrl ? "Control" : "Stream", ip, fd, listener);
    c->session = session_from_addr(&peer);
    c->peer_addr = peer.sin_addr.s_addr;
    c->peer_port = ntohs(peer.sin_port);
    c->since_ms = now_ms;
    c->seq = ++stats.accepted;
    set_client_options(fd);
    return 0;
}

// Hands one whole message (NUL-terminated in buf) to the client's protocol;
// the handler's result. A control or stream line with a NUL in it (the
// handlers read it as text up to that byte) is refused: FAILED. on the
// control channel, a close on the stream channel.
static int dispatch(client_info *c, char *buf, int n)
{
    if ((c->flags & (CLI_CTRL | CLI_STREAM)) && memchr(buf, '\0', n - 2)) {
        printf("client %d: line with a NUL byte, refused\n", c->sock);
        if (c->flags & CLI_STREAM)
            return -2;
        client_queue(c, g_FAIL, sizeof g_FAIL - 1);
        return 0;
    }
    if (c->flags & CLI_CTRL)
        return OnClientData(c, buf, n);
    if (c->flags & CLI_STREAM)
        return OnClientDataStream(c, buf, n);
    return OnClientDataRTSP(c, buf, n);
}

// Drops the first n bytes of the client's input.
static void input_consume(client_info *c, int n)
{
    memmove(c->in, c->in + n, c->in_len - n);
    c->in_len -= n;
    c->in[c->in_len] = '\0';
}

// The first whole line of a new connection fixes its kind once: text that
// does not begin with "SETID" makes it an RTSP or HTTP connection. False
// while that line is not whole.
static bool input_kind(client_info *c)
{
    if (!(c->flags & CLI_NEW))
        return true;
    int used = 0;
    if (frame_line(c->in, c->in_len, &used) < 0)
        return false;
    if (strncmp(c->in, "SETID", 5) != 0)
        c->flags = CLI_RTSP;
    c->flags &= ~CLI_NEW;
    return true;
}

// Drops what comes between requests on an RTSP connection: interleaved frames
// (the client's RTCP) and empty lines. False when input ran out.
static bool input_skip_between(client_info *c)
{
    for (;;) {
        if (c->in_skip > 0) {
            const int n = c->in_skip < c->in_len ? c->in_skip : c->in_len;
            input_consume(c, n);
            c->in_skip -= n;
        }
        if (c->in_len == 0)
            return false;
        if (c->in[0] == '\r' || c->in[0] == '\n') {
            input_consume(c, 1);
            continue;
        }
        if (c->in[0] != '$')
            return true;
        const int frame = frame_interleaved(c->in, c->in_len);
        if (frame == 0)
            return false;
        c->in_skip = frame;
    }
}

// Copies the next whole message of the client's input into buf, as its
// handler takes it: a line with CR LF behind it, or a request as it came,
// with *used set to the input bytes it takes (input_consume drops them once
// the message is handled). Its length, 0 when none is whole yet, -1 when it
// can never fit.
static int input_next(client_info *c, char *buf, int *used)
{
    if (c->lf_skip && c->in_len > 0) {
        c->lf_skip = false;
        if (c->in[0] == '\n')
            input_consume(c, 1);
    }
    if (!input_kind(c))
        return c->in_len >= MSG_MAX ? -1 : 0;
    if (c->flags & (CLI_CTRL | CLI_STREAM)) {
        const int line = frame_line(c->in, c->in_len, used);
        if (line < 0)
            return c->in_len >= MSG_MAX ? -1 : 0;
        memcpy(buf, c->in, line);
        memcpy(buf + line, "\r\n", 3);
        return line + 2;
    }
    if (!input_skip_between(c))
        return 0;
    const int len = frame_request(c->in, c->in_len);
    if (len <= 0)
        return len;
    memcpy(buf, c->in, len);
    buf[len] = '\0';
    *used = len;
    return len;
}

// Refuses a message that does not fit the input buffer: the channel's
// refusal goes out and the connection closes behind it.
static void input_too_long(client_info *c)
{
    static const char RTSP_TOO_LONG[] = "RTSP/1.0 413 Request Entity Too Large\r\n\r\n";
    static const char HTTP_TOO_LONG[] = "HTTP/1.0 413 Request Entity Too Large\r\n\r\n";
    printf("client %d: request longer than %d bytes, refused\n", c->sock, MSG_MAX);
    if ((c->flags & CLI_NEW) && strncmp(c->in, "SETID", 5) != 0)
        c->flags = CLI_RTSP;
    const char *lf = (const char *)memchr(c->in, '\n', c->in_len);
    const int first = lf ? (int)(lf - c->in) : c->in_len;
    if (c->flags & CLI_CTRL)
        client_queue(c, g_FAIL, sizeof g_FAIL - 1);
    else if (!(c->flags & CLI_STREAM) && memmem(c->in, first, " RTSP/", 6))
        client_queue(c, RTSP_TOO_LONG, sizeof RTSP_TOO_LONG - 1);
    else if (!(c->flags & CLI_STREAM))
        client_queue(c, HTTP_TOO_LONG, sizeof HTTP_TOO_LONG - 1);
    c->in_len = 0;
    c->closing = true;
}

// Handles the whole messages in the client's input, one at a time, while its
// replies are all sent (a client that does not read its replies is not heard
// either); then sends what is due. Closes the client when it is to be closed.
static void input_run(client_info *c, char *buf)
{
    while (c->sock > 0 && !replies_pending(c) && !tune_waiting(c)) {
        int used = 0;
        const int n = input_next(c, buf, &used);
        if (n == 0)
            break;
        if (n < 0) {
            input_too_long(c);
            break;
        }
        if (!c->tune_wait)
            c->heard_ms = now_ms;  // a request counts from the moment it is whole
        const int rc = dispatch(c, buf, n);
        if (rc == TUNE_PENDING)
            return;  // handed on again, whole, once the tune has ended
        if (c->flags & (CLI_CTRL | CLI_STREAM))
            c->lf_skip = c->in[used - 1] == '\r';
        input_consume(c, used);
        c->msgs++;
        if (rc != 0) {
            c->closing = true;
            break;
        }
    }
    if (c->sock > 0 && client_flush(c) < 0)
        OnClientClose(c, 1);
}

void OnClientRead(client_info *c, char *buf)
{
    const int fd = c->sock;
    const int room = MSG_MAX - c->in_len;
    const int n = room > 0 ? (int)recv(fd, c->in + c->in_len, room, MSG_DONTWAIT) : -1;
    if (n < 0 && room > 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        printf("Socket close/error %d socket:%d\n", n, fd);
        OnClientClose(c, 1);
        return;
    }
    if (cfg.verbose >= 3) {
        log_text_buf lt;
        printf("%d <<%s<<\n", fd, log_text(&lt, c->in + c->in_len, n));
    }
    c->in_len += n;
    c->in[c->in_len] = '\0';
    if ((c->flags & CLI_HTTP) && c->chain) {
        c->in_len = 0;  // an HTTP stream has begun: nothing it sends is a request
        return;
    }
    input_run(c, buf);
}

int OnClientWritable(client_info *c, char *buf)
{
    if (client_flush(c) < 0) {
        OnClientClose(c, 1);
        return -1;
    }
    if (c->in_len > 0)
        input_run(c, buf);
    return c->sock > 0 ? 0 : -1;
}

// Handles one readable descriptor.
static void handle_readable(int fd, char *buf)
{
    if (fd == discovery_sock) {
        on_discovery(fd, buf);
        return;
    }
    if (rtp_socket_read(fd, now_ms))
        return;
    if (OnDemuxFd(fd, buf))
        return;
    if (fd == control_sock || fd == stream_sock) {
        OnAccept(fd);
        return;
    }
    if (client_info *c = get_Client(fd))
        OnClientRead(c, buf);
}

// Whom the lines that fd's event writes are charged to: a client's address,
// the receiver for its connections, else the server (the listeners and the
// discovery socket charge the peer once they know it).
static uint32_t log_peer_of(int fd)
{
    for (int i = 0; i < demux_count; i++) {  // first: a device is ready most often
        if (demux_infos[i].fd == fd)
            return LOG_SERVER;
        if (demux_infos[i].em2_sock == fd || demux_infos[i].tune_x.sock == fd)
            return LOG_RECEIVER;
    }
    if (const client_info *c = get_Client(fd))
        return c->peer_addr;
    return LOG_SERVER;
}

void OnPassFd(int fd, char *buf)
{
    if (!FD_ISSET(fd, &pass_write) && !FD_ISSET(fd, &pass_read))
        return;
    log_peer(log_peer_of(fd), now_ms);
    if (FD_ISSET(fd, &pass_write)) {
        FD_CLR(fd, &pass_write);
        if (!OnDemuxFd(fd, buf))
            if (client_info *c = get_Client(fd))
                OnClientWritable(c, buf);
    }
    if (FD_ISSET(fd, &pass_read)) {
        FD_CLR(fd, &pass_read);
        handle_readable(fd, buf);
    }
    log_peer(LOG_SERVER, now_ms);
}

// The earlier of two times.
static int64_t earliest(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

// When the send time limit of a client that waits for its socket runs out;
// INT64_MAX when it has none.
static int64_t send_deadline(const client_info *c)
{
    if (cfg.client_send_limit_ms <= 0 || !c->waiting || c->sock <= 0)
        return INT64_MAX;
    return c->progress_ms + cfg.client_send_limit_ms;
}

// When the rates were last computed, and the earliest time OnTimers has
// something to do (the pass's nearest deadline): passes before it skip it.
static int64_t rates_last_ms = 0;
static int64_t timers_due_ms = 0;

// Takes fd out of the pass's read set, if it is a descriptor.
static void pass_unwatch(int fd)
{
    if (fd > 0 && fd < FD_SETSIZE)
        FD_CLR(fd, &pass_read);
}

// Leaves the rarely ready descriptors out of this pass's read set when a
// device gave a full block in the last pass and they were watched less than
// RARE_WATCH_MS ago. When they are due again; INT64_MAX when they are in.
static int64_t pass_skip_rare()
{
    const bool busy = device_read_full;
    device_read_full = false;
    if (!busy || now_ms >= rare_watched_ms + RARE_WATCH_MS) {
        rare_watched_ms = now_ms;
        return INT64_MAX;
    }
    pass_unwatch(control_sock);
    pass_unwatch(stream_sock);
    pass_unwatch(discovery_sock);
    pass_unwatch(rtp_udp_sock);
    pass_unwatch(rtcp_udp_sock);
    for (int i = 0; i < demux_count; i++)
        pass_unwatch(demux_infos[i].em2_sock);
    return rare_watched_ms + RARE_WATCH_MS;
}

timeval OnPassSetup()
{
    pass_read = master;
    FD_ZERO(&pass_write);
    const int64_t rare_due = pass_skip_rare();
    int64_t next = earliest(now_ms + LOOP_PASS_MS, rates_last_ms + RATE_PERIOD_MS);
    if (now_ms < accept_pause_until) {
        pass_unwatch(control_sock);
        pass_unwatch(stream_sock);
        next = earliest(next, accept_pause_until);
    }
    for (int i = 0; i < demux_count; i++) {
        const demux_info *d = &demux_infos[i];
        if (d->fd > 0 && now_ms < d->hold_until_ms) {
            FD_CLR(d->fd, &pass_read);
            next = earliest(next, d->hold_until_ms);
        }
        if (d->tune_x.sock > 0 && exchange_wants_write(&d->tune_x)) {
            FD_CLR(d->tune_x.sock, &pass_read);
            FD_SET(d->tune_x.sock, &pass_write);
        }
        next = earliest(next, tune_deadline(d));
    }
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->sock <= 0)
            continue;
        admission_note(c, now_ms);
        if (c->waiting)
            FD_SET(c->sock, &pass_write);
        if (replies_pending(c) || tune_waiting(c))
            FD_CLR(c->sock, &pass_read);
        next = earliest(next, earliest(send_deadline(c), admission_deadline(c)));
    }
    timers_due_ms = next;
    next = earliest(next, rare_due);
    const int64_t wait = next > now_ms ? next - now_ms : 0;
    return timeval{(time_t)(wait / 1000), (suseconds_t)(wait % 1000 * 1000)};
}

// Bits per second of a byte count that grew from *mark to total in ms.
static uint32_t rate_of(uint64_t total, uint64_t *mark, int64_t ms)
{
    const uint64_t bits = (total - *mark) * 8;
    *mark = total;
    return ms > 0 ? (uint32_t)(bits * 1000 / (uint64_t)ms) : 0;
}

// Once a second or so: the input rate of every demux and the output rate of
// every client, for the status page and the device hold.
static void update_rates()
{
    const int64_t ms = now_ms - rates_last_ms;
    if (rates_last_ms != 0 && ms < RATE_PERIOD_MS)
        return;
    for (int i = 0; i < demux_count; i++)
        demux_infos[i].rate_bps = rate_of(demux_infos[i].bytes_read, &demux_infos[i].rate_mark, ms);
    for (int i = 0; i < client_info_count; i++)
        client_infos[i].rate_bps = rate_of(client_infos[i].sent_bytes, &client_infos[i].rate_mark, ms);
    rates_last_ms = now_ms;
}

void OnTimers(int64_t now)
{
    now_ms = now;
    update_rates();
    for (int i = 0; i < demux_count; i++)
        tune_timer(&demux_infos[i]);
    rtcp_send_reports(now_ms);
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->sock <= 0)
            continue;
        if (now_ms >= send_deadline(c)) {
            stats.closed_stalled++;
            printf("client %d accepted no data for %d ms, closed\n", c->sock, cfg.client_send_limit_ms);
            OnClientClose(c, 1);
        } else if (rtsp_std_expired(c, now_ms)) {
            printf("client %d: no PLAY or keep-alive in time, closed\n", c->sock);
            OnClientClose(c, 1);
        } else if (admission_expired(c, now_ms)) {
            stats.closed_idle++;
            if (c->msgs == 0)
                printf("client %d sent no whole request in %d ms, closed\n", c->sock, cfg.admit_first_ms);
            else
                printf("client %d held nothing for %d ms, closed\n", c->sock, cfg.admit_first_ms);
            OnClientClose(c, 1);
        }
    }
}

// Runs passes of select() until SIGINT or SIGHUP, or a select() failure.
static void run_loop()
{
    char *buf = recv_buf;
    now_ms = clock_ms();
    stats.started_ms = now_ms;
    tune_in_loop = true;
    while (!bExit) {
        timeval tv = OnPassSetup();
        int ret = select(fdmax + 1, &pass_read, &pass_write, nullptr, &tv);
        now_ms = clock_ms();
        if (ret == -1 && errno == EINTR)
            continue;
        if (ret == -1) {
            perror("select() error!");
            return;
        }
        if (cfg.verbose >= 32)
            printf("Select ret: %d\n", ret);
        int handled = 0;
        for (int fd = fdmin; fd <= fdmax && handled < ret; fd++) {
            handled += FD_ISSET(fd, &pass_write) ? 1 : 0;
            handled += FD_ISSET(fd, &pass_read) ? 1 : 0;
            OnPassFd(fd, buf);
        }
        if (now_ms >= timers_due_ms)
            OnTimers(now_ms);
        log_budget_tick(now_ms);
    }
}

// Closes the listeners and every demux slot; the process ends after it.
static void shutdown_server()
{
    printf("closing app\n");
    SocketClose(discovery_sock, -1);
    SocketClose(control_sock, stream_sock);
    rtp_udp_close();
    for (int i = 0; i < demux_count; i++)
        demux_close(&demux_infos[i]);
}

// Writes a constant line from the signal handler.
static void sig_write(const char *line)
{
    ssize_t rc = write(STDOUT_FILENO, line, strlen(line));
    (void)rc;
}

// Installs sig_handle for sig.
static void sig_install(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handle;
    sa.sa_flags = SA_RESTART;  // select() is never restarted, so SIGINT still ends a wait
    // SIGPIPE stays unblocked in its handler, so that the SIGPIPE of the
    // handler's own line (a log pipe nobody reads) meets SIG_IGN and is dropped
    // instead of waiting to call the handler again, for ever.
    if (sig == SIGPIPE)
        sa.sa_flags |= SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void sig_handle(int sig)
{
    const int saved = errno;
    if (sig == SIGINT) {
        bExit = 1;
        sig_write("ctrl +c\n");
    } else if (sig == SIGPIPE) {
        // The line may itself go to a pipe nobody reads: its SIGPIPE is
        // ignored (and dropped) instead of calling this handler forever.
        signal(SIGPIPE, SIG_IGN);
        sig_write("SIGPIPE receive, reset it\n");
        sig_install(SIGPIPE);
    } else if (sig == SIGHUP) {
        bExit = 1;
        sig_write("SIGHUP receive\n");
    }
    errno = saved;
}

static const char USAGE[] =
    "usage: dvbsu [-v level] [-p port] [-t] [-u arg] [-s port] [-d port] [-A addr]\n"
    "             [-r host:port] [-a dir] [-w dir] [-c sec] [-R sec]\n"
    "             [-b KiB] [-i sec] [-n count] [-k sec] [-D ms] [-P ms] [-S who] [-z sec]\n"
    "             [-L lines] [-g 0|1] [-l file] [-h]\n"
    "  -v level      log level, 0x or 0 for hexadecimal or octal (default 16)\n"
    "  -p port       control port: HTTP, RTSP and the control channel (default 554)\n"
    "  -t            no zap and retry when the receiver has no such service\n"
    "  -u arg        accepted, no effect\n"
    "  -s port       stream port, and the web port of the status page, playlist and player streams\n"
    "                (default 2345)\n"
    "  -d port       discovery port, UDP (default 600)\n"
    "  -A addr       listen on this IPv4 address only (default: every address)\n"
    "  -r host:port  the receiver's web interface (default 127.0.0.1:80)\n"
    "  -a dir        DVB adapter folder holding demux<N> (default /dev/dvb/adapter0)\n"
    "  -w dir        folder that HTTP file requests are served from (default: none, every one gets 404)\n"
    "  -c sec        a client whose socket takes nothing for this long is dropped, 0 for never (default 30)\n"
    "  -R sec        time limit for the receiver's connect and first answer, 0 for none (default 3)\n"
    "  -b KiB        stream ring per service, 64 to 2048 (default 1024)\n"
    "  -i sec        time a connection that holds nothing may stay silent, 0 for no limit (default 10)\n"
    "  -n count      connections one address may hold, 0 for any (default 0)\n"
    "  -k sec        TCP keepalive idle time of client connections, 0 for off (default 30)\n"
    "  -D ms         wait up to this long after a short device read, 0 for none (default 10)\n"
    "  -P ms         after the first PAT bursts, a PAT again this often, 0 where the receiver had one (default 250)\n"
    "  -S who        status page: any, off, or a network such as 192.168.1.0/24 (default any)\n"
    "  -z sec        least time between two zaps of the receiver, 0 for none (default 5)\n"
    "  -L lines      log lines a second one peer may cause, bursts 100 times as many, 0 for\n"
    "                no bound (default 20)\n"
    "  -g 0|1        a viewer joining a running service starts at its last random access\n"
    "                point in the ring, 0 for at the live edge (default 1)\n"
    "  -l file       channel list for the playlist: lines of REF|NAME or REF|NAME|GROUP\n"
    "  -h            this text\n"
    "Ports are 0 to 65535 (0: one the system picks), written as -v's level may be;\n"
    "seconds may have a fraction (0.5). A bad option or value ends with exit status 2.\n";

// Copies text into a setting of size bytes; false when it does not fit.
static bool set_text(char *dst, size_t size, const char *text)
{
    size_t n = strlen(text);
    if (n >= size)
        return false;
    memcpy(dst, text, n + 1);
    return true;
}

// Reads "-r HOST:PORT"; false when it is no dotted IPv4 address and decimal port.
static bool set_receiver(const char *text)
{
    const char *colon = strrchr(text, ':');
    if (!colon || colon == text || (size_t)(colon - text) >= sizeof cfg.recv_host)
        return false;
    char host[sizeof cfg.recv_host];
    memcpy(host, text, colon - text);
    host[colon - text] = '\0';
    int64_t port = 0;
    in_addr addr;
    if (num_dec_text(colon + 1, 1, 65535, &port) < 0 || inet_pton(AF_INET, host, &addr) != 1)
        return false;
    memcpy(settings_edit()->recv_host, host, sizeof host);
    settings_edit()->recv_port = (int)port;
    return true;
}

// Reads a time limit in seconds (of at most an hour, fractions allowed) into
// *ms as milliseconds; false when invalid.
static bool parse_seconds_ms(const char *text, int *ms)
{
    const int64_t v = num_seconds_ms(text, 3600 * 1000);
    if (v < 0)
        return false;
    *ms = (int)v;
    return true;
}

// Reads a whole decimal number of at most 1,000,000 into *value; false when invalid.
static bool parse_count(const char *text, int *value)
{
    int64_t v = 0;
    if (num_dec_text(text, 0, 1000000, &v) < 0)
        return false;
    *value = (int)v;
    return true;
}

// Reads a switch, 0 or 1, into *value.
static bool parse_flag(const char *text, int *value)
{
    int64_t v = 0;
    if (num_dec_text(text, 0, 1, &v) < 0)
        return false;
    *value = (int)v;
    return true;
}

// Reads a number of at most hi in C's notation (as -v and the ports take it) into *value.
static bool parse_based(const char *text, int64_t hi, int *value)
{
    int64_t v = 0;
    if (num_based_text(text, 0, hi, &v) < 0)
        return false;
    *value = (int)v;
    return true;
}

// Reads "-A ADDR", a dotted IPv4 address, into listen_addr; false when it is none.
static bool set_listen_addr(const char *text)
{
    in_addr addr;
    if (inet_pton(AF_INET, text, &addr) != 1)
        return false;
    settings_edit()->listen_addr = addr.s_addr;
    return true;
}

// Makes www_root the resolved path of dir; false when it names no folder.
static bool set_www_root(const char *dir)
{
    static char www_root[4096];
    char resolved[PATH_MAX];
    struct stat st;
    if (!realpath(dir, resolved) || stat(resolved, &st) < 0 || !S_ISDIR(st.st_mode))
        return false;
    if (!set_text(www_root, sizeof www_root, resolved))
        return false;
    settings_edit()->www_root = www_root;
    return true;
}

// Applies the setting of option opt with its argument; false on a bad value.
static bool set_option(int opt, const char *arg)
{
    switch (opt) {
    case 'v': return parse_based(arg, INT_MAX, &settings_edit()->verbose);
    case 'p': return parse_based(arg, 65535, &settings_edit()->control_port);
    case 's': return parse_based(arg, 65535, &settings_edit()->stream_port);
    case 'd': return parse_based(arg, 65535, &settings_edit()->discovery_port);
    case 'A': return set_listen_addr(arg);
    case 't': settings_edit()->demux_option &= ~(int)TUNE_ZAP; return true;
    case 'u': return true;
    case 'r': return set_receiver(arg);
    case 'a': return set_text(settings_edit()->demux_adapter_dir, sizeof cfg.demux_adapter_dir, arg);
    case 'w': return set_www_root(arg);
    case 'c': return parse_seconds_ms(arg, &settings_edit()->client_send_limit_ms);
    case 'R': return parse_seconds_ms(arg, &settings_edit()->http_timeout_ms);
    case 'i': return parse_seconds_ms(arg, &settings_edit()->admit_first_ms);
    case 'D': return parse_count(arg, &settings_edit()->coalesce_ms);
    case 'S': return set_status_access(arg);
    case 'z': return parse_seconds_ms(arg, &settings_edit()->zap_gap_ms);
    case 'P': return parse_count(arg, &settings_edit()->pat_repeat_ms);
    case 'g': return parse_flag(arg, &settings_edit()->join_at_rap);
    case 'b': {
        int kib = 0;
        return parse_count(arg, &kib) && ring_set_kib(kib) == 0;
    }
    case 'n': return parse_count(arg, &settings_edit()->admit_per_addr);
    case 'k': return parse_count(arg, &settings_edit()->keepalive_sec);
    case 'L': return parse_count(arg, &settings_edit()->log_peer_per_sec);
    case 'l': return channels_load(arg) == 0;
    default: return false;
    }
}

// Reads the command line; 0 to run, 1 after -h, -1 after an unknown option,
// a missing argument, a bad value or an operand (the usage is then on stderr).
static int read_options(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "v:u:tp:s:d:A:r:a:w:c:R:b:i:n:k:D:P:S:z:L:g:l:h")) != -1) {
        if (opt == 'h') {
            fputs(USAGE, stdout);
            return 1;
        }
        if (opt == '?') {  // getopt() has said which option and why
            fputs(USAGE, stderr);
            return -1;
        }
        if (!set_option(opt, optarg)) {
            fprintf(stderr, "dvbsu: bad value '%s' for -%c\n", optarg, opt);
            fputs(USAGE, stderr);
            return -1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "dvbsu: unexpected argument '%s'\n", argv[optind]);
        fputs(USAGE, stderr);
        return -1;
    }
    return 0;
}

// The local port fd is bound to, or 0.
static int bound_port(int fd)
{
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    if (getsockname(fd, (sockaddr *)&addr, &len) < 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Opens the listeners and the discovery socket into master; -1 when a listener fails.
static int open_sockets()
{
    FD_ZERO(&master);
    control_sock = CreateSeverSocketAt(cfg.listen_addr, cfg.control_port);
    if (control_sock < 0) {
        printf("Can't listen on %d\n", cfg.control_port);
        return -1;
    }
    discovery_sock = SocketOpenUDPAt(cfg.listen_addr, cfg.discovery_port, 0);
    if (discovery_sock < 0) {
        printf("Can't listen on %d udp\n", cfg.discovery_port);
    } else {
        printf("listen discovery at %d %d\n", cfg.discovery_port, discovery_sock);
        FD_SET(discovery_sock, &master);
    }
    FD_SET(control_sock, &master);
    stream_sock = CreateSeverSocketAt(cfg.listen_addr, cfg.stream_port);
    if (stream_sock < 0) {
        printf("Can't listen on %d\n", cfg.stream_port);
        return -1;
    }
    FD_SET(stream_sock, &master);
    control_port_bound = bound_port(control_sock);
    stream_port_bound = bound_port(stream_sock);
    fdmax = control_sock > stream_sock ? control_sock : stream_sock;
    fdmin = control_sock < stream_sock ? control_sock : stream_sock;
    if (discovery_sock > 0 && discovery_sock < fdmin)
        fdmin = discovery_sock;
    return 0;
}

int dvbsu_main(int argc, char **argv)
{
    static char stdout_buf[4096];
    setvbuf(stdout, stdout_buf, _IOLBF, sizeof stdout_buf);
    log_budget_install();  // without it (another C library) the log has no budget
    int rc = read_options(argc, argv);
    if (rc != 0)
        return rc > 0 ? 0 : 2;
    // Before the listeners: whoever starts the server may signal it as soon
    // as their lines are out.
    sig_install(SIGINT);
    sig_install(SIGPIPE);
    sig_install(SIGHUP);
    if (open_sockets() < 0)
        return -1;
    if (rtp_random_seed() < 0)
        perror("rtp: no seed from /dev/urandom, the clocks instead");
    run_loop();
    shutdown_server();
    return 0;
}

#ifndef DVBSU_NO_MAIN
int main(int argc, char **argv)
{
    return dvbsu_main(argc, argv);
}
#endif
