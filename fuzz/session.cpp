// Scripted sessions against the server's loop steps; see session.h.
#include "session.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>

#include "client/accept.h"
#include "client/client.h"
#include "client/input.h"
#include "client/table.h"
#include "core/listeners.h"
#include "core/loop.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"
#include "net/admission.h"
#include "proto/rtp.h"
#include "proto/rtsp_std.h"
#include "tune/tune.h"
#include "shim.h"
#include "table_check.h"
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

// Who may be sent to: during a client's step only that client, during the
// step of a tune's exchange the clients that wait for the tune (its end hands
// their requests on), during a device read only the clients on that demux's
// chain, during the timers only the clients whose tunes end by time, else nobody.
enum class Scope { idle, client, tune, demux, timers };
Scope scope = Scope::idle;
int scope_fd = -1;
const demux_info *scope_demux = nullptr;
int tune_fds[CLIENT_MAX];  // Scope::tune and Scope::timers: the clients whose tunes may end
int tune_fd_count = 0;

// Adds the connections of the clients that wait for d's tune to tune_fds,
// marking their slots in tuned when it is given.
void add_waiters(const demux_info *d, bool *tuned)
{
    for (int i = 0; i < client_info_count && tune_fd_count < CLIENT_MAX; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock <= 0 || c->tn.wait != d)
            continue;
        tune_fds[tune_fd_count++] = c->sock;
        if (tuned)
            tuned[i] = true;
    }
}

// True when fd is among tune_fds.
bool waits_for_tune(int fd)
{
    for (int i = 0; i < tune_fd_count; i++)
        if (tune_fds[i] == fd)
            return true;
    return false;
}

// The fake listeners of the run: the stream port's is the server's stream_sock.
int control_listener = -1;
int stream_listener = -1;

// The msgs and sock of every slot (below step_count) at the start of the step.
int step_count = 0;
int step_msgs[CLIENT_MAX];
int step_sock[CLIENT_MAX];
// What a slot holds that only its own messages may change: its PIDs (while
// its demux and that demux's device stay) and its partner (only the stream
// side's SETID leaves a partner); and what the receiver named on each device.
struct Held {
    int16_t pids[CLIENT_PIDS];
    int pid_count;
    const demux_info *demux;
    int demux_fd;
    unsigned demux_gen;  // the device's, as the shim handed it out
    const client_info *pair;
    int pair_sock;
};
Held step_held[CLIENT_MAX];
int step_dev_fd[DEMUX_MAX];
bool step_named[DEMUX_MAX][DEMUX_PIDS];
int16_t step_dev_pids[DEMUX_MAX][DEMUX_PIDS];
int step_dev_count[DEMUX_MAX];
unsigned step_dev_gen[DEMUX_MAX];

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
    if ((c->flags & CLI_RTSP) && (c->flags & CLI_RTP) && c->rtp.mode == RTP_TCP)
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
        if (c->slot->link.chain != scope_demux)
            shim::fail("a read of demux %d sent %zu bytes to connection %d, which is not on its chain",
                       (int)(scope_demux - demux_infos), len, k);
        break;
    case Scope::tune:
        if (!waits_for_tune(fd))
            shim::fail("a tune's exchange sent %zu bytes to connection %d, which did not wait for it", len, k);
        break;
    case Scope::timers:
        if (!waits_for_tune(fd))
            shim::fail("the timers sent %zu bytes to connection %d, whose tune was not due", len, k);
        break;
    }
    wire::feed(&c->peer, kind_of(c->slot), framing_of(c->slot), data, len);
}

void on_shutdown(int fd)
{
    if (Conn *c = conn_of(fd))
        wire::finish(&c->peer);
}

// Whether the loop has something to send to c (its own predicate is not
// exported; this follows the fields it reads).
bool output_pending(const client_info *c)
{
    const bool record_open = c->rd.off > 0 || c->rd.rest_sent < c->rd.rest_len || c->rd.fill > 0;
    const bool record_due = c->link.chain && c->rd.pos < c->link.chain->ring.head;
    const bool replies = c->tx.out_sent < c->tx.out_len || c->tx.body_sent < c->tx.body_len || c->tx.file_fd > 0 ||
                         c->tx.closing || c->tx.failed;
    return record_open || replies || record_due;
}

