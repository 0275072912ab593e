// Each control connection's own PIDs on its demux's filter: the filter is
// their union with the receiver's.
#include "demux/ownpids.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/table.h"
#include "demux/dvb_demux_8k.h"
#include "net/peer.h"

// Index of pid in client's own PID set, or -1.
static int own_pid(const client_info *client, int16_t pid)
{
    for (int i = 0; i < client->own.pid_count && i < CLIENT_PIDS; i++)
        if (client->own.pids[i] == pid)
            return i;
    return -1;
}

// True when demux's filter must keep pid: the receiver named it or an open
// client tuned to demux holds it in its own set.
static bool pid_wanted(const demux_info *demux, int16_t pid)
{
    if (demux_pid_named(demux, pid))
        return true;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && c->ses.demux == demux && own_pid(c, pid) >= 0)
            return true;
    }
    return false;
}

// The PIDs that the open connections from client's address (an IPv6 one's
// /64) hold of its demux's filter.
static int address_pids(const client_info *client)
{
    int n = 0;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && c->ses.demux == client->ses.demux && peer_same_key(&c->peer, &client->peer))
            n += c->own.pid_count;
    }
    return n;
}

// True when list[i] appears earlier in list.
static bool listed_before(const int16_t *list, int i)
{
    for (int j = 0; j < i; j++)
        if (list[j] == list[i])
            return true;
    return false;
}

int own_pids_add(client_info *client, const int16_t *list, int count)
{
    demux_info *demux = client->ses.demux;
    int fresh = 0, entries = 0;
    for (int i = 0; i < count; i++) {
        const int16_t pid = list[i];
        if (pid <= 0 || demux_pid_named(demux, pid) || own_pid(client, pid) >= 0 || listed_before(list, i))
            continue;
        fresh++;
        if (find_pid(demux, pid) < 0 && ++entries > demux_pid_room(demux)) {
            printf("demux %d +%d (0x%x) refused, all %d PID entries in use\n", demux->fd, pid, pid,
                   DEMUX_PIDS);
            return -1;
        }
    }
    const int before = client->own.pid_count;
    if (address_pids(client) + fresh > CLIENT_PIDS) {
        printf("client %d: more than %d PIDs from its address, refused\n", client->sock, CLIENT_PIDS);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const int16_t pid = list[i];
        if (pid <= 0 || demux_pid_named(demux, pid) || own_pid(client, pid) >= 0)
            continue;
        const int rc = demux_pid(demux, pid, 1);
        if (rc < 0) {  // the device refused it: what this command added goes again
            int16_t added[CLIENT_PIDS];
            const int n = client->own.pid_count - before;
            memcpy(added, client->own.pids + before, sizeof added[0] * n);
            own_pids_remove(client, added, n);
            return rc;
        }
        client->own.pids[client->own.pid_count++] = pid;
    }
    return 0;
}

int own_pids_remove(client_info *client, const int16_t *list, int count)
{
    for (int i = 0; i < count; i++) {
        const int entry = list[i] > 0 ? own_pid(client, list[i]) : -1;
        if (entry < 0)
            continue;
        client->own.pids[entry] = client->own.pids[--client->own.pid_count];
        if (!pid_wanted(client->ses.demux, list[i]))
            demux_pid(client->ses.demux, list[i], 0);
    }
    return 0;
}

void own_pids_forget(client_info *client, demux_info *old)
{
    int16_t held[CLIENT_PIDS];
    const int n = client->own.pid_count;
    memcpy(held, client->own.pids, sizeof held);
    client->own.pid_count = 0;
    if (!old || old->fd <= 0 || !demux_in_use(old))
        return;
    for (int i = 0; i < n; i++)
        if (!pid_wanted(old, held[i]))
            demux_pid(old, held[i], 0);
}
