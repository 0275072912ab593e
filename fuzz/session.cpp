// Scripted sessions against the server's loop steps; see session.h.
#include "session.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "admission.h"
#include "dvbsu.h"
#include "ring.h"
#include "rtp.h"
#include "rtsp_std.h"
#include "shim.h"
#include "sockhlp.h"
#include "wire.h"

namespace session {
namespace {

constexpr int CONNS = 10;
constexpr int PASSES_MAX = 512;  // a settled loop needs a few; more means it spins
constexpr int RING_KIB = 64;
constexpr int PER_ADDR = 4;

struct Conn {
    client_info *slot;
    int fd;
    unsigned gen;
    wire::Peer peer;
    uint64_t lines;      // line ends its peer sent (CR LF counts once)
    bool last_cr;
    int jumps;           // gaps it may still show: skips and moves not yet seen in its stream
    // At the start of the step.
    bool was_alive;
    unsigned skips;
    const demux_info *chain;
    const client_info *pair;
};

Conn conns[CONNS];
const char *conn_ports = "";
// Also checks what is left once every client has gone (FUZZ_LEAKS=0: not).
const bool check_leaks = getenv("FUZZ_LEAKS") == nullptr || strcmp(getenv("FUZZ_LEAKS"), "0") != 0;

// The event loop's receive buffer.
char rbuf[RECV_BUF_SIZE];

// The loop's clock. It never goes back, not even between runs, so that what
// the server keeps from one run to the next (the time of its last rate
// figures, of its last zap) lies far in the past at the start of each run.
int64_t clock_now = 0;
unsigned filler_count = 0;

// Who may be sent to: during a client's step only that client, during a
// device read only the clients on that demux's chain, else nobody.
enum class Scope { idle, client, demux };
Scope scope = Scope::idle;
int scope_fd = -1;
const demux_info *scope_demux = nullptr;

// The msgs and sock of every slot (below step_count) at the start of the step.
int step_count = 0;
int step_msgs[CLIENT_MAX];
int step_sock[CLIENT_MAX];

bool alive(const Conn &c)
{
    return c.slot && shim::is_client(c.fd) && shim::generation(c.fd) == c.gen && c.slot->sock == c.fd;
}

Conn *conn_of(int fd)
{
    for (Conn &c : conns)
        if (c.fd == fd && alive(c))
            return &c;
    return nullptr;
}

wire::Kind kind_of(const client_info *c)
{
    if (c->flags & CLI_CTRL)
        return wire::Kind::ctrl;
    if (c->flags & CLI_STREAM)
        return wire::Kind::stream;
    return wire::Kind::web;
}

// How the stream and the replies of an RTSP/HTTP client look while it is as
// it is now: the dialect's `$` frames, RTP in frames for a standard client
// that set up interleaved TCP, standard replies once it spoke standard RTSP.
unsigned framing_of(const client_info *c)
{
    unsigned m = 0;
    if (c->flags & CLI_RTP)
        m |= wire::STANDARD;
    if ((c->flags & CLI_RTSP) && !(c->flags & CLI_RTP))
        m |= wire::FRAMED;
    if ((c->flags & CLI_RTSP) && (c->flags & CLI_RTP) && c->rtp_mode == RTP_TCP)
        m |= wire::FRAMED | wire::RTP;
    return m;
}

// What a client connection's peer receives.
void on_send(int fd, const uint8_t *data, size_t len)
{
    Conn *c = conn_of(fd);
    if (!c)
        shim::fail("send of %zu bytes to %d, which sent nothing or is closed", len, fd);
    const int k = (int)(c - conns);
    switch (scope) {
    case Scope::idle:
        shim::fail("send of %zu bytes to connection %d outside a step of the loop", len, k);
    case Scope::client:
        if (fd != scope_fd)
            shim::fail("the step of client %d sent %zu bytes to connection %d", scope_fd, len, k);
        break;
    case Scope::demux:
        if (c->slot->chain != scope_demux)
            shim::fail("a read of demux %d sent %zu bytes to connection %d, which is not on its chain",
                       (int)(scope_demux - demux_infos), len, k);
        break;
    }
    wire::feed(&c->peer, kind_of(c->slot), framing_of(c->slot), data, len);
}

void on_shutdown(int fd)
{
    if (Conn *c = conn_of(fd))
        wire::finish(&c->peer);
}

// The loop's view of a client (its own predicates are static; these follow
// the fields they read).
bool replies_pending(const client_info *c)
{
    return c->out_sent < c->out_len || c->body_sent < c->body_len || c->file_fd > 0 || c->closing ||
           c->failed;
}

bool output_pending(const client_info *c)
{
    const bool record_open = c->ring_off > 0 || c->rest_sent < c->rest_len || c->fill > 0;
    const bool record_due = c->chain && c->ring_pos < c->chain->ring.head;
    return record_open || replies_pending(c) || record_due;
}

// A demux a client may refer to: one that no tune can take as free.
bool demux_held(const demux_info *d)
{
    return d->fd > 0 || d->em2_sock > 0 || d->clients;
}

// The status page never shows a connection's id (it would let one viewer
// take another's stream over). Ids of 8 bytes or more are looked for, unless
// a service reference holds them (references are shown).
const char *status_seen[CLIENT_MAX];
int status_seen_len[CLIENT_MAX];

void check_status_page(int i)
{
    const client_info *c = &client_infos[i];
    if (!c->body || c->body_len <= 0 || (status_seen[i] == c->body && status_seen_len[i] == c->body_len))
        return;
    status_seen[i] = c->body;
    status_seen_len[i] = c->body_len;
    for (int j = 0; j < client_info_count; j++) {
        const char *id = client_infos[j].id;
        const size_t n = strnlen(id, CLIENT_ID_SIZE);
        if (client_infos[j].sock <= 0 || n < 8 || n >= CLIENT_ID_SIZE)
            continue;
        bool in_ref = false;
        for (int d = 0; d < demux_count && !in_ref; d++)
            in_ref = memmem(demux_infos[d].ref, strnlen(demux_infos[d].ref, DEMUX_REF_SIZE), id, n) != nullptr;
        if (!in_ref && memmem(c->body, (size_t)c->body_len, id, n))
            shim::fail("the status page for slot %d shows the id '%s' of slot %d", i, id, j);
    }
}

// Descriptors seen in this check: a stamp per descriptor, so that nothing
// has to be cleared between checks.
unsigned check_stamp = 0;
unsigned sock_seen[shim::FAKE_FIRST + shim::FAKE_COUNT];
unsigned file_seen[FD_SETSIZE];

// The bytes the record at a client's position takes on its wire: the `$`
// head (bare clients skip it, ring_off counts from the same place), or for a
// standard client over TCP a `$` head and RTP header per seven packets.
int record_wire_len(const client_info *c, const ring_info *r)
{
    const int data = ring_data_len(r, c->ring_pos);
    if (c->rtp_mode == RTP_TCP)
        return data + (data + RTP_PAYLOAD - 1) / RTP_PAYLOAD * RTP_FRAME_HEAD;
    return RING_HEAD + data;
}

void check_slot(int i)
{
    const client_info *c = &client_infos[i];
    if (c->sock <= 0) {
        if (c->pair || c->next || c->demux || c->chain)
            shim::fail("closed slot %d still linked (pair %p next %p demux %p chain %p)", i, (void *)c->pair,
                       (void *)c->next, (void *)c->demux, (void *)c->chain);
        if (c->file_fd > 0 || c->body_slot > 0)
            shim::fail("closed slot %d holds file %d, status buffer %d", i, c->file_fd, c->body_slot);
        return;
    }
    if (!shim::is_client(c->sock))
        shim::fail("slot %d holds descriptor %d, which is no open connection", i, c->sock);
    if (sock_seen[c->sock] == check_stamp)
        shim::fail("two slots hold the same descriptor %d", c->sock);
    sock_seen[c->sock] = check_stamp;
    if (c->file_fd > 0 && c->file_fd < FD_SETSIZE) {
        if (file_seen[c->file_fd] == check_stamp)
            shim::fail("two slots send the same file %d", c->file_fd);
        file_seen[c->file_fd] = check_stamp;
    }
    if (c->file_fd > 0 && !shim::is_file(c->file_fd))
        shim::fail("slot %d sends file %d, which is not open", i, c->file_fd);
    if (const client_info *p = c->pair) {
        if (p < client_infos || p >= client_infos + CLIENT_MAX || p == c)
            shim::fail("slot %d paired with %p", i, (const void *)p);
        if (p->sock <= 0 || p->pair != c)
            shim::fail("slot %d paired with slot %d, which is %s", i, (int)(p - client_infos),
                       p->sock <= 0 ? "closed" : "paired elsewhere");
    }
    for (const demux_info *d : {(const demux_info *)c->demux, (const demux_info *)c->chain}) {
        if (!d)
            continue;
        if (d < demux_infos || d >= demux_infos + DEMUX_MAX)
            shim::fail("slot %d refers to demux %p", i, (const void *)d);
        if (!demux_held(d))
            shim::fail("slot %d refers to demux %d, which is closed (a tune may take it)", i,
                       (int)(d - demux_infos));
    }
    if (c->out_sent < 0 || c->out_sent > c->out_len || c->out_len > CLIENT_OUT_SIZE || c->rest_sent < 0 ||
        c->rest_sent > c->rest_len || c->rest_len > TS_REST_SIZE || c->fill < 0 || c->in_len < 0 ||
        c->in_len > MSG_MAX || c->body_sent < 0 || c->body_sent > c->body_len)
        shim::fail("slot %d: out %d/%d rest %d/%d fill %d in %d body %d/%d", i, c->out_sent, c->out_len,
                   c->rest_sent, c->rest_len, c->fill, c->in_len, c->body_sent, c->body_len);
    if (const demux_info *d = c->chain) {
        const ring_info *r = &d->ring;
        if (c->ring_pos > r->head || (r->mem && c->ring_pos < r->tail))
            shim::fail("slot %d at ring position %llu, the ring holds %llu..%llu", i,
                       (unsigned long long)c->ring_pos, (unsigned long long)r->tail,
                       (unsigned long long)r->head);
        if (c->ring_off > 0 && (c->ring_pos >= r->head || c->ring_off >= record_wire_len(c, r)))
            shim::fail("slot %d half-way (%d bytes) through a record it cannot be in", i, c->ring_off);
    } else if (c->ring_off > 0) {
        shim::fail("slot %d half-way through a record of no demux", i);
    }
    if (output_pending(c) && !c->waiting)
        shim::fail("slot %d has output due but is not watched for writing", i);
    check_status_page(i);
}

// The tables after a step of the loop.
void check()
{
    if (client_info_count < 0 || client_info_count > CLIENT_MAX)
        shim::fail("client_info_count %d", client_info_count);
    if (demux_count < 0 || demux_count > DEMUX_MAX)
        shim::fail("demux_count %d", demux_count);
    int open_slots = 0, files = 0;
    check_stamp++;
    for (int i = 0; i < client_info_count; i++) {
        check_slot(i);
        open_slots += client_infos[i].sock > 0;
        files += client_infos[i].sock > 0 && client_infos[i].file_fd > 0;
    }
    if (shim::clients_open() != open_slots)
        shim::fail("%d client connections open, %d held by slots", shim::clients_open(), open_slots);
    if (shim::files_open() != files)
        shim::fail("%d files open, %d being sent", shim::files_open(), files);

    static bool on_chain[CLIENT_MAX];  // not on the stack: checks never nest
    memset(on_chain, 0, sizeof on_chain);
    int em2_count = 0, device_count = 0;
    for (int i = 0; i < DEMUX_MAX; i++) {
        const demux_info *d = &demux_infos[i];
        if (i >= demux_count && (d->fd != 0 || d->clients || d->em2_sock != 0))
            shim::fail("demux slot %d in use above demux_count %d", i, demux_count);
        int steps = 0;
        for (const client_info *c = d->clients; c; c = c->next) {
            if (++steps > CLIENT_MAX)
                shim::fail("chain of demux %d does not end", i);
            if (c < client_infos || c >= client_infos + CLIENT_MAX)
                shim::fail("chain of demux %d holds %p", i, (const void *)c);
            const int idx = (int)(c - client_infos);
            if (c->sock <= 0)
                shim::fail("chain of demux %d holds closed slot %d", i, idx);
            if (c->chain != d)
                shim::fail("slot %d is on the chain of demux %d but names %p", idx, i, (const void *)c->chain);
            if (on_chain[idx])
                shim::fail("slot %d is on two chains (or twice on one)", idx);
            on_chain[idx] = true;
        }
        if (d->pid_count < 0 || d->pid_count > DEMUX_PIDS)
            shim::fail("demux %d pid_count %d", i, d->pid_count);
        if (d->fd > 0) {
            device_count++;
            if (!shim::is_device(d->fd))
                shim::fail("demux %d holds device %d, which is not open", i, d->fd);
            for (int j = 0; j < i; j++)
                if (demux_infos[j].fd == d->fd)
                    shim::fail("demux %d and %d hold the same device %d", j, i, d->fd);
        }
        if (d->em2_sock > 0) {
            em2_count++;
            if (!shim::is_receiver(d->em2_sock))
                shim::fail("demux %d holds em2 socket %d, which is not open", i, d->em2_sock);
            for (int j = 0; j < i; j++)
                if (demux_infos[j].em2_sock == d->em2_sock)
                    shim::fail("demux %d and %d hold the same em2 socket %d", j, i, d->em2_sock);
        }
    }
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].chain && !on_chain[i])
            shim::fail("slot %d names demux %d's chain but is not on it", i,
                       (int)(client_infos[i].chain - demux_infos));
    for (int at = 0; at < FD_SETSIZE; at += 64) {  // the set a word at a time
        uint64_t word;
        memcpy(&word, (const char *)&master + at / 8, sizeof word);
        for (; word; word &= word - 1) {
            const int fd = at + __builtin_ctzll(word);
            if (!shim::fd_open(fd))
                shim::fail("the watched set holds descriptor %d, which is not open", fd);
            if (fd > fdmax)
                shim::fail("watched descriptor %d above fdmax %d", fd, fdmax);
        }
    }
    if (shim::receivers_open() != em2_count)
        shim::fail("%d receiver connections open, %d held as em2 sockets", shim::receivers_open(),
                   em2_count);
    if (shim::devices_open() != device_count)
        shim::fail("%d demux devices open, %d held by demux slots", shim::devices_open(), device_count);
}

