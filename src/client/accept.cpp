// Accepting a connection into a client slot, making room by admission.
#include "client/accept.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/close.h"
#include "client/output.h"
#include "client/table.h"
#include "core/listeners.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/watch.h"
#include "log/logbudget.h"
#include "net/admission.h"
#include "net/peer.h"
#include "net/sockhlp.h"

// Gives a client socket its options: no Nagle delay, so that replies, the
// stream header and the first PAT bursts go out at once (the fan-out turns
// Nagle back on once they are sent), and keepalive, so that a peer that
// vanished gives its slot back.
static void set_client_options(int fd)
{
    set_nodelay(fd, 1);
    if (admission_keepalive(fd) < 0)
        perror("keepalive");
}

// Listeners are not watched until this time after accept() ran out of
// descriptors or memory; a burst of failures is logged once.
int64_t accept_pause_until = 0;
static bool accept_failing = false;
constexpr int ACCEPT_PAUSE_MS = 100;

// Notes a failed accept(): logged once per burst; when descriptors or memory
// ran out, the listeners rest a moment instead of waking every pass.
static void accept_failed()
{
    const int err = errno;
    if (!accept_failing)
        perror("Server-accept() error!");
    accept_failing = true;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        accept_pause_until = now_ms + ACCEPT_PAUSE_MS;
}

// Makes room for a connection from addr: its address's cap and the table.
// True when a slot may be taken, with the slot of an idle connection freed
// when that was needed.
static bool admit(const net_peer *addr, const char *ip)
{
    if (cfg.admit_per_addr > 0 && admission_count(addr) >= cfg.admit_per_addr) {
        client_info *victim = admission_victim(addr, true);
        if (!victim) {
            stats.refused_addr++;
            printf("connection from %s refused: %d connections from that address\n", ip, cfg.admit_per_addr);
            return false;
        }
        stats.evicted++;
        printf("client %d gives its slot to a new connection\n", victim->sock);
        OnClientClose(victim, 1);
    }
    if (client_info_count >= CLIENT_MAX) {
        bool full = true;
        for (int i = 0; i < CLIENT_MAX && full; i++)
            full = client_infos[i].sock > 0;
        client_info *victim = full ? admission_victim(nullptr, false) : nullptr;
        if (victim) {
            stats.evicted++;
            printf("client %d gives its slot to a new connection\n", victim->sock);
            OnClientClose(victim, 1);
        }
    }
    return true;
}

int OnAccept(int listener)
{
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    int fd = accept(listener, (sockaddr *)&from, &from_len);
    if (fd == -1) {
        accept_failed();
        return 0;
    }
    accept_failing = false;
    net_peer peer;
    peer_from_sockaddr(&peer, (const sockaddr *)&from, from_len);  // else 0.0.0.0 port 0
    log_peer(&peer, now_ms);
    if (fd >= FD_SETSIZE) {
        printf("connection on socket %d refused: above the descriptors select() can watch\n", fd);
        SocketClose(fd, -1);
        return 0;
    }
    char ip[PEER_TEXT_SIZE] = "";
    peer_host_text(&peer, ip, sizeof ip);
    if (!admit(&peer, ip)) {
        SocketClose(fd, -1);
        return 0;
    }
    client_info *c = get_FreeClient();
    if (!c) {
        stats.refused_full++;
        printf("no more info available\n");
        SocketClose(fd, -1);
        return 0;
    }
    watch_add(fd, WATCH_CLIENT, (int)(c - client_infos));
    const bool ctrl = listener != stream_sock && listener != stream_sock4;
    c->sock = fd;
    client_set_kind(c, (ctrl ? CLI_CTRL : CLI_STREAM) | CLI_NEW);
    c->web = !ctrl;
    printf("New %s socket from %s on socket %d==>%d\n", ctrl ? "Control" : "Stream", ip, fd, listener);
    c->session = session_from_addr(&peer);
    c->peer = peer;
    c->since_ms = now_ms;
    c->seq = ++stats.accepted;
    pass_due(admission_deadline(c));
    set_client_options(fd);
    return 0;
}
