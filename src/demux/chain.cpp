// The chain of clients on each demux slot, and when a slot is given up.
#include "demux/chain.h"

#include <cstdio>

#include "client/client.h"
#include "client/output.h"
#include "client/pat.h"
#include "client/table.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "demux/join.h"
#include "demux/ownpids.h"
#include "demux/ring.h"
#include "demux/slot_fds.h"

// The link that points at client on its demux's chain, or null when the
// client is on no chain.
static client_info **chain_link_of(client_info *client)
{
    if (!client->link.chain)
        return nullptr;
    client_info **link = &client->link.chain->clients;
    for (int n = 0; *link && n < CLIENT_MAX; n++, link = &(*link)->link.next)
        if (*link == client)
            return link;
    return nullptr;
}

// Takes client off the chain it is on, keeping the clients behind it attached;
// a record it was half-way through is finished from a copy of its rest.
void chain_unlink(client_info *client)
{
    reader_leave(client);
    client_info **link = chain_link_of(client);
    if (link)
        *link = client->link.next;
    client->link.next = nullptr;
    client->link.chain = nullptr;
    slot_users_note(client);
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
    for (int n = 0; *link && n < CLIENT_MAX; n++, link = &(*link)->link.next) {
        if (*link == client) {
            printf("client already added2 %d\n", client->sock);
            return;
        }
    }
    chain_unlink(client);
    for (link = &demux->clients; *link; link = &(*link)->link.next) {
    }
    *link = client;
    client->link.next = nullptr;
    client->link.chain = demux;
    if (demux_join_ready(demux))  // a running service: from its last picture the ring holds
        reader_start(client, demux->join.rap_pos, true, demux->join.rap_off);
    else
        reader_start(client, demux->ring.head, false, 0);  // from the next block read on
    slot_users_note(client);
}

void slot_users_note(client_info *client)
{
    demux_info *now = client->sock > 0 ? client->ses.demux : nullptr;
    const bool paused = now && (client->flags & CLI_RTP) && client->rtp.mode && !client->link.chain;
    const bool plays = now && client->link.plays;
    demux_info *was = client->link.counted;
    if (was) {
        was->tuned_count--;
        was->paused_count -= client->link.counted_paused ? 1 : 0;
        was->playing_count -= client->link.counted_plays ? 1 : 0;
    }
    client->link.counted = now;
    client->link.counted_paused = paused;
    client->link.counted_plays = plays;
    if (now) {
        now->tuned_count++;
        now->paused_count += paused ? 1 : 0;
        now->playing_count += plays ? 1 : 0;
        now->read_started = now->read_started || (plays && now->fd > 0);
    }
    if (was && was != now)
        demux_device_interest(was);
    if (now)
        demux_device_interest(now);
}

void slot_waiters_note(demux_info *demux, int waiters)
{
    demux->tune_waiters = waiters;
}

void client_tune_to(client_info *client, demux_info *demux)
{
    client->ses.demux = demux;
    client->link.plays = false;  // until its handler starts the new tune's stream
    slot_users_note(client);
}

// True when a standard RTSP session that does not play now (PAUSE) is tuned
// to demux: its device rests until PLAY watches it again.
bool held_by_paused_session(const demux_info *demux)
{
    return demux->paused_count > 0;
}

// True when demux stays although no viewer is left on its chain: a request
// waits for its tune (it is handed the slot next), or a PAUSEd session holds it.
bool demux_kept(const demux_info *demux)
{
    return demux->tune_waiters > 0 || held_by_paused_session(demux);
}

// The slots marked to close, by index, in the order of their first mark.
static int marked_slots[DEMUX_MAX];
static int marked_slot_count = 0;

void demux_close_mark(demux_info *demux)
{
    if (!demux->close_marked && marked_slot_count < DEMUX_MAX)
        marked_slots[marked_slot_count++] = (int)(demux - demux_infos);
    demux->close_marked = true;
    if (demux->fd > 0)
        watch_quiet(demux->fd);
    if (demux->em2_sock > 0)
        watch_quiet(demux->em2_sock);
}