// With every client gone, what a demux slot still holds must be on its way
// out: an open device only when it is watched (its next read finds no client
// and gives the demux up), an em2 socket only next to such a device.
void check_left_over()
{
    for (int i = 0; i < demux_count; i++) {
        const demux_info *d = &demux_infos[i];
        const bool reaped = d->fd > 0 && FD_ISSET(d->fd, &master);
        if ((d->fd > 0 || d->em2_sock > 0) && !reaped)
            shim::fail("no client left, but demux %d keeps device %d and em2 socket %d (%s)", i, d->fd,
                       d->em2_sock, d->fd > 0 ? "device not watched" : "no device");
    }
}

uint32_t group_addr(int g)
{
    return htonl(0x0A000001u + (uint32_t)g);  // 10.0.0.1 ..
}

// A connection accepted as on_accept does it (the loop's own accept step is
// static, so its admission is followed here): a peer address at its cap, or
// a full table, frees the slot of the oldest connection that has not sent a
// whole message yet, else the new one is refused. Null when refused.
client_info *accept_slot(uint32_t addr, bool control, uint16_t port)
{
    const int fd = shim::client_open();
    if (fd < 0)
        return nullptr;
    if (admit_per_addr > 0 && admission_count(addr) >= admit_per_addr) {
        client_info *victim = admission_victim(addr, true);
        if (!victim) {
            SocketClose(fd, -1);
            return nullptr;
        }
        OnClientClose(victim, 1);
    }
    if (client_info_count >= CLIENT_MAX) {
        bool full = true;
        for (int i = 0; i < CLIENT_MAX && full; i++)
            full = client_infos[i].sock > 0;
        if (client_info *victim = full ? admission_victim(0, false) : nullptr)
            OnClientClose(victim, 1);
    }
    addToMaster(fd);
    client_info *c = get_FreeClient();
    if (!c) {
        removeFromMaster(fd);
        SocketClose(fd, -1);
        return nullptr;
    }
    c->sock = fd;
    c->flags = (control ? CLI_CTRL : CLI_STREAM) | CLI_NEW;
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = addr;
    c->session = session_from_addr(&peer);
    c->peer_addr = addr;
    c->peer_port = port;
    c->since_ms = clock_now;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    admission_keepalive(fd);
    return c;
}

