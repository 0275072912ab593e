// Who may hold a client slot; see admission.h.
#include "net/admission.h"

#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "client/client.h"
#include "client/table.h"
#include "core/settings.h"
#include "net/peer.h"

// True when client itself holds something (its partner left aside).
static bool holds(const client_info *c)
{
    if (c->tn.wait)
        return true;
    // a dialect tune before SETUP or PLAY is held only as long as an idle slot
    if ((c->flags & (CLI_RTSP | CLI_RTP | CLI_HTTP)) == CLI_RTSP && !c->dia.setup)
        return false;
    if (c->link.chain)
        return true;
    if (c->tx.file_fd > 0 || c->tx.body_sent < c->tx.body_len)
        return true;
    if (c->flags & CLI_RTP)  // a tune before SETUP is held only as long as an idle slot
        return c->rtp.mode != 0;
    if (c->flags & CLI_CTRL)  // its tune is held by the stream connection that receives it
        return false;
    return c->ses.demux != nullptr;
}

bool client_busy(const client_info *client)
{
    if (client->sock <= 0)
        return false;
    return holds(client) || (client->pair && client->pair->sock > 0 && holds(client->pair));
}

void admission_note(client_info *client, int64_t now_ms)
{
    if (client_busy(client))
        client->adm.busy_ms = now_ms;
}

int admission_count(const net_peer *addr)
{
    int n = 0;
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock > 0 && peer_same_key(&client_infos[i].peer, addr))
            n++;
    return n;
}

// When client last held something or sent a whole request, or was accepted.
static int64_t last_active(const client_info *c)
{
    int64_t t = c->since_ms;
    if (c->rx.heard_ms > t)
        t = c->rx.heard_ms;
    if (c->adm.busy_ms > t)
        t = c->adm.busy_ms;
    return t;
}

// True when idle connection a is to go before b of the same address.
static bool silent_longer(const client_info *a, const client_info *b)
{
    const int64_t ta = last_active(a), tb = last_active(b);
    return ta < tb || (ta == tb && a->seq < b->seq);
}

client_info *admission_victim(const net_peer *addr, bool from_addr)
{
    client_info *victim = nullptr;
    int victim_slots = 0;
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->sock <= 0 || client_busy(c) || (from_addr && !peer_same_key(&c->peer, addr)))
            continue;
        const int slots = from_addr ? 0 : admission_count(&c->peer);
        if (!victim || slots > victim_slots || (slots == victim_slots && silent_longer(c, victim))) {
            victim = c;
            victim_slots = slots;
        }
    }
    return victim;
}

int64_t admission_deadline(const client_info *client)
{
    if (cfg.admit_first_ms <= 0 || client->sock <= 0 || client_busy(client))
        return INT64_MAX;
    return last_active(client) + cfg.admit_first_ms;
}

int64_t admission_note_deadline(client_info *client, int64_t now_ms)
{
    if (client_busy(client)) {
        client->adm.busy_ms = now_ms;
        return INT64_MAX;
    }
    if (cfg.admit_first_ms <= 0 || client->sock <= 0)
        return INT64_MAX;
    return last_active(client) + cfg.admit_first_ms;
}

bool admission_expired(const client_info *client, int64_t now_ms)
{
    return now_ms >= admission_deadline(client);
}

int admission_keepalive(int fd)
{
    if (cfg.keepalive_sec <= 0)
        return 0;
    const int on = 1, idle = cfg.keepalive_sec, probes = KEEPALIVE_PROBES;
    const int interval = cfg.keepalive_sec / 3 > 0 ? cfg.keepalive_sec / 3 : 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) < 0)
        return -1;
    return 0;
}
