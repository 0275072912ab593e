// The status page, its JSON and the playlist as HTTP replies, and who may read them.
#include "web/pages.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/output.h"
#include "client/table.h"
#include "core/listeners.h"
#include "core/pass.h"
#include "core/settings.h"
#include "demux/frontend.h"
#include "web/playlist.h"
#include "web/status.h"

// Status pages being sent: each lies in one of these until its client has it.
constexpr int STATUS_BUFS = 2;
static char status_bufs[STATUS_BUFS][STATUS_BUF_SIZE];
// The playlist being sent lies here (body_slot STATUS_BUFS + 1).
static char playlist_buf[PLAYLIST_BUF_SIZE];
// The answer when no buffer is free or a page does not fit.
static const char BUSY[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";

// True while a client's body lies in buffer number slot - 1: the output lets
// go of it once the body is sent or the client closes.
static bool body_busy(int slot)
{
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].tx.body_slot == slot)
            return true;
    return false;
}

// 1 for the path "/status", 2 for "/status.json", else 0.
int status_path(const char *path, int len)
{
    if (len == 7 && strncmp(path, "/status", 7) == 0)
        return 1;
    if (len == 12 && strncmp(path, "/status.json", 12) == 0)
        return 2;
    return 0;
}

// The address the client reached us at, as a URL names it ("[addr]" for
// IPv6), into host: 0, or -1.
static int local_host(const client_info *client, char host[PEER_URL_HOST_SIZE])
{
    net_peer local;
    if (peer_local(client->sock, &local) < 0 || peer_url_host(&local, host, PEER_URL_HOST_SIZE) < 0)
        return -1;
    return 0;
}

// Queues a 200 reply whose body is the len bytes at buf (lying in body buffer
// number slot - 1) with its head, or 503 when len < 0 or the head does not fit. Never 0.
static int page_reply(client_info *client, int slot, const char *buf, int len, const char *type)
{
    char head[160];
    const int n = len < 0 ? -1
                          : snprintf(head, sizeof head,
                                     "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                                     "Cache-Control: no-store\r\n\r\n",
                                     type, len);
    if (n < 0 || n >= (int)sizeof head) {
        client_queue(client, BUSY, sizeof BUSY - 1);
        return 1;
    }
    client_body(client, slot, buf, len);
    client_queue(client, head, n);
    return 1;
}

// Answers a status request with the page composed into a free status buffer
// (403 for an address the setting leaves out, 503 when every buffer is busy
// or the page does not fit). Never 0: the connection closes after the answer.
int http_status(client_info *client, int which)
{
    static const char FORBIDDEN[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
    if (cfg.status_mode == STATUS_NET && !peer_in_net(&client->peer, &cfg.status_net, cfg.status_bits)) {
        client_queue(client, FORBIDDEN, sizeof FORBIDDEN - 1);
        return 1;
    }
    int slot = 0;
    while (slot < STATUS_BUFS && body_busy(slot + 1))
        slot++;
    char *buf = slot < STATUS_BUFS ? status_bufs[slot] : nullptr;
    char host[PEER_URL_HOST_SIZE], web[STATUS_WEB_SIZE];
    const int w = local_host(client, host) < 0 ? -1 : snprintf(web, sizeof web, "http://%s:%d", host, stream_port_bound);
    client_body(client, slot + 1, nullptr, 0);  // a page's reader is not one of its viewers
    frontend_poll(now_ms);            // the tuners' figures, read again once they are old
    const int len = !buf || w < 0 || w >= (int)sizeof web ? -1
                    : which == 1 ? status_html(buf, STATUS_BUF_SIZE, now_ms, web)
                                 : status_json(buf, STATUS_BUF_SIZE, now_ms);
    client_body(client, 0, nullptr, 0);
    return page_reply(client, slot + 1, buf, len, which == 1 ? "text/html; charset=utf-8" : "application/json");
}

// Answers the playlist request: the playlist composed into its buffer, with
// URLs on the web port at the address the client reached (503 while another
// is being sent or when it does not fit). Never 0.
int http_playlist(client_info *client)
{
    char host[PEER_URL_HOST_SIZE];
    if (body_busy(STATUS_BUFS + 1) || local_host(client, host) < 0) {
        client_queue(client, BUSY, sizeof BUSY - 1);
        return 1;
    }
    const int len = playlist_m3u(playlist_buf, sizeof playlist_buf, host, stream_port_bound);
    return page_reply(client, STATUS_BUFS + 1, playlist_buf, len, "audio/x-mpegurl; charset=utf-8");
}