bool open_conn(int k)
{
    Conn &c = conns[k];
    c.slot = accept_slot(group_addr(k % 3), conn_ports[k] != 's', (uint16_t)(40000 + k));
    if (!c.slot) {
        c.fd = -1;
        return false;
    }
    c.fd = c.slot->sock;
    c.gen = shim::generation(c.fd);
    wire::start(&c.peer, k);
    c.lines = 0;
    c.last_cr = false;
    c.jumps = 0;
    check();
    return true;
}

// OnTimers at the loop's clock: exactly the clients whose time ran out are
// closed (and their partners with them).
void timers()
{
    // Not on the stack: this runs every pass (and never within itself).
    static bool due[CLIENT_MAX], was_open[CLIENT_MAX];
    static int fd[CLIENT_MAX], pair[CLIENT_MAX];
    const int count = client_info_count;
    for (int i = 0; i < count; i++) {
        const client_info *c = &client_infos[i];
        was_open[i] = c->sock > 0;
        fd[i] = c->sock;
        pair[i] = c->pair ? (int)(c->pair - client_infos) : -1;
        due[i] = was_open[i] &&
                 ((client_send_limit_ms > 0 && c->waiting && clock_now >= c->progress_ms + client_send_limit_ms) ||
                  (admit_first_ms > 0 && c->msgs == 0 && clock_now >= c->since_ms + admit_first_ms) ||
                  rtsp_std_expired(c, clock_now));
    }
    OnTimers(clock_now);
    bool any = false;
    for (int i = 0; i < count; i++) {
        if (!was_open[i])
            continue;
        const bool closed = client_infos[i].sock != fd[i];
        any = any || closed;
        if (due[i] && !closed)
            shim::fail("slot %d outlived its time limit", i);
        if (closed && !due[i] && !(pair[i] >= 0 && pair[i] < count && due[pair[i]]))
            shim::fail("the timers closed slot %d, whose time had not run out", i);
    }
    if (any)
        check();
}

