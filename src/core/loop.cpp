// The steps of one pass of the loop (set-up, the ready descriptors, the
// timers), the rates, and the figures of the run.
#include "core/loop.h"

#include <cstdio>

#include "client/accept.h"
#include "client/client.h"
#include "client/close.h"
#include "client/input.h"
#include "client/output.h"
#include "client/table.h"
#include "core/discovery.h"
#include "core/listeners.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/device_fd.h"
#include "demux/dvb_demux_8k.h"
#include "demux/fanout.h"
#include "log/logbudget.h"
#include "net/admission.h"
#include "proto/rtp.h"
#include "proto/rtsp_std.h"
#include "tune/tune.h"


// While a device gives full blocks pass after pass (it holds more than one
// read takes), the descriptors that are rarely ready (the listeners, the
// discovery socket, the em2 sockets) are watched once a millisecond instead
// of in every pass: select() pays for every descriptor it looks at, and in
// such a pass that is most of its work. A live stream's short reads leave
// every pass as it is. The fan-out notes each full block (demux_read_full_take).
static int64_t rare_watched_ms = 0;    // when those were last in the read set
constexpr int RARE_WATCH_MS = 1;

// The client that owns fd by its entry; null when fd is no client's.
static client_info *client_of(const watch_entry *w)
{
    if (w->kind != WATCH_CLIENT || w->owner < 0 || w->owner >= client_info_count)
        return nullptr;
    return &client_infos[w->owner];
}

int OnStepEnd()
{
    const int clients = client_reap();
    return clients + demux_reap();
}

// Handles one readable descriptor by the kind of its entry.
static void handle_readable(int fd, const watch_entry *w, char *buf)
{
    switch (w->kind) {
    case WATCH_DISCOVERY:
        on_discovery(fd, buf);
        return;
    case WATCH_RTP:
    case WATCH_RTCP:
        rtp_socket_read(fd, now_ms);
        return;
    case WATCH_LISTENER:
        OnAccept(fd);
        return;
    case WATCH_CLIENT:
        if (client_info *c = client_of(w))
            OnClientRead(c, buf);
        return;
    default:
        OnDemuxFd(fd, buf);
        return;
    }
}

// Whom the lines of an event of the descriptor with entry w are charged to:
// a client's address, the receiver for its connections, else the server (the
// listeners and the discovery socket charge the peer once they know it).
static const net_peer *log_peer_of(const watch_entry *w)
{
    if (w->kind == WATCH_EM2 || w->kind == WATCH_TUNE)
        return &LOG_RECEIVER;
    if (const client_info *c = client_of(w))
        return &c->peer;
    return &LOG_SERVER;
}

void OnPassFd(int fd, char *buf)
{
    if (!FD_ISSET(fd, &pass_write) && !FD_ISSET(fd, &pass_read))
        return;
    const watch_entry *w = watch_of(fd);
    if (!w) {  // the sets hold only entered descriptors: nothing to hand it to
        watch_pass_take(fd, true);
        watch_pass_take(fd, false);
        return;
    }
    log_peer(log_peer_of(w), now_ms);
    if (watch_pass_take(fd, true)) {
        if (client_info *c = client_of(w))
            OnClientWritable(c, buf);
        else
            OnDemuxFd(fd, buf);
    }
    if (watch_pass_take(fd, false)) {  // still set: fd is still what it was
        handle_readable(fd, w, buf);
    }
    OnStepEnd();
    log_peer(&LOG_SERVER, now_ms);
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
    if (cfg.client_send_limit_ms <= 0 || !c->tx.waiting || c->sock <= 0)
        return INT64_MAX;
    return c->tx.progress_ms + cfg.client_send_limit_ms;
}

// When the rates were last computed, and the earliest time OnTimers has
// something to do (the pass's nearest deadline): passes before it skip it.
static int64_t rates_last_ms = 0;
int64_t timers_due_ms = 0;

// Leaves the rarely ready descriptors out of this pass's read set when a
// device gave a full block in the last pass and they were watched less than
// RARE_WATCH_MS ago. When they are due again; INT64_MAX when they are in.
static int64_t pass_skip_rare()
{
    const bool busy = demux_read_full_take();  // in the pass that just ended
    if (!busy || now_ms >= rare_watched_ms + RARE_WATCH_MS) {
        rare_watched_ms = now_ms;
        return INT64_MAX;
    }
    watch_pass_skip(control_sock);
    watch_pass_skip(stream_sock);
    watch_pass_skip(control_sock4);
    watch_pass_skip(stream_sock4);
    watch_pass_skip(discovery_sock);
    watch_pass_skip(rtp_udp_sock);
    watch_pass_skip(rtcp_udp_sock);
    watch_pass_skip(rtp_udp_sock6);
    watch_pass_skip(rtcp_udp_sock6);
    for (int i = 0; i < demux_count; i++)
        watch_pass_skip(demux_infos[i].em2_sock);
    return rare_watched_ms + RARE_WATCH_MS;
}