bool demux_close_marked(const demux_info *demux)
{
    return demux->close_marked;
}

void demux_mark_unused()
{
    for (int i = 0; i < demux_count; i++) {
        demux_info *demux = &demux_infos[i];
        if ((demux->fd > 0 || demux->em2_sock > 0) && !demux->close_marked && !demux_in_use(demux))
            demux_close_mark(demux);
    }
}

// Frees a marked demux slot: closes its em2 socket and its device, clears
// the demux and chain links of every client tuned to or receiving it and
// gives its ring's memory back.
static void demux_release(demux_info *demux)
{
    close_em2(demux);
    demux_device_shut(demux);
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->link.chain == demux) {
            cut_record(c);  // still reads the ring
            c->link.chain = nullptr;
            c->link.next = nullptr;
        }
        if (c->ses.demux == demux) {
            own_pids_forget(c, nullptr);
            client_tune_to(c, nullptr);
        }
        slot_users_note(c);
    }
    demux->clients = nullptr;
    ring_drop(&demux->ring);
    demux->close_marked = false;
}

int demux_reap()
{
    const int count = marked_slot_count;
    for (int i = 0; i < count; i++)
        if (demux_infos[marked_slots[i]].close_marked)  // not a table cleared since
            demux_release(&demux_infos[marked_slots[i]]);
    marked_slot_count = 0;
    return count;
}

bool demux_device_wanted(const demux_info *demux)
{
    const bool streams = demux->playing_count > 0 || demux->read_started;
    return demux->fd > 0 && streams && !demux->read_rests && !demux->close_marked;
}

// The slot client plays on starts or resumes its stream: no longer resting.
static void client_plays(client_info *client)
{
    client->link.plays = true;
    if (client->ses.demux)
        client->ses.demux->read_rests = false;
    slot_users_note(client);  // which sets the device's interest
}

void client_stream_start(client_info *client)
{
    if (client->ses.demux)
        client_plays(client);
}

void client_stream_start_logged(client_info *client)
{
    const demux_info *demux = client->ses.demux;
    const int fd = demux ? demux->fd : -1;
    if (fd <= 0)
        return;
    printf("fd %d add to master\n", fd);
    if (fd >= FD_SETSIZE)
        printf("wrong FD %d addToMaster\n", fd);
    client_plays(client);
}

void demux_receiver_note(demux_info *demux)
{
    if (demux->fd <= 0)
        return;
    demux->read_started = true;
    demux->read_rests = false;
    demux_device_interest(demux);
}

void demux_device_rest(demux_info *demux)
{
    demux->read_rests = true;
    demux_device_interest(demux);
}

void demux_device_shut(demux_info *demux)
{
    demux_device_close(demux);
    demux->read_started = false;
    demux->read_rests = false;
    for (int i = 0; i < client_info_count && demux->playing_count > 0; i++) {
        client_info *c = &client_infos[i];
        if (c->link.counted == demux && c->link.plays) {  // they played on the device that is gone
            c->link.plays = false;
            slot_users_note(c);
        }
    }
}

void demux_device_interest(demux_info *demux)
{
    if (demux->fd <= 0 || demux->fd >= FD_SETSIZE)  // the handlers that start a stream log it
        return;
    const watch_entry *w = watch_of(demux->fd);
    if ((!w || w->kind != WATCH_DEVICE) && watch_add(demux->fd, WATCH_DEVICE, (int)(demux - demux_infos)) < 0)
        return;
    watch_read(demux->fd, demux_device_wanted(demux));
}

void client_play(client_info *client, bool on)
{
    if (!on || !client->ses.demux) {
        client->link.plays = false;
        chain_unlink(client);
        return;
    }
    if (client->link.chain != client->ses.demux)
        connect_client_demux(client, client->ses.demux);
    pat_start(client);
    client_stream_start_logged(client);
}