// A demux given up as the loop does after a failed read or when no client
// is left (demux_give_up is static; this follows it).
void give_up(demux_info *demux)
{
    while (client_info *c = demux->clients) {
        if (OnClientClose(c, 0) < 0)
            shim::fail("closed client on the chain of a demux being given up");
    }
    close_em2(demux);
    removeFromMaster(demux->fd);
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].demux == demux)
            client_infos[i].demux = nullptr;
    demux_close(demux);
    ring_drop(&demux->ring);
}

// Reads every watched device that is not held, in descriptor order; true
// when one was read.
bool read_devices()
{
    static demux_info *list[DEMUX_MAX];  // not on the stack: reads never nest
    static int fds[DEMUX_MAX];
    int n = 0;
    for (int i = 0; i < demux_count; i++) {
        demux_info *d = &demux_infos[i];
        if (d->fd <= 0 || !FD_ISSET(d->fd, &master) || clock_now < d->hold_until_ms)
            continue;
        int j = n++;
        for (; j > 0 && fds[j - 1] > d->fd; j--) {
            list[j] = list[j - 1];
            fds[j] = fds[j - 1];
        }
        list[j] = d;
        fds[j] = d->fd;
    }
    for (int i = 0; i < n; i++) {
        demux_info *d = list[i];
        if (d->fd != fds[i])
            continue;
        scope = Scope::demux;
        scope_demux = d;
        const int rc = OnDemuxRead(d);
        scope = Scope::idle;
        if (rc <= 0)
            give_up(d);
        check();
    }
    return n > 0;
}

