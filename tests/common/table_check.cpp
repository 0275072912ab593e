// Invariants of the server's tables; see table_check.h.
#include "table_check.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/table.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"
#include "proto/framing.h"
#include "proto/rtp.h"
#include "tune/tune.h"

namespace {

struct Check {
    const table_fd_facts *fds;
    char *msg;
    size_t size;
};

// Descriptors seen as a slot's connection or file in this check: a stamp per
// descriptor, so that nothing has to be cleared between checks (descriptors
// beyond the table are compared slot by slot).
constexpr int SEEN_FDS = 4096;
unsigned stamp = 0;
unsigned sock_seen[SEEN_FDS];
unsigned file_seen[SEEN_FDS];

// True when fd was seen already in this check (and marks it seen).
bool seen_before(unsigned *seen, int fd, int slot, bool file)
{
    if (fd < SEEN_FDS) {
        const bool twice = seen[fd] == stamp;
        seen[fd] = stamp;
        return twice;
    }
    for (int j = 0; j < slot; j++) {
        const client_info *o = &client_infos[j];
        if (o->sock > 0 && (file ? o->tx.file_fd : o->sock) == fd)
            return true;
    }
    return false;
}

// Describes a broken invariant in the caller's message; false.
__attribute__((format(printf, 2, 3))) bool broken(const Check *k, const char *fmt, ...)
{
    if (k->size == 0)
        return false;
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(k->msg, k->size, fmt, ap) < 0)
        k->msg[0] = '\0';
    va_end(ap);
    return false;
}

int slot_of(const client_info *c)
{
    return (int)(c - client_infos);
}

int demux_of(const demux_info *d)
{
    return (int)(d - demux_infos);
}

bool is_slot(const client_info *c)
{
    return c >= client_infos && c < client_infos + CLIENT_MAX;
}

bool is_demux(const demux_info *d)
{
    return d >= demux_infos && d < demux_infos + DEMUX_MAX;
}

// The loop's view of a client (its own predicates are not exported; these
// follow the fields they read).
bool replies_pending(const client_info *c)
{
    return c->tx.out_sent < c->tx.out_len || c->tx.body_sent < c->tx.body_len || c->tx.file_fd > 0 || c->tx.closing ||
           c->tx.failed;
}

bool output_pending(const client_info *c)
{
    const bool record_open = c->rd.off > 0 || c->rd.rest_sent < c->rd.rest_len || c->rd.fill > 0;
    const bool record_due = c->link.chain && c->rd.pos < c->link.chain->ring.head;
    return record_open || replies_pending(c) || record_due;
}

// A demux a client may refer to: one that no tune can take as free.
bool demux_held(const demux_info *d)
{
    return d->fd > 0 || d->em2_sock > 0 || d->clients || tune_busy(d);
}

// The bytes the record at a client's position takes on its wire: the `$`
// head (bare clients skip it, ring_off counts from the same place), or for a
// standard client over TCP a `$` head and RTP header per seven packets.
int record_wire_len(const client_info *c, const ring_info *r)
{
    const int data = ring_data_len(r, c->rd.pos);
    if (c->rtp.mode == RTP_TCP)
        return data + (data + RTP_PAYLOAD - 1) / RTP_PAYLOAD * RTP_FRAME_HEAD;
    return RING_HEAD + data;
}

// The interest of an open slot whose connection the loop watches: read only
// while its input is open (replies sent, no tune running for its request),
// written only while something is due that the socket did not take.
bool slot_interest(const Check *k, int i)
{
    const client_info *c = &client_infos[i];
    const watch_entry *w = watch_of(c->sock);
    if (!w || w->kind != WATCH_CLIENT)
        return true;  // made up by a test, not accepted
    const bool tune_runs = c->tn.wait && tune_of(c->tn.wait)->step != TUNE_STEP_DONE;
    const bool read = !replies_pending(c) && !tune_runs;
    if (FD_ISSET(c->sock, &master) != read)
        return broken(k, "slot %d is %swatched for reading, with replies %s and a tune %s", i, read ? "not " : "",
                      replies_pending(c) ? "due" : "sent", tune_runs ? "running" : "not running");
    if (FD_ISSET(c->sock, &master_write) != c->tx.waiting)
        return broken(k, "slot %d is %swatched for writing, waiting %d", i, c->tx.waiting ? "not " : "",
                      c->tx.waiting);
    return true;
}

