// Who may hold a client slot; see admission.h.
#include "admission.h"

#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "dvbsu.h"

// Scans the client table to count one address's connections and to pick one to give up, and
// computes when a client without a whole message runs out of time. The table is only read here;
// closing a victim or an expired client is up to the caller.
int admit_first_ms = ADMIT_FIRST_MS_DEFAULT;
int admit_per_addr = ADMIT_PER_ADDR_DEFAULT;
int keepalive_sec = KEEPALIVE_SEC_DEFAULT;

int admission_count(uint32_t addr)
{
    int n = 0;
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock > 0 && client_infos[i].peer_addr == addr)
            n++;
    return n;
}

client_info *admission_victim(uint32_t addr, bool from_addr)
{
    client_info *oldest = nullptr;
    for (int i = 0; i < client_info_count; i++) {
        client_info *c = &client_infos[i];
        if (c->sock <= 0 || c->msgs > 0 || (from_addr && c->peer_addr != addr))
            continue;
        // The lowest seq decides, not the slot position.
        if (!oldest || c->seq < oldest->seq)
            oldest = c;
    }
    return oldest;
}

int64_t admission_deadline(const client_info *client)
{
    if (admit_first_ms <= 0 || client->msgs > 0 || client->sock <= 0)
        return INT64_MAX;
    return client->since_ms + admit_first_ms;
}

bool admission_expired(const client_info *client, int64_t now_ms)
{
    // The deadline itself counts as expired: since_ms 5000 with a limit of 10000 expires at 15000.
    return now_ms >= admission_deadline(client);
}

int admission_keepalive(int fd)
{
    if (keepalive_sec <= 0)
        return 0;
    const int on = 1, idle = keepalive_sec, probes = KEEPALIVE_PROBES;
    // 30 gives 10, so a dead idle peer is dropped after about 30 + 3 * 10 = 60 seconds; 1 or 2
    // would divide to 0, which the kernel rejects.
    const int interval = keepalive_sec / 3 > 0 ? keepalive_sec / 3 : 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) < 0)
        return -1;
    return 0;
}