// One pass of the loop: what select() would report at its start (clients
// that wait for room and have it, readable clients whose replies are all
// sent, and with devices the watched devices), handled in descriptor order,
// then the timers. True when anything was ready.
bool pass(bool devices)
{
    struct Ready {
        client_info *c;
        int fd;
        unsigned gen;
        bool rd, wr;
    };
    static Ready list[CLIENT_MAX];  // not on the stack: passes never nest
    int n = 0;
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->sock <= 0)
            continue;
        const bool rd = FD_ISSET(c->sock, &master) && !replies_pending(c) && shim::client_readable(c->sock);
        const bool wr = c->waiting && shim::client_writable(c->sock);
        if (!rd && !wr)
            continue;
        int j = n++;
        for (; j > 0 && list[j - 1].fd > c->sock; j--)
            list[j] = list[j - 1];
        list[j] = Ready{c, c->sock, shim::generation(c->sock), rd, wr};
    }
    bool any = n > 0;
    if (devices)
        any = read_devices() || any;
    for (int i = 0; i < n; i++) {
        const Ready &r = list[i];
        for (int step = 0; step < 2; step++) {
            if (!(step == 0 ? r.wr : r.rd) || r.c->sock != r.fd || shim::generation(r.fd) != r.gen)
                continue;
            scope = Scope::client;
            scope_fd = r.fd;
            if (step == 0)
                OnClientWritable(r.c, rbuf);
            else
                OnClientRead(r.c, rbuf);
            scope = Scope::idle;
            check();
        }
    }
    // With nothing ready the timers have nothing new to find: time has not
    // moved since they last ran, and a client that began to wait did so now.
    if (any)
        timers();
    return any;
}