bool closed_slot(const Check *k, int i)
{
    const client_info *c = &client_infos[i];
    if (c->pair || c->link.next || c->ses.demux || c->link.chain)
        return broken(k, "closed slot %d still linked (pair %p next %p demux %p chain %p)", i, (void *)c->pair,
                      (void *)c->link.next, (void *)c->ses.demux, (void *)c->link.chain);
    if (c->tx.file_fd > 0 || c->tx.body_slot > 0)
        return broken(k, "closed slot %d holds file %d, status buffer %d", i, c->tx.file_fd, c->tx.body_slot);
    if (c->tn.wait)
        return broken(k, "closed slot %d waits for the tune of demux %d", i, demux_of(c->tn.wait));
    if (c->own.pid_count != 0)
        return broken(k, "closed slot %d holds %d PIDs", i, c->own.pid_count);
    if (c->link.plays)
        return broken(k, "closed slot %d plays", i);
    return true;
}

// Descriptors and links of an open slot: its own connection, a file, its
// partner, its demux slots and its tune.
bool slot_links(const Check *k, int i)
{
    const client_info *c = &client_infos[i];
    if (!k->fds->client(c->sock))
        return broken(k, "slot %d holds descriptor %d, which is no open connection", i, c->sock);
    if (seen_before(sock_seen, c->sock, i, false))
        return broken(k, "two slots hold the same descriptor %d (one is slot %d)", c->sock, i);
    if (c->tx.file_fd > 0 && seen_before(file_seen, c->tx.file_fd, i, true))
        return broken(k, "two slots send the same file %d (one is slot %d)", c->tx.file_fd, i);
    if (c->tx.file_fd > 0 && !k->fds->file(c->tx.file_fd))
        return broken(k, "slot %d sends file %d, which is not open", i, c->tx.file_fd);
    if (const client_info *p = c->pair) {
        if (!is_slot(p) || p == c)
            return broken(k, "slot %d paired with %p", i, (const void *)p);
        if (p->sock <= 0 || p->pair != c)
            return broken(k, "slot %d paired with slot %d, which is %s", i, slot_of(p),
                          p->sock <= 0 ? "closed" : "paired elsewhere");
    }
    if (c->link.plays && !c->ses.demux)
        return broken(k, "slot %d plays but is tuned to no slot", i);
    for (const demux_info *d : {(const demux_info *)c->ses.demux, (const demux_info *)c->link.chain}) {
        if (!d)
            continue;
        if (!is_demux(d))
            return broken(k, "slot %d refers to demux %p", i, (const void *)d);
        if (!demux_held(d))
            return broken(k, "slot %d refers to demux %d, which is closed (a tune may take it)", i, demux_of(d));
    }
    if (const demux_info *d = c->tn.wait) {
        if (!is_demux(d))
            return broken(k, "slot %d waits for the tune of demux %p", i, (const void *)d);
        if (!tune_busy(d))
            return broken(k, "slot %d waits for the tune of demux %d, which is not tuning", i, demux_of(d));
    }
    return true;
}

// Positions in the output, input, packet rest, status body and ring.
bool slot_positions(const Check *k, int i)
{
    const client_info *c = &client_infos[i];
    if (c->tx.out_sent < 0 || c->tx.out_sent > c->tx.out_len || c->tx.out_len > CLIENT_OUT_SIZE || c->rd.rest_sent < 0 ||
        c->rd.rest_sent > c->rd.rest_len || c->rd.rest_len > TS_REST_SIZE || c->rd.fill < 0 || c->rx.in_len < 0 ||
        c->rx.in_len > MSG_MAX || c->tx.body_sent < 0 || c->tx.body_sent > c->tx.body_len)
        return broken(k, "slot %d: out %d/%d rest %d/%d fill %d in %d body %d/%d", i, c->tx.out_sent, c->tx.out_len,
                      c->rd.rest_sent, c->rd.rest_len, c->rd.fill, c->rx.in_len, c->tx.body_sent, c->tx.body_len);
    if (const demux_info *d = c->link.chain) {
        const ring_info *r = &d->ring;
        if (c->rd.pos > r->head || (r->mem && c->rd.pos < r->tail))
            return broken(k, "slot %d at ring position %llu, the ring holds %llu..%llu", i,
                          (unsigned long long)c->rd.pos, (unsigned long long)r->tail,
                          (unsigned long long)r->head);
        if (c->rd.off > 0 && (c->rd.pos >= r->head || c->rd.off >= record_wire_len(c, r)))
            return broken(k, "slot %d half-way (%d bytes) through a record it cannot be in", i, c->rd.off);
    } else if (c->rd.off > 0) {
        return broken(k, "slot %d half-way through a record of no demux", i);
    }
    if (output_pending(c) && !c->tx.waiting)
        return broken(k, "slot %d has output due but is not watched for writing", i);
    return true;
}

