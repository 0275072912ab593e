// The fan-out: a device's block into its ring, then to every client on its chain.
#include "demux/fanout.h"

#include <cstdio>
#include <unistd.h>

#include "client/client.h"
#include "client/close.h"
#include "client/input.h"
#include "client/output.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/input_state.h"
#include "demux/ring.h"

static bool read_full = false;  // a device gave a full block since the loop last asked

bool demux_read_full_take()
{
    const bool full = read_full;
    read_full = false;
    return full;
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
        const bool replies = replies_pending(c);
        if (client_flush(c) == 0) {
            // Read interest follows the replies (the client's own events set it
            // otherwise); a viewer's admission is noted by its events and the timers.
            if (replies || replies_pending(c))
                client_read_interest(c);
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

int OnDemuxRead(demux_info *demux)
{
    if (ring_open(&demux->ring, (int)(demux - demux_infos)) < 0)
        return -1;
    ring_make_room(demux);
    uint8_t *rec = ring_record(&demux->ring, demux->ring.head);
    const int n = (int)read(demux->fd, rec + RING_HEAD, DEMUX_READ_MAX);
    if (n <= 0)
        return demux_read_failed(demux, n);
    if (n >= DEMUX_READ_MAX)
        read_full = true;
    demux_input_enter(demux, rec + RING_HEAD, n);
    if (fan_out(demux) == 0) {
        if (held_by_paused_session(demux)) {
            demux_device_rest(demux);  // until PLAY starts its stream again
            return n;
        }
        printf("no client at all\n");
        return -3;
    }
    return n;
}