// Passes until nothing is ready (time stands still meanwhile).
void settle()
{
    for (int i = 0; i < PASSES_MAX; i++)
        if (!pass(false))
            return;
    shim::fail("the loop does not settle: something is ready after %d passes", PASSES_MAX);
}

void deliver(int k, const uint8_t *text, size_t len)
{
    if (!alive(conns[k]) && !open_conn(k))
        return;
    Conn &c = conns[k];
    if (len == 0) {
        shim::client_eof(c.fd);
    } else {
        shim::client_push(c.fd, text, len);
        for (size_t i = 0; i < len; i++) {
            c.lines += text[i] == '\r' || (text[i] == '\n' && !c.last_cr);
            c.last_cr = text[i] == '\r';
        }
    }
    settle();
}

void peer_step(int k, int what)
{
    static const size_t reads[8] = {1, 5, 61, 188, 700, 1320, 4096, 15044};
    if (!alive(conns[k]))
        return;
    const int fd = conns[k].fd;
    if (what == '0')
        shim::client_stall(fd, 0);
    else if (what >= '1' && what <= '8' && shim::client_stalled(fd))
        shim::client_drain(fd, reads[what - '1']);
    else if (what >= '1' && what <= '8')
        shim::client_stall(fd, reads[what - '1']);
    else if (what == '9')
        shim::client_flow(fd);
    else if (what == 'r')
        shim::client_reset(fd);
    else if (shim::client_stalled(fd))
        shim::client_flow(fd);
    else
        shim::client_stall(fd, 0);
    settle();
}

void devices_step(int what, int count)
{
    static const int packets[9] = {1, 2, 7, 10, 20, 40, 79, 80, 80};
    static const int rounds[10] = {1, 2, 3, 4, 5, 6, 8, 10, 12, 16};
    shim::set_read_mode(what == '0' ? shim::ReadMode::fail : shim::ReadMode::data);
    if (what >= '1' && what <= '9')
        shim::set_read_packets(packets[what - '1']);
    const int n = count >= '0' && count <= '9' ? rounds[count - '0'] : 1;
    for (int r = 0; r < n; r++) {
        // When every watched device is held, select() waits for the first
        // hold to end.
        int64_t first = INT64_MAX;
        bool ready = false;
        for (int i = 0; i < demux_count; i++) {
            const demux_info *d = &demux_infos[i];
            if (d->fd <= 0 || !FD_ISSET(d->fd, &master))
                continue;
            ready = ready || clock_now >= d->hold_until_ms;
            first = d->hold_until_ms < first ? d->hold_until_ms : first;
        }
        if (first == INT64_MAX)
            break;
        if (!ready) {
            clock_now = first;
            timers();
        }
        pass(true);
    }
    shim::set_read_mode(shim::ReadMode::data);
    shim::set_read_packets(shim::READ_PACKETS_DEFAULT);
    settle();
}