// The own PIDs of open slot i: within the table's bounds, each once, each
// in the filter of its demux's open device, and with those of the other
// connections from its address on that demux within their share.
bool slot_pids(const Check *k, int i)
{
    const client_info *c = &client_infos[i];
    if (c->own.pid_count < 0 || c->own.pid_count > CLIENT_PIDS)
        return broken(k, "slot %d holds %d PIDs of its own", i, c->own.pid_count);
    if (c->own.pid_count == 0)
        return true;
    const demux_info *d = c->ses.demux;
    if (!d || d->fd <= 0)
        return broken(k, "slot %d holds %d PIDs of its own without an open device", i, c->own.pid_count);
    int share = 0;
    for (int j = 0; j < client_info_count; j++) {
        const client_info *o = &client_infos[j];
        if (o->sock > 0 && o->ses.demux == d && peer_same_key(&o->peer, &c->peer))
            share += o->own.pid_count;
    }
    if (share > CLIENT_PIDS)
        return broken(k, "the connections from slot %d's address hold %d PIDs of demux %d", i, share, demux_of(d));
    for (int p = 0; p < c->own.pid_count; p++) {
        if (c->own.pids[p] <= 0 || find_pid(d, c->own.pids[p]) < 0)
            return broken(k, "slot %d holds PID %d, which demux %d's filter lacks", i, c->own.pids[p], demux_of(d));
        for (int q = 0; q < p; q++)
            if (c->own.pids[q] == c->own.pids[p])
                return broken(k, "slot %d holds PID %d twice", i, c->own.pids[p]);
    }
    return true;
}

// True when pid is in d's filter for a reason: the receiver named it or an
// open client tuned to d holds it.
bool pid_held(const demux_info *d, int16_t pid)
{
    if (demux_pid_named(d, pid))
        return true;
    for (int j = 0; j < client_info_count; j++) {
        const client_info *o = &client_infos[j];
        if (o->sock > 0 && o->ses.demux == d)
            for (int p = 0; p < o->own.pid_count; p++)
                if (o->own.pids[p] == pid)
                    return true;
    }
    return false;
}

bool slots(const Check *k, table_counts *n)
{
    stamp++;
    for (int i = client_info_count; i < CLIENT_MAX; i++)
        if (client_infos[i].sock != 0)
            return broken(k, "slot %d in use above client_info_count %d", i, client_info_count);
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock <= 0) {
            if (!closed_slot(k, i))
                return false;
            continue;
        }
        if (!slot_links(k, i) || !slot_positions(k, i) || !slot_pids(k, i) || !slot_interest(k, i))
            return false;
        n->open_slots++;
        n->files += c->tx.file_fd > 0;
    }
    return true;
}

// The chain of demux slot i ends, holds only open clients that name it, and
// none that is on another chain (on_chain marks those seen).
bool chain(const Check *k, int i, bool *on_chain)
{
    const demux_info *d = &demux_infos[i];
    int steps = 0;
    for (const client_info *c = d->clients; c; c = c->link.next) {
        if (++steps > CLIENT_MAX)
            return broken(k, "chain of demux %d does not end", i);
        if (!is_slot(c))
            return broken(k, "chain of demux %d holds %p", i, (const void *)c);
        const int idx = slot_of(c);
        if (c->sock <= 0)
            return broken(k, "chain of demux %d holds closed slot %d", i, idx);
        if (c->link.chain != d)
            return broken(k, "slot %d is on the chain of demux %d but names %p", idx, i, (const void *)c->link.chain);
        if (on_chain[idx])
            return broken(k, "slot %d is on two chains (or twice on one)", idx);
        on_chain[idx] = true;
    }
    return true;
}

// Whether some other slot before demux slot i holds descriptor fd as a
// device, an em2 socket or a tune exchange.
const char *held_before(int i, int fd)
{
    for (int j = 0; j < i; j++) {
        const demux_info *o = &demux_infos[j];
        if (o->fd == fd)
            return "device";
        if (o->em2_sock == fd)
            return "em2 socket";
        if (tune_exchange_fd(o) == fd)
            return "tune exchange";
    }
    return nullptr;
}