// The status page never shows a connection's id (it would let one viewer
// take another's stream over). Ids of 8 bytes or more are looked for, unless
// a service reference holds them (references are shown).
const char *status_seen[CLIENT_MAX];
int status_seen_len[CLIENT_MAX];

void check_status_page(int i)
{
    const client_info *c = &client_infos[i];
    if (!c->tx.body || c->tx.body_len <= 0 || (status_seen[i] == c->tx.body && status_seen_len[i] == c->tx.body_len))
        return;
    status_seen[i] = c->tx.body;
    status_seen_len[i] = c->tx.body_len;
    for (int j = 0; j < client_info_count; j++) {
        const char *id = client_infos[j].id;
        const size_t n = strnlen(id, CLIENT_ID_SIZE);
        if (client_infos[j].sock <= 0 || n < 8 || n >= CLIENT_ID_SIZE)
            continue;
        bool in_ref = false;
        for (int d = 0; d < demux_count && !in_ref; d++)
            in_ref = memmem(demux_infos[d].ref, strnlen(demux_infos[d].ref, DEMUX_REF_SIZE), id, n) != nullptr;
        if (!in_ref && memmem(c->tx.body, (size_t)c->tx.body_len, id, n))
            shim::fail("the status page for slot %d shows the id '%s' of slot %d", i, id, j);
    }
}

bool fd_file(int fd) { return shim::is_file(fd); }
bool fd_device(int fd) { return shim::is_device(fd); }
bool fd_client(int fd) { return shim::is_client(fd); }
bool fd_receiver(int fd) { return shim::is_receiver(fd); }
bool fd_any(int fd) { return shim::fd_open(fd); }
const table_fd_facts shim_fds = {fd_client, fd_device, fd_receiver, fd_file, fd_any};

// The tables after a step of the loop: their own invariants (table_check.h),
// nothing open that no slot holds, and the status pages.
void check()
{
    static char msg[512];
    table_counts n;
    if (!table_check(&shim_fds, &n, msg, sizeof msg))
        shim::fail("%s", msg);
    if (shim::clients_open() != n.open_slots)
        shim::fail("%d client connections open, %d held by slots", shim::clients_open(), n.open_slots);
    if (shim::files_open() != n.files)
        shim::fail("%d files open, %d being sent", shim::files_open(), n.files);
    if (shim::receivers_open() != n.em2_sockets + n.exchanges)
        shim::fail("%d receiver connections open, %d held as em2 sockets and %d as tune exchanges",
                   shim::receivers_open(), n.em2_sockets, n.exchanges);
    if (shim::devices_open() != n.devices)
        shim::fail("%d demux devices open, %d held by demux slots", shim::devices_open(), n.devices);
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock > 0)
            check_status_page(i);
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

// The address of group g at port: 10.0.0.1 and 10.0.0.2, then an IPv6 one.
net_peer group_addr(int g, uint16_t port)
{
    if (g < 2)
        return peer_v4(htonl(0x0A000001u + (uint32_t)g), port);
    net_peer p{};
    p.family = PEER_V6;
    p.addr[0] = 0xFD;
    p.addr[7] = (uint8_t)g;
    p.addr[15] = 1;
    p.port = port;
    return p;
}

// A connection from addr (with its port) on the control or the stream listener,
// accepted by the loop's own step (admission: the cap per address, a full
// table). Its slot, or null when it was refused. Room is made only by
// closing one idle slot (and its partner), never one that holds something.
client_info *accept_conn(const net_peer &addr, bool control)
{
    const int listener = control ? control_listener : stream_listener;
    if (!shim::listener_queue(listener, addr))
        shim::fail("the listener's queue is full: a connection waits that was never accepted");
    static bool busy[CLIENT_MAX];
    static int before[CLIENT_MAX];
    const int count = client_info_count;
    for (int i = 0; i < count; i++) {
        before[i] = client_infos[i].sock;
        busy[i] = client_busy(&client_infos[i]);
    }
    OnAccept(listener);
    OnStepEnd();  // as the loop's pass ends the listener's step
    int closed = 0;
    for (int i = 0; i < count; i++) {
        if (before[i] <= 0 || client_infos[i].sock == before[i])
            continue;
        if (busy[i])
            shim::fail("an accept closed slot %d, which held something", i);
        closed++;
    }
    if (closed > 2)
        shim::fail("an accept closed %d slots to make room for one", closed);
    const int fd = shim::last_accepted();
    client_info *c = fd > 0 ? get_Client(fd) : nullptr;
    if (!c)
        return nullptr;
    const unsigned kind = control ? CLI_CTRL : CLI_STREAM;
    if (c->flags != (kind | CLI_NEW) || memcmp(&c->peer, &addr, sizeof addr) != 0 || c->since_ms != clock_now ||
        !FD_ISSET(fd, &master)) {
        char text[PEER_TEXT_SIZE];
        peer_text(&c->peer, text, sizeof text);
        shim::fail("connection %d accepted as flags %x from %s at %lld, watched %d", fd, c->flags, text,
                   (long long)c->since_ms, FD_ISSET(fd, &master) ? 1 : 0);
    }
    return c;
}