// Text from the receiver on a demux's em2 socket, as on_em2 handles it (static
// in the loop; this follows it).
void em2_text(int k, const uint8_t *text, size_t len)
{
    if (k < 0 || k >= DEMUX_MAX)
        return;
    demux_info *d = &demux_infos[k];
    const int fd = d->em2_sock;
    if (fd <= 0 || !FD_ISSET(fd, &master))
        return;  // the loop reads only what it watches
    if (len == 0) {
        removeFromMaster(fd);
        SocketClose(fd, -1);
        d->em2_sock = -1;
        if (d->fd <= 0)  // no PID line can come any more: the demux is given up
            give_up(d);
    } else {
        const size_t n = len < (size_t)EM2_READ_MAX ? len : (size_t)EM2_READ_MAX;
        memcpy(rbuf, text, n);
        rbuf[n] = '\0';
        if (d->pmt == 0)
            dm8k_parse_stream(d, rbuf, (int)n);
        if (d->fd > 0)
            addToMaster(d->fd);
    }
    check();
    settle();
}

void time_step(int what)
{
    static const int ms[10] = {1, 10, 100, 1000, 2999, 3000, 5000, 9999, 10000, 60000};
    clock_now += what >= '0' && what <= '9' ? ms[what - '0'] : 1;
    timers();
    settle();
}

void fillers_step(const uint8_t *rec, size_t len)
{
    const int group = len > 1 && rec[1] >= '0' && rec[1] <= '2' ? rec[1] - '0' : -1;
    int count = 0;
    for (size_t i = 2; i < len && i < 4 && rec[i] >= '0' && rec[i] <= '9'; i++)
        count = count * 10 + (rec[i] - '0');
    if (count > CLIENT_MAX)
        count = CLIENT_MAX;
    for (int i = 0; i < count; i++) {
        const uint32_t addr = group >= 0 ? group_addr(group) : htonl(0x0A010000u + (filler_count++ & 0xFFFF));
        accept_slot(addr, true, (uint16_t)(50000 + i));
    }
    check();
}

int digit(const uint8_t *rec, size_t len, size_t at)
{
    return (at < len && rec[at] >= '0' && rec[at] <= '9') ? rec[at] - '0' : 0;
}

void record(const uint8_t *rec, size_t len)
{
    const uint8_t op = len ? rec[0] : 0;
    if (op >= '0' && op <= '9') {
        deliver(op - '0', rec + 1, len - 1);
        return;
    }
    switch (op) {
    case OP_PEER: peer_step(digit(rec, len, 1), len > 2 ? rec[2] : 0); return;
    case OP_DEVICES: devices_step(len > 1 ? rec[1] : 0, len > 2 ? rec[2] : 0); return;
    case OP_EM2:
        if (len >= 2 && rec[1] >= '0' && rec[1] <= '9')
            em2_text(rec[1] - '0', rec + 2, len - 2);
        return;
    case OP_SCRIPT: shim::script_push((const char *)rec + 1, len - 1); return;
    case OP_ZAP: demux_option ^= TUNE_ZAP; return;
    case OP_VERBOSE: verbose = 101; return;
    case OP_TIME: time_step(len > 1 ? rec[1] : 0); return;
    case OP_FILLERS: fillers_step(rec, len); return;
    default: deliver(0, rec, len); return;
    }
}

bool msgs_changed(const client_info *c)
{
    if (!c)
        return false;
    const int i = (int)(c - client_infos);
    return i >= step_count || step_msgs[i] != c->msgs || step_sock[i] != c->sock;
}

void step_begin()
{
    step_count = client_info_count;
    for (int i = 0; i < step_count; i++) {
        step_msgs[i] = client_infos[i].msgs;
        step_sock[i] = client_infos[i].sock;
    }
    for (Conn &c : conns) {
        c.was_alive = alive(c);
        if (!c.was_alive)
            continue;
        c.skips = c.slot->skips;
        c.chain = c.slot->chain;
        c.pair = c.slot->pair;
    }
}