// The open clients tuned to demux slot d that play on it.
int players_of(const demux_info *d)
{
    int plays = 0;
    for (int j = 0; j < client_info_count; j++) {
        const client_info *c = &client_infos[j];
        plays += c->sock > 0 && c->ses.demux == d && c->link.plays;
    }
    return plays;
}

// The users demux slot i counts are those the client table holds: the open
// clients tuned to it and, of them, the standard sessions that do not play
// and the clients that play.
bool users(const Check *k, int i)
{
    const demux_info *d = &demux_infos[i];
    int tuned = 0, paused = 0;
    for (int j = 0; j < client_info_count; j++) {
        const client_info *c = &client_infos[j];
        if (c->sock <= 0 || c->ses.demux != d)
            continue;
        tuned++;
        paused += (c->flags & CLI_RTP) && c->rtp.mode && !c->link.chain;
    }
    if (tuned != d->tuned_count || paused != d->paused_count)
        return broken(k, "demux %d counts %d clients tuned to it and %d paused sessions; the table holds %d and %d",
                      i, d->tuned_count, d->paused_count, tuned, paused);
    if (players_of(d) != d->playing_count)
        return broken(k, "demux %d counts %d clients that play on it; the table holds %d", i, d->playing_count,
                      players_of(d));
    return true;
}

// The descriptors of demux slot i, and its tune: an exchange runs exactly
// while a request or zap is asked, for the client that waits for it.
bool demux_descriptors(const Check *k, int i, table_counts *n)
{
    const demux_info *d = &demux_infos[i];
    if (d->pid_count < 0 || d->pid_count > DEMUX_PIDS)
        return broken(k, "demux %d pid_count %d", i, d->pid_count);
    if (demux_close_marked(d))  // the step's end releases every marked slot
        return broken(k, "demux %d is still marked to close when the step has ended", i);
    const tune_info *t = tune_of(d);
    const int x = t->x.sock;
    if (d->tune_waiters != t->waiters)
        return broken(k, "demux %d keeps %d waiters of its tune; the tune has %d", i, d->tune_waiters, t->waiters);
    if (d->fd > 0) {
        for (int p = 0; p < d->pid_count; p++)
            if (d->pids[p] != -1 && !pid_held(d, d->pids[p]))
                return broken(k, "demux %d's filter keeps PID %d, which nobody holds", i, d->pids[p]);
        n->devices++;
        if (!k->fds->device(d->fd))
            return broken(k, "demux %d holds device %d, which is not open", i, d->fd);
        if (const char *what = held_before(i, d->fd))
            return broken(k, "demux %d holds device %d, another slot's %s", i, d->fd, what);
        // Read while someone plays on it or a stream was started on it, unless
        // it rests for PAUSEd sessions (a marked slot was refused above).
        const bool read = (players_of(d) > 0 || d->read_started) && !d->read_rests;
        const watch_entry *w = watch_of(d->fd);
        if (w && w->kind == WATCH_DEVICE && FD_ISSET(d->fd, &master) != read)
            return broken(k, "demux %d's device %d is %swatched for reading with %d clients playing, a stream %s, %s",
                          i, d->fd, FD_ISSET(d->fd, &master) ? "" : "not ", players_of(d),
                          d->read_started ? "started" : "not started", d->read_rests ? "resting" : "not resting");
    }
    if (d->em2_sock > 0) {
        n->em2_sockets++;
        if (!k->fds->receiver(d->em2_sock))
            return broken(k, "demux %d holds em2 socket %d, which is not open", i, d->em2_sock);
        if (const char *what = held_before(i, d->em2_sock))
            return broken(k, "demux %d holds em2 socket %d, another slot's %s", i, d->em2_sock, what);
    }
    if (x > 0) {
        n->exchanges++;
        if (!k->fds->receiver(x))
            return broken(k, "demux %d holds tune exchange %d, which is not open", i, x);
        if (x == d->em2_sock || x == d->fd || held_before(i, x))
            return broken(k, "demux %d holds tune exchange %d, which is held otherwise too", i, x);
        const bool send = tune_wants_write(d);
        if (!FD_ISSET(x, send ? &master_write : &master) || FD_ISSET(x, send ? &master : &master_write))
            return broken(k, "demux %d's tune exchange %d is not watched for %s alone", i, x, send ? "room" : "its answer");
    }
    const bool asking = t->step == TUNE_STEP_ZAP || t->step == TUNE_STEP_STREAM;
    if (asking != (x > 0))
        return broken(k, "demux %d in tune step %d with exchange socket %d", i, t->step, x);
    if (t->busy) {
        const client_info *o = t->owner;
        if (t->step == TUNE_STEP_NONE)
            return broken(k, "demux %d tuning without a tune step", i);
        if (!o || !is_slot(o) || o->sock <= 0 || o->tn.wait != d)
            return broken(k, "demux %d tunes for %p, which does not wait for it", i, (const void *)o);
        int waiters = 0;
        for (int j = 0; j < client_info_count; j++)
            waiters += client_infos[j].sock > 0 && client_infos[j].tn.wait == d;
        if (waiters != t->waiters)
            return broken(k, "demux %d counts %d waiters, %d clients wait for it", i, t->waiters, waiters);
    } else if (t->step != TUNE_STEP_NONE) {
        return broken(k, "demux %d in tune step %d but not tuning", i, t->step);
    }
    return users(k, i);
}

