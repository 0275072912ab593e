// The fan-out: a device's block into its ring, then to every client on its chain.
#include "demux/fanout.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "client/client.h"
#include "client/close.h"
#include "client/input.h"
#include "client/output.h"
#include "core/loop.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/watch.h"
#include "demux/ccscan.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/join.h"
#include "demux/ring.h"
#include "demux/sdt.h"
#include "ts/tschangepat.h"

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
    for (const client_info *c = demux->clients; c && !behind; c = c->link.next)
        behind = c->rd.pos != ring->head;
    if (!behind && !demux_join_ready(demux)) {  // a random access point held stays for joiners
        const uint64_t front = ring_rewind(ring);
        for (client_info *c = demux->clients; c; c = c->link.next)
            reader_rewind(c, front);
        return;
    }
    const uint64_t tail = ring_reserve(ring);
    for (client_info *c = demux->clients; c; c = c->link.next)
        if (c->rd.pos < tail)
            skip_to_head(c);
}

// Sends the newest block to every live client on the chain that has room for
// it; the others keep their place. A client whose connection failed is
// closed alone. The count of live clients.
static int fan_out(demux_info *demux)
{
    client_info *failed[CLIENT_MAX];
    int served = 0, nfailed = 0;
    for (client_info *c = demux->clients; c; c = c->link.next) {
        if (c->sock <= 0 || c->close_mark)
            continue;
        if (client_flush(c) == 0) {
            client_read_interest(c);  // a viewer's admission is noted by its own events and the timers
            served++;
        } else if (nfailed < CLIENT_MAX) {
            failed[nfailed++] = c;
        }
    }
    for (int i = 0; i < nfailed; i++)
        client_close_mark(failed[i], 0);
    client_reap();  // before the slot's own fate is decided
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
    for (const client_info *c = demux->clients; c; c = c->link.next)
        if (c->pat.cc > 0)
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
    ccscan((int)(demux - demux_infos), data, n, cut);  // the input as it came, its PAT too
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

void demux_input_restart(demux_info *demux)
{
    demux->hold_until_ms = 0;
    demux->ts_cut = 0;  // the next device's reads start on a packet
    demux->marks_due = 0;
    join_reset(&demux->join);  // the ring's points were the closed device's
}

void demux_figures_restart(demux_info *demux, int64_t now)
{
    demux->tuned_ms = now;
    demux->hold_until_ms = 0;
    demux->bytes_read = 0;
    demux->rate_mark = 0;
    demux->read_failures = 0;
    demux->overflows = 0;
}

void demux_rate_update(demux_info *demux, int64_t ms)
{
    demux->rate_bps = rate_of(demux->bytes_read, &demux->rate_mark, ms);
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
    if (n >= DEMUX_READ_MAX)
        loop_read_full();
    ring_enter(demux, rec + RING_HEAD, n);
    hold_device(demux, n);
    if (fan_out(demux) == 0) {
        if (held_by_paused_session(demux)) {
            watch_read(demux->fd, false);  // until PLAY watches it again
            return n;
        }
        printf("no client at all\n");
        return -3;
    }
    return n;
}