bool open_conn(int k)
{
    Conn &c = conns[k];
    c.slot = accept_conn(group_addr(k % 3, (uint16_t)(40000 + k)), conn_ports[k] != 's');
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

// Whether the tune of d is at a step that the clock ends by now: the pause
// after a zap, or an exchange past its deadline.
bool tune_due(const demux_info *d)
{
    return tune_busy(d) && clock_now >= tune_deadline(d);
}

// OnTimers at the loop's clock: exactly the clients whose time ran out are
// closed (and their partners with them); a tune whose time has come ends or
// goes on, and only its client (handed its request back) may get a reply
// or close (with its partner).
void timers()
{
    // Not on the stack: this runs every pass (and never within itself).
    static bool due[CLIENT_MAX], was_open[CLIENT_MAX], tuned[CLIENT_MAX];
    static int fd[CLIENT_MAX], pair[CLIENT_MAX], msgs[CLIENT_MAX];
    const int count = client_info_count;
    tune_fd_count = 0;
    for (int i = 0; i < count; i++)
        tuned[i] = false;
    for (int i = 0; i < demux_count; i++)
        if (tune_due(&demux_infos[i]))
            add_waiters(&demux_infos[i], tuned);
    for (int i = 0; i < count; i++) {
        const client_info *c = &client_infos[i];
        was_open[i] = c->sock > 0;
        fd[i] = c->sock;
        msgs[i] = c->rx.msgs;
        pair[i] = c->pair ? (int)(c->pair - client_infos) : -1;
        due[i] = was_open[i] &&
                 ((cfg.client_send_limit_ms > 0 && c->tx.waiting && clock_now >= c->tx.progress_ms + cfg.client_send_limit_ms) ||
                  admission_expired(c, clock_now) ||
                  rtsp_std_expired(c, clock_now));
    }
    scope = Scope::timers;
    OnTimers(clock_now);
    scope = Scope::idle;
    bool any = tune_fd_count > 0;
    for (int i = 0; i < count; i++) {
        if (!was_open[i])
            continue;
        const bool closed = client_infos[i].sock != fd[i];
        const bool by_pair = pair[i] >= 0 && pair[i] < count && (due[pair[i]] || tuned[pair[i]]);
        any = any || closed;
        // A client whose tune ended here had the request it waited with
        // handled first: it was heard from in time.
        const bool heard = tuned[i] && client_infos[i].rx.msgs != msgs[i];
        if (due[i] && !closed && !heard)
            shim::fail("slot %d outlived its time limit", i);
        if (closed && !due[i] && !tuned[i] && !by_pair)
            shim::fail("the timers closed slot %d, whose time had not run out", i);
    }
    tune_fd_count = 0;
    if (any)
        check();
}

// The demux slot whose device, em2 socket or tune exchange fd is; null when none.
demux_info *demux_owning(int fd)
{
    for (int i = 0; i < demux_count; i++) {
        demux_info *d = &demux_infos[i];
        if (d->fd == fd || d->em2_sock == fd || tune_exchange_fd(d) == fd)
            return d;
    }
    return nullptr;
}

// Who fd's step may send to: a client itself, a device the clients on its
// chain, a tune exchange the clients that wait for the tune (its end hands
// their requests on), an em2 socket nobody.
void scope_for(int fd)
{
    scope = Scope::idle;
    if (shim::is_client(fd)) {
        scope = Scope::client;
        scope_fd = fd;
    } else if (demux_info *d = demux_owning(fd)) {
        if (d->fd == fd) {
            scope = Scope::demux;
            scope_demux = d;
        } else if (tune_exchange_fd(d) == fd) {
            scope = Scope::tune;
            tune_fd_count = 0;
            add_waiters(d, nullptr);
        }
    }
}

// Narrows what OnPassSetup asks select() for to what is ready: clients the
// shim says are readable or have room, devices when devices are ready (the
// held ones are left out already), receiver connections with something to
// receive or connected. The ready descriptors go to list in order; their count.
int ready_fds(bool devices, int *list)
{
    int n = 0;
    for (int at = 0; at <= fdmax && at < FD_SETSIZE; at += 64) {  // the sets a word at a time
        uint64_t rd, wr;
        memcpy(&rd, (const char *)&pass_read + at / 8, sizeof rd);
        memcpy(&wr, (const char *)&pass_write + at / 8, sizeof wr);
        for (uint64_t word = rd | wr; word; word &= word - 1) {
            const int fd = at + __builtin_ctzll(word);
            const uint64_t bit = 1ull << (fd - at);
            bool r = (rd & bit) != 0, w = (wr & bit) != 0;
            if (shim::is_client(fd)) {
                r = r && shim::client_readable(fd);
                w = w && shim::client_writable(fd);
            } else if (shim::is_device(fd)) {
                r = r && devices;
                w = false;
            } else if (shim::is_receiver(fd)) {
                r = r && shim::receiver_readable(fd);
                w = w && shim::receiver_writable(fd);
            } else {
                shim::fail("a pass asks select() for descriptor %d, which is not open", fd);
            }
            if (!r)
                FD_CLR(fd, &pass_read);
            if (!w)
                FD_CLR(fd, &pass_write);
            if (r || w)
                list[n++] = fd;
        }
    }
    return n;
}

// Whether select() could report anything now, whatever OnPassSetup leaves
// out of the watched set: a watched client that is readable or one that
// waits for room and has it, a watched device (with devices), a watched em2
// socket that is readable, a tune exchange that is readable or waits to write
// and can. A pass that finds none
// is left out.
bool maybe_ready(bool devices)
{
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && ((FD_ISSET(c->sock, &master) && shim::client_readable(c->sock)) ||
                            (c->tx.waiting && shim::client_writable(c->sock))))
            return true;
    }
    for (int i = 0; i < demux_count; i++) {
        const demux_info *d = &demux_infos[i];
        if (devices && d->fd > 0 && FD_ISSET(d->fd, &master))
            return true;
        if (d->em2_sock > 0 && FD_ISSET(d->em2_sock, &master) && shim::receiver_readable(d->em2_sock))
            return true;
        const int x = tune_exchange_fd(d);
        if (x > 0 && (shim::receiver_readable(x) || (tune_wants_write(d) && shim::receiver_writable(x))))
            return true;
    }
    return false;
}