bool demuxes(const Check *k, table_counts *n)
{
    bool on_chain[CLIENT_MAX] = {};
    for (int i = 0; i < DEMUX_MAX; i++) {
        const demux_info *d = &demux_infos[i];
        if (i >= demux_count) {
            if (d->fd != 0 || d->clients || d->em2_sock != 0 || tune_exchange_fd(d) > 0 || tune_busy(d))
                return broken(k, "demux slot %d in use above demux_count %d", i, demux_count);
            continue;
        }
        if (!chain(k, i, on_chain) || !demux_descriptors(k, i, n))
            return false;
    }
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].link.chain && !on_chain[i])
            return broken(k, "slot %d names demux %d's chain but is not on it", i,
                          demux_of(client_infos[i].link.chain));
    return true;
}

// True when the owner that fd's entry names holds fd as that kind.
bool entry_holds(const watch_entry *w, int fd)
{
    const bool client = w->owner >= 0 && w->owner < CLIENT_MAX;
    const demux_info *d = w->owner >= 0 && w->owner < DEMUX_MAX ? &demux_infos[w->owner] : nullptr;
    switch (w->kind) {
    case WATCH_CLIENT:
        return client && client_infos[w->owner].sock == fd;
    case WATCH_DEVICE:
        return d && d->fd == fd;
    case WATCH_EM2:
        return d && d->em2_sock == fd;
    case WATCH_TUNE:
        return d && tune_exchange_fd(d) == fd;
    case WATCH_RTP:
        return fd == rtp_udp_sock || fd == rtp_udp_sock6;
    case WATCH_RTCP:
        return fd == rtcp_udp_sock || fd == rtcp_udp_sock6;
    default:
        return true;  // the listeners and the discovery socket are the process's
    }
}

// Every watched descriptor (for reading or writing) is open, within the scan
// bounds and entered as what its owner holds it for.
bool watched(const Check *k)
{
    for (int at = 0; at < FD_SETSIZE; at += 64) {  // empty stretches of the sets a word at a time
        uint64_t rd, wr;
        memcpy(&rd, (const char *)&master + at / 8, sizeof rd);
        memcpy(&wr, (const char *)&master_write + at / 8, sizeof wr);
        for (int fd = at; (rd | wr) && fd < at + 64; fd++) {
            if (!FD_ISSET(fd, &master) && !FD_ISSET(fd, &master_write))
                continue;
            if (!k->fds->open(fd))
                return broken(k, "the watched set holds descriptor %d, which is not open", fd);
            if (fd > fdmax || fd < fdmin)
                return broken(k, "watched descriptor %d outside fdmin %d .. fdmax %d", fd, fdmin, fdmax);
            const watch_entry *w = watch_of(fd);
            if (!w)
                return broken(k, "watched descriptor %d has no entry", fd);
            if (!entry_holds(w, fd))
                return broken(k, "descriptor %d is entered as kind %d of slot %d, which does not hold it", fd,
                              w->kind, w->owner);
        }
    }
    return true;
}

}  // namespace

bool table_check(const table_fd_facts *fds, table_counts *counts, char *msg, size_t size)
{
    const Check k{fds, msg, size};
    table_counts n = {};
    if (size > 0)
        msg[0] = '\0';
    bool ok = true;
    if (client_info_count < 0 || client_info_count > CLIENT_MAX)
        ok = broken(&k, "client_info_count %d", client_info_count);
    else if (demux_count < 0 || demux_count > DEMUX_MAX)
        ok = broken(&k, "demux_count %d", demux_count);
    else
        ok = slots(&k, &n) && demuxes(&k, &n) && watched(&k);
    if (counts)
        *counts = n;
    return ok;
}
