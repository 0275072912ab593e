// The discovery responder: one UDP datagram answered with the ports and the free slots.
#include "core/discovery.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/input.h"
#include "core/listeners.h"
#include "core/pass.h"
#include "core/settings.h"
#include "log/logbudget.h"
#include "net/peer.h"
#include "text/logtext.h"

constexpr int DISCOVERY_LOG_LEVEL = 21;  // -v from which each discovery datagram is logged

// The connections the discovery reply promises one device: the table, or
// the cap per address when that is smaller.
static int discovery_slots()
{
    return cfg.admit_per_addr > 0 && cfg.admit_per_addr < CLIENT_MAX ? cfg.admit_per_addr : CLIENT_MAX;
}

// Answers one discovery datagram with the server's two ports.
void on_discovery(int fd, char *buf)
{
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    int n = (int)recvfrom(fd, buf, DISCOVERY_READ_MAX, 0, (sockaddr *)&from, &from_len);
    if (n <= 0)
        return;
    buf[n] = '\0';
    const net_peer sender = peer_v4(from.sin_addr.s_addr, ntohs(from.sin_port));
    log_peer(&sender, now_ms);
    if (cfg.verbose >= DISCOVERY_LOG_LEVEL) {  // a line a datagram: a flood's megaphone otherwise
        const uint8_t *p = (const uint8_t *)&from.sin_port;
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        log_text_buf lt;
        printf("dis(%d %d %s)<<%s<<\n", from.sin_family, p[0] | p[1] << 8, ip, log_text(&lt, buf, n));
    }
    int len = snprintf(buf, RECV_BUF_SIZE, "Tunebrook|34|U|0.0.0.0|%u|C|0.0.0.0|%u|%d",
                       (unsigned)stream_port_bound, (unsigned)control_port_bound, discovery_slots());
    if (len < 0 || len >= RECV_BUF_SIZE)
        return;
    if (sendto(fd, buf, len, 0, (sockaddr *)&from, from_len) < 0)
        perror("dis send failed");
}