// One pass of the loop as the server runs it: OnPassSetup, what select()
// would report at that moment, OnPassFd for each descriptor in order (each
// with its send scope and followed by the checks), then the timers. With
// devices, the watched devices that are not held are readable. True when
// anything was ready.
bool pass(bool devices)
{
    static int list[FD_SETSIZE];  // not on the stack: passes never nest
    if (!maybe_ready(devices))
        return false;
    OnPassSetup();
    const int n = ready_fds(devices, list);
    for (int i = 0; i < n; i++) {
        const int fd = list[i];
        if (!FD_ISSET(fd, &pass_read) && !FD_ISSET(fd, &pass_write))
            continue;  // closed by an earlier step of this pass
        scope_for(fd);
        OnPassFd(fd, rbuf);
        scope = Scope::idle;
        check();
    }
    // With nothing ready the timers have nothing new to find: time has not
    // moved since they last ran, and a client that began to wait did so now.
    if (n > 0)
        timers();
    return n > 0;
}

// Passes until nothing is ready (time stands still meanwhile).
void settle()
{
    for (int i = 0; i < PASSES_MAX; i++)
        if (!pass(false))
            return;
    shim::fail("the loop does not settle: something is ready after %d passes", PASSES_MAX);
}

// Passes until nothing is ready and no tune runs: while only tunes wait (a
// receiver that does not answer, the pause after a zap) time moves on to the
// nearest of their deadlines, as select() would wait for it.
void settle_tunes()
{
    for (int round = 0; round < PASSES_MAX; round++) {
        settle();
        int64_t next = INT64_MAX;
        for (int i = 0; i < demux_count; i++) {
            const demux_info *d = &demux_infos[i];
            if (tune_busy(d) && tune_deadline(d) < next)
                next = tune_deadline(d);
        }
        if (next == INT64_MAX)
            return;
        if (next > clock_now + 60000)
            shim::fail("a tune waits %lld ms for its next step", (long long)(next - clock_now));
        if (next > clock_now)
            clock_now = next;
        timers();
    }
    shim::fail("the tunes do not end: still tuning after %d waits", PASSES_MAX);
}

