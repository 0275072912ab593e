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
        const int64_t full = (int64_t)DEMUX_READ_MAX * 8000 / demux->rate_bps;
        wait = full < wait ? full : wait;
    }
    demux->hold_until_ms = now_ms + wait;
}

// One packet of the block, judged for continuity and read for the names. Its PID.
static int packet_note(demux_info *demux, int slot, const uint8_t *p)
{
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    ccscan_packet(slot, p);  // the input as it came, its PAT too
    if (pid == SDT_PID)
        sdt_packet(slot, p, demux->ref);
    return pid;
}

// One walk over the n bytes just read at data, each packet's head read once:
// every whole packet's continuity, the service names' packets, PID 0 taken
// out once the service's PMT PID is known (the rest moved up over it), the
// PMT and the random access points of what stays. The bytes that stay;
// *taken the packets taken out. demux->ts_cut becomes where the next read's
// packets begin.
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
    const int take = demux->pmt > 0 ? 0 : TS_PID_NONE;
    const bool join = cfg.join_at_rap && demux->pmt > 0;
    int at = cut, kept = cut;
    for (; at + TS_PACKET_SIZE <= n && data[at] == TS_SYNC; at += TS_PACKET_SIZE) {
        const int pid = packet_note(demux, slot, data + at);
        if (pid == take) {
            (*taken)++;
            continue;
        }
        if (kept != at)
            memmove(data + kept, data + at, TS_PACKET_SIZE);
        if (join && join_wants(&demux->join, data + kept, pid, demux->pmt))
            join_packet(&demux->join, data + kept, pid, kept, demux->pmt, demux->sid, demux->ring.head, now_ms);
        kept += TS_PACKET_SIZE;
    }
    if (whole)
        ccscan_tail(slot, data, n, at);
    const int rest = n - at;  // a lost sync byte's block, or a packet the next block ends
    if (kept != at)
        memmove(data + kept, data + at, (size_t)rest);
    demux->ts_cut = rest > 0 && rest < TS_PACKET_SIZE && data[kept] == TS_SYNC ? TS_PACKET_SIZE - rest : 0;
    return kept + rest;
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
