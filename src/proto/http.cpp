// HTTP requests: streams by reference, the web pages and files.
#include "proto/http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/output.h"
#include "client/pat.h"
#include "client/table.h"
#include "core/settings.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "proto/request.h"
#include "proto/rtp.h"
#include "proto/stream.h"
#include "proto/url.h"
#include "text/logtext.h"
#include "web/files.h"
#include "web/pages.h"

// What players get on the web port: the registered type, and a stream that
// ends only with the connection.
const char g_WEB_STREAM_RESP[] =
    "HTTP/1.1 200 OK\r\nContent-Type: video/MP2T\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";

// Answers a stream request that could not be tuned (tuner result rc, or 0
// for an unreadable reference) with its status line: 404 for an unreadable
// reference or a service the receiver does not have, 503 when no demux is
// free or the receiver or the device failed. Never 0: the connection closes
// after the answer.
static int http_refuse(client_info *client, int rc)
{
    static const char UNAVAILABLE[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    if (rc == 0 || rc <= TUNE_NO_SERVICE)
        client_queue(client, HTTP_NOT_FOUND, sizeof HTTP_NOT_FOUND - 1);
    else
        client_queue(client, UNAVAILABLE, sizeof UNAVAILABLE - 1);
    return 1;
}

// Queues the stream header: the registered type on the web port, the
// receivers' own 61 bytes on the control port; client_queue's result.
static int http_stream_resp(client_info *client)
{
    if (client->web)
        return client_queue(client, g_WEB_STREAM_RESP, sizeof g_WEB_STREAM_RESP - 1);
    return client_queue(client, g_STREAM_RESP, STREAM_RESP_LEN);
}

// HTTP stream request: tunes, sends the stream header and watches the device.
static int http_stream(client_info *client, const char *ref)
{
    log_text_buf lt;
    if (!client->tn.wait)
        printf("tune to '%s'\n", log_text(&lt, ref));
    int sid = 0;
    if (!ref_sid(ref, &sid))
        return http_refuse(client, 0);
    int rc = tune_ref(client, ref);
    if (rc == TUNE_PENDING)
        return rc;
    if (rc < 0)
        return http_refuse(client, strnlen(ref, DEMUX_REF_SIZE) < DEMUX_REF_SIZE ? rc : 0);
    printf("fd %d add to master\n", client->ses.demux->fd);
    pat_start(client);
    if (http_stream_resp(client) < 0) {
        printf("Send to client failed %d\n", errno);
        return 0;
    }
    const int fd = client->ses.demux->fd;
    if (fd <= 0 || fd >= FD_SETSIZE)
        printf("wrong FD %d addToMaster\n", fd);
    client_stream_start(client);
    return 0;
}

// HEAD of a stream URL: the status GET would get, found the way GET finds
// it (a slot that carries the service or a tune that runs for it answers at
// no cost, else the service is tuned), then the stream header alone; the
// slot is not kept for it. TUNE_PENDING while the tune runs, else never 0.
static int http_stream_head(client_info *client, const char *ref)
{
    int sid = 0;
    if (!ref_sid(ref, &sid) || !demux_ref_fits(ref))
        return http_refuse(client, 0);
    const int rc = tune_ref(client, ref);
    if (rc == TUNE_PENDING)
        return rc;
    if (rc < 0)
        return http_refuse(client, rc);
    chain_unlink(client);
    client_tune_to(client, nullptr);
    demux_mark_unused();
    http_stream_resp(client);
    return 1;
}

// One HTTP request: a stream when the URL holds "?ref=" (GET streams, HEAD
// answers the header, other methods get 405), the status page for its two
// paths (unless -S off), else a local file.
int http_request(client_info *client, const request *req)
{
    const char *method = req->method;
    const char *url = req->url;
    static const char NOT_ALLOWED[] = "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n\r\n";
    // An RTSP connection that turns to HTTP leaves its stream (a frame
    // half-sent is finished as a frame): the answer's head goes first, and
    // nothing of the old service may follow it while a new tune runs.
    if (client->flags & (CLI_RTSP | CLI_RTP))
        chain_unlink(client);
    client_set_kind(client, (client->flags & ~(CLI_RTSP | CLI_RTP)) | CLI_HTTP);
    rtp_transport_end(client);  // what it receives from now on is bare
    slot_users_note(client);
    log_text_buf lt;
    if (!client->tn.wait)
        printf("http req '%s'\n", log_text(&lt, url));
    if (const char *ref = strstr(url, "?ref=")) {
        if (strcmp(method, "HEAD") == 0)
            return http_stream_head(client, ref + 5);
        if (strcmp(method, "GET") != 0) {
            client_queue(client, NOT_ALLOWED, sizeof NOT_ALLOWED - 1);
            return 1;
        }
        return http_stream(client, ref + 5);
    }
    const text_slice path = req->path;  // a query behind it is ignored
    if (const int which = cfg.status_mode != STATUS_OFF ? status_path(path.at, path.len) : 0)
        return http_status(client, which);
    if (path.len == 13 && strncmp(path.at, "/playlist.m3u", 13) == 0)
        return http_playlist(client);
    return http_file(client, url);
}