// The piece text with each "Session: *" naming the session id the
// connection's replies gave (an input cannot guess a random id), in buf;
// its length. A piece that would not fit is left as it is.
static size_t with_session(const Conn &c, const uint8_t *text, size_t len, uint8_t *buf, size_t size)
{
    static const char mark[] = "Session: *";
    constexpr size_t mark_len = sizeof mark - 1;
    const size_t id_len = strlen(c.peer.session);
    size_t out = 0;
    for (size_t i = 0; i < len;) {
        const bool at_mark = id_len > 0 && len - i >= mark_len && memcmp(text + i, mark, mark_len) == 0;
        const size_t piece = at_mark ? mark_len - 1 + id_len : 1;
        if (out + piece > size) {
            memcpy(buf, text, len < size ? len : size);
            return len < size ? len : size;
        }
        if (at_mark) {
            memcpy(buf + out, mark, mark_len - 1);
            memcpy(buf + out + mark_len - 1, c.peer.session, id_len);
            i += mark_len;
        } else {
            buf[out] = text[i++];
        }
        out += piece;
    }
    return out;
}

void deliver(int k, const uint8_t *in, size_t in_len)
{
    if (!alive(conns[k]) && !open_conn(k))
        return;
    Conn &c = conns[k];
    static uint8_t piece[1 << 16];
    const size_t len = in_len > sizeof piece ? in_len : with_session(c, in, in_len, piece, sizeof piece);
    const uint8_t *text = in_len > sizeof piece ? in : piece;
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

// Text from the receiver on demux slot k's em2 socket (empty: the receiver
// closes it), read when the loop watches it.
void em2_text(int k, const uint8_t *text, size_t len)
{
    if (k < 0 || k >= DEMUX_MAX)
        return;
    const int fd = demux_infos[k].em2_sock;
    if (fd <= 0 || !shim::is_receiver(fd))
        return;
    if (len == 0)
        shim::receiver_close(fd);
    else
        shim::receiver_push(fd, text, len);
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
        const uint16_t port = (uint16_t)(50000 + i);
        const net_peer addr =
            group >= 0 ? group_addr(group, port) : peer_v4(htonl(0x0A010000u + (filler_count++ & 0xFFFF)), port);
        accept_conn(addr, true);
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
    case OP_ZAP: settings_edit()->demux_option ^= TUNE_ZAP; return;
    case OP_VERBOSE: settings_edit()->verbose = 101; return;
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
    return i >= step_count || step_msgs[i] != c->rx.msgs || step_sock[i] != c->sock;
}

// Notes what each slot and device holds at the start of a step.
void held_begin()
{
    for (int i = 0; i < step_count; i++) {
        const client_info *c = &client_infos[i];
        Held &h = step_held[i];
        memcpy(h.pids, c->own.pids, sizeof h.pids);
        h.pid_count = c->own.pid_count;
        h.demux = c->ses.demux;
        h.demux_fd = c->ses.demux ? c->ses.demux->fd : 0;
        h.demux_gen = h.demux_fd > 0 ? shim::device_generation(h.demux_fd) : 0;
        h.pair = c->pair;
        h.pair_sock = c->pair ? c->pair->sock : 0;
    }
    for (int d = 0; d < DEMUX_MAX; d++) {
        step_dev_fd[d] = demux_infos[d].fd;
        step_dev_count[d] = demux_infos[d].pid_count;
        step_dev_gen[d] = demux_infos[d].fd > 0 ? shim::device_generation(demux_infos[d].fd) : 0;
        memcpy(step_named[d], demux_infos[d].pid_named, sizeof step_named[d]);
        memcpy(step_dev_pids[d], demux_infos[d].pids, sizeof step_dev_pids[d]);
    }
}

// True when c is tuned to the demux it was at the step's start, and that
// demux holds the same device (or none, as then).
bool same_device(const client_info *c, const Held &h)
{
    if (c->ses.demux != h.demux)
        return false;
    if (!c->ses.demux || h.demux_fd <= 0)
        return !c->ses.demux || c->ses.demux->fd == h.demux_fd;
    return c->ses.demux->fd == h.demux_fd && shim::device_generation(h.demux_fd) == h.demux_gen;
}

// Nobody changed what another holds: a slot's own PIDs change only by its own
// messages (or with its demux or device), a partner only when one of the two
// closes or the stream side names itself anew, and what the receiver named
// stays in the filter of a device that stays open.
void held_end()
{
    for (int i = 0; i < step_count; i++) {
        const client_info *c = &client_infos[i];
        const Held &h = step_held[i];
        if (step_sock[i] <= 0 || c->sock != step_sock[i])
            continue;
        if (!msgs_changed(c) && same_device(c, h) &&
            (c->own.pid_count != h.pid_count || memcmp(c->own.pids, h.pids, sizeof h.pids[0] * h.pid_count) != 0))
            shim::fail("slot %d's own PIDs changed (%d to %d) by another's message", i, h.pid_count, c->own.pid_count);
        if (h.pair && h.pair->sock == h.pair_sock && c->pair != h.pair) {
            const client_info *stream_side = (c->flags & CLI_STREAM) ? c : h.pair;
            if (!msgs_changed(stream_side))
                shim::fail("slot %d's partner changed from slot %d to %p, and not by the stream side", i,
                           (int)(h.pair - client_infos), (const void *)c->pair);
        }
    }
    for (int d = 0; d < DEMUX_MAX; d++) {
        const demux_info *x = &demux_infos[d];
        if (x->fd <= 0 || x->fd != step_dev_fd[d] || shim::device_generation(x->fd) != step_dev_gen[d])
            continue;  // not the same device: closed, or opened anew
        for (int e = 0; e < step_dev_count[d] && e < DEMUX_PIDS; e++)
            if (step_named[d][e] && step_dev_pids[d][e] != -1 && !demux_pid_named(x, step_dev_pids[d][e]))
                shim::fail("demux %d lost PID %d of the receiver's lines", d, step_dev_pids[d][e]);
    }
}

void step_begin()
{
    step_count = client_info_count;
    for (int i = 0; i < step_count; i++) {
        step_msgs[i] = client_infos[i].rx.msgs;
        step_sock[i] = client_infos[i].sock;
    }
    held_begin();
    for (Conn &c : conns) {
        c.was_alive = alive(c);
        if (!c.was_alive)
            continue;
        c.skips = c.slot->rd.skips;
        c.chain = c.slot->link.chain;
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
    held_end();
    for (Conn &c : conns) {
        if (!alive(c))
            continue;
        const client_info *s = c.slot;
        if (c.was_alive) {
            const bool moved = s->link.chain != c.chain || s->pair != c.pair || msgs_changed(s) ||
                               msgs_changed(s->pair) || msgs_changed(c.pair);
            c.jumps += (int)(s->rd.skips - c.skips) + (moved ? 1 : 0);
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
    settle_tunes();
    step_end();
    for (Conn &c : conns) {
        if (!alive(c))
            continue;
        const client_info *s = c.slot;
        const int k = c.peer.id;
        if (output_pending(s) || s->tx.waiting)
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
    settle_tunes();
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
    control_listener = shim::listener_open();
    stream_listener = shim::listener_open();
    stream_sock = stream_listener;
    ring_set_kib(RING_KIB);
    settings_edit()->admit_per_addr = PER_ADDR;
    settings_edit()->admit_first_ms = ADMIT_FIRST_MS_DEFAULT;
    settings_edit()->keepalive_sec = KEEPALIVE_SEC_DEFAULT;
    settings_edit()->client_send_limit_ms = 3000;
    settings_edit()->coalesce_ms = COALESCE_MS_DEFAULT;
    settings_edit()->pat_repeat_ms = PAT_REPEAT_MS_DEFAULT;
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
    stream_sock = -1;
}

}  // namespace session