timeval OnPassSetup()
{
    watch_pass_start();
    const int64_t rare_due = pass_skip_rare();
    int64_t next = earliest(earliest(now_ms + LOOP_PASS_MS, rates_last_ms + RATE_PERIOD_MS), clients_due_ms);
    if (now_ms < accept_pause_until) {
        watch_pass_skip(control_sock);
        watch_pass_skip(stream_sock);
        watch_pass_skip(control_sock4);
        watch_pass_skip(stream_sock4);
        next = earliest(next, accept_pause_until);
    }
    for (int i = 0; i < demux_count; i++) {
        const demux_info *d = &demux_infos[i];
        if (d->fd > 0 && now_ms < d->hold_until_ms) {
            watch_pass_skip(d->fd);
            next = earliest(next, d->hold_until_ms);
        }
        next = earliest(next, tune_deadline(d));
    }
    timers_due_ms = next;
    next = earliest(next, rare_due);
    // At most LOOP_PASS_MS: the division is a 32-bit one (a 64-bit one is a library call on MIPS32).
    const int wait = (int)(next <= now_ms ? 0 : next - now_ms < LOOP_PASS_MS ? next - now_ms : LOOP_PASS_MS);
    return timeval{(time_t)(wait / 1000), (suseconds_t)(wait % 1000 * 1000)};
}

// Bits per second of a byte count that grew from *mark to total in ms.

// Once a second or so: the input rate of every demux and the output rate of
// every client, for the status page and the device hold.
static void update_rates()
{
    const int64_t ms = now_ms - rates_last_ms;
    if (rates_last_ms != 0 && ms < RATE_PERIOD_MS)
        return;
    for (int i = 0; i < demux_count; i++)
        demux_rate_update(&demux_infos[i], ms);
    for (int i = 0; i < client_info_count; i++)
        client_infos[i].fig.rate_bps = rate_of(client_infos[i].tx.sent_bytes, &client_infos[i].fig.rate_mark, ms);
    rates_last_ms = now_ms;
}

// The earliest deadline of the open clients: a send time limit or an idle limit.
static int64_t clients_next_due()
{
    int64_t due = INT64_MAX;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0)
            due = earliest(due, earliest(send_deadline(c), admission_deadline(c)));
    }
    return due;
}

// One open client's limits at now: a client past one is marked to close
// (true); else its nearest deadline goes into *due.
static bool client_timers(client_info *c, int64_t *due)
{
    const int64_t idle_due = admission_note_deadline(c, now_ms);
    if (now_ms >= send_deadline(c)) {
        stats.closed_stalled++;
        printf("client %d accepted no data for %d ms, closed\n", c->sock, cfg.client_send_limit_ms);
    } else if (rtsp_std_expired(c, now_ms)) {
        printf("client %d: no PLAY or keep-alive in time, closed\n", c->sock);
    } else if (now_ms >= idle_due) {
        stats.closed_idle++;
        if (c->rx.msgs == 0)
            printf("client %d sent no whole request in %d ms, closed\n", c->sock, cfg.admit_first_ms);
        else
            printf("client %d held nothing for %d ms, closed\n", c->sock, cfg.admit_first_ms);
    } else {
        *due = earliest(*due, earliest(send_deadline(c), idle_due));
        return false;
    }
    client_close_mark(c, 1);
    return true;
}

void OnTimers(int64_t now)
{
    pass_start(now);
    update_rates();
    for (int i = 0; i < demux_count; i++)
        tune_timer(&demux_infos[i]);
    rtcp_send_reports(now_ms);
    int64_t due = INT64_MAX;
    bool due_whole = true;  // every open client's deadlines are in due, as clients_next_due finds them
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->sock > 0 && (c->close_mark || client_timers(c, &due)))
            due_whole = false;
    }
    // A close may change what a partner holds: then every deadline is looked at anew.
    const int closed = OnStepEnd();
    pass_due_anew(due_whole && closed == 0 ? due : clients_next_due());
}