// A device packet may follow another with a gap only where the connection
// moved: each time the ring ran past it, and each step in which it (or its
// partner, which tunes for it) handled messages or changed its chain or
// partner, allows one gap, shown in this step or later (a peer that reads
// nothing shows it only when it reads again).
void step_end()
{
    for (int i = client_info_count; i < CLIENT_MAX; i++)
        if (client_infos[i].sock != 0)
            shim::fail("slot %d in use above client_info_count %d", i, client_info_count);
    for (Conn &c : conns) {
        if (!alive(c))
            continue;
        const client_info *s = c.slot;
        if (c.was_alive) {
            const bool moved = s->chain != c.chain || s->pair != c.pair || msgs_changed(s) ||
                               msgs_changed(s->pair) || msgs_changed(c.pair);
            c.jumps += (int)(s->skips - c.skips) + (moved ? 1 : 0);
        }
        if (c.peer.gaps > c.jumps)
            shim::fail("connection %d lost device packets (%d gaps, %d skips or moves) without falling a ring "
                       "behind or a tune",
                       c.peer.id, c.peer.gaps, c.jumps);
        c.jumps -= c.peer.gaps;
        c.peer.gaps = 0;
        c.peer.packets = 0;
    }
}

// Every peer reads all: everything due must arrive, every message must be
// handled and answered.
void drain()
{
    step_begin();
    for (Conn &c : conns)
        if (alive(c))
            shim::client_flow(c.fd);
    settle();
    step_end();
    for (Conn &c : conns) {
        if (!alive(c))
            continue;
        const client_info *s = c.slot;
        const int k = c.peer.id;
        if (output_pending(s) || s->waiting)
            shim::fail("connection %d still has output due after its peer read everything", k);
        if (!wire::whole(&c.peer))
            shim::fail("connection %d has nothing due, but what it received ends half-way through an answer", k);
        if (shim::client_unread(c.fd) > 0)
            shim::fail("connection %d left %zu bytes unread", k, shim::client_unread(c.fd));
        if ((s->flags & CLI_CTRL) && (uint64_t)c.peer.replies != c.lines)
            shim::fail("control connection %d got %d replies to %llu lines", k, c.peer.replies,
                       (unsigned long long)c.lines);
        if ((s->flags & CLI_STREAM) && (uint64_t)c.peer.headers != c.lines)
            shim::fail("stream connection %d got %d headers for %llu SETID lines", k, c.peer.headers,
                       (unsigned long long)c.lines);
    }
}

// Every peer closes; every slot must be given back.
void close_all()
{
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock > 0)
            shim::client_eof(client_infos[i].sock);
    settle();
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock > 0)
            shim::fail("slot %d still open after its peer closed", i);
    if (shim::files_open() != 0)
        shim::fail("%d files left open", shim::files_open());
}

}  // namespace

void run(const char *ports, const uint8_t *data, size_t size)
{
    shim::reset();
    shim::set_send_hook(on_send);
    shim::set_shutdown_hook(on_shutdown);
    conn_ports = ports;
    for (Conn &c : conns)
        c = Conn();
    memset(rbuf, 0xA5, sizeof rbuf);
    scope = Scope::idle;
    memset(status_seen, 0, sizeof status_seen);
    ring_set_kib(RING_KIB);
    admit_per_addr = PER_ADDR;
    admit_first_ms = ADMIT_FIRST_MS_DEFAULT;
    keepalive_sec = KEEPALIVE_SEC_DEFAULT;
    client_send_limit_ms = 3000;
    coalesce_ms = COALESCE_MS_DEFAULT;
    pat_repeat_ms = PAT_REPEAT_MS_DEFAULT;
    clock_now += 10000000;  // far behind anything the last run left
    filler_count = 0;
    timers();

    const uint8_t *p = data, *rec;
    size_t len;
    while (shim::next_record(&p, data + size, &rec, &len)) {
        step_begin();
        record(rec, len);
        step_end();
    }
    drain();
    close_all();
    if (check_leaks)
        check_left_over();
    shim::set_send_hook(nullptr);
    shim::set_shutdown_hook(nullptr);
}

}  // namespace session
