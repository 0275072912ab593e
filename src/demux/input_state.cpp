// A demux slot's input: what its device's reads leave behind (a packet cut
// between two reads, the marks due, the hold after a short read, the failed
// reads) and its figures.
#include "demux/input_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/stats.h"
#include "demux/ccscan.h"
#include "demux/dvb_demux_8k.h"
#include "demux/join.h"
#include "demux/ring.h"
#include "demux/sdt.h"
#include "ts/tschangepat.h"

int demux_read_failed(demux_info *demux, int n)
{
    printf("read failed %d\n", errno);
    perror("in read demux\n");
    demux->read_failures++;
    if (errno == EOVERFLOW)
        demux->overflows++;
    const int before = demux->read_errors++;
    return before < DEMUX_READ_ERRORS_MAX ? 1 : n;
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
        static_assert((int64_t)DEMUX_READ_MAX * 8000 <= UINT32_MAX, "a full block's bits in 32 bits");
        const int64_t full = (uint32_t)DEMUX_READ_MAX * 8000u / demux->rate_bps;
        wait = full < wait ? full : wait;
    }
    demux->hold_until_ms = now_ms + wait;
}

// What one walk over a read carries from packet to packet.
struct block_walk_state {
    demux_info *demux;
    uint8_t *data;
    int slot;
    int take;     // the PID taken out (PID 0 once the PMT PID is known), else TS_PID_NONE
    bool join;    // the PMT and the video's PES starts go to the join
    int kept;     // where the next packet that stays goes
    int taken;    // packets taken out
};

// One packet at at of the walk, its continuity judged already unless judge:
// the service names' packets read, PID 0 taken out, the packet moved down to
// where the kept ones end, and the PMT's and the video's PES starts noted.
static void walk_packet(block_walk_state *w, int at, bool judge)
{
    const uint8_t *p = w->data + at;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (judge)
        ccscan_packet(w->slot, p);  // the input as it came, its PAT too
    if (pid == SDT_PID)
        sdt_packet(w->slot, p, w->demux->ref);
    if (pid == w->take) {
        w->taken++;
        return;
    }
    if (w->kept != at)
        memmove(w->data + w->kept, p, TS_PACKET_SIZE);
    demux_info *d = w->demux;
    if (w->join && join_wants(&d->join, w->data + w->kept, pid, d->pmt))
        join_packet(&d->join, w->data + w->kept, pid, w->kept, d->pmt, d->sid, d->ring.head, now_ms);
    w->kept += TS_PACKET_SIZE;
}

// True when a run of packets on pid without a PES start wants nothing of the
// walk but its place: no names, not taken out, not the PMT the join reads.
static bool run_is_plain(const block_walk_state *w, int pid)
{
    return pid != SDT_PID && pid != w->take && !(w->join && pid == w->demux->pmt);
}

// The packets from at to end, their continuity judged: moved down in one
// piece when they want nothing else, else one by one.
static void walk_run(block_walk_state *w, int at, int end)
{
    const int pid = (w->data[at + 1] & 0x1F) << 8 | w->data[at + 2];
    if (!run_is_plain(w, pid)) {
        for (; at < end; at += TS_PACKET_SIZE)
            walk_packet(w, at, false);
        return;
    }
    if (w->kept != at)
        memmove(w->data + w->kept, w->data + at, (size_t)(end - at));
    w->kept += end - at;
}

// One walk over the n bytes just read at data, each packet's head read once:
// every whole packet's continuity (a run of the common packet judged at a
// glance), the service names' packets, PID 0 taken out once the service's PMT
// PID is known (the rest moved up over it), the PMT and the random access
// points of what stays. The bytes that stay; *taken the packets taken out.
// demux->ts_cut becomes where the next read's packets begin.
static int block_walk(demux_info *demux, uint8_t *data, int n, int *taken)
{
    const int slot = (int)(demux - demux_infos);
    const int cut = demux->ts_cut > 0 ? demux->ts_cut : 0;
    *taken = 0;
    const bool whole = ccscan_head(slot, data, n, cut) == 0;
    if (cut >= n) {
        demux->ts_cut = cut - n;
        return n;
    }
    block_walk_state w = {demux, data, slot, demux->pmt > 0 ? 0 : TS_PID_NONE, cfg.join_at_rap && demux->pmt > 0,
                          cut, 0};
    int at = cut;
    while (at + TS_PACKET_SIZE <= n && data[at] == TS_SYNC) {
        const int end = ccscan_run(slot, data, at, n);
        if (end > at) {
            walk_run(&w, at, end);
            at = end;
        } else {
            walk_packet(&w, at, true);
            at += TS_PACKET_SIZE;
        }
    }
    *taken = w.taken;
    if (whole)
        ccscan_tail(slot, data, n, at);
    const int rest = n - at;  // a lost sync byte's block, or a packet the next block ends
    if (w.kept != at)
        memmove(data + w.kept, data + at, (size_t)rest);
    demux->ts_cut = rest > 0 && rest < TS_PACKET_SIZE && data[w.kept] == TS_SYNC ? TS_PACKET_SIZE - rest : 0;
    return w.kept + rest;
}

// Makes the n bytes just read at data the ring's newest record. Once the
// service's PMT PID is known the server owns PID 0: the block's own PAT
// packets are taken out, and the record is marked so that each client's PAT
// can take their place. A read of PAT packets alone leaves no record; its
// mark goes to the next one.
static void ring_enter(demux_info *demux, uint8_t *data, int n)
{
    int taken = 0;
    const int len = block_walk(demux, data, n, &taken);
    const uint8_t marks = (uint8_t)(demux->marks_due | (taken > 0 ? RING_MARK_PAT : 0));
    if (len <= 0) {
        demux->marks_due = marks;
        return;
    }
    ring_commit(&demux->ring, len, marks);
    demux->marks_due = 0;
}

void demux_input_enter(demux_info *demux, uint8_t *data, int n)
{
    demux->read_errors = 0;
    demux->bytes_read += (uint64_t)n;
    ring_enter(demux, data, n);
    hold_device(demux, n);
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
