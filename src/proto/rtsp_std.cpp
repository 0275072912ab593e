// Standard RTSP: requests, replies and the SDP of the RTP clients.
#include "proto/rtsp_std.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <ctime>

#include "client/client.h"
#include "client/output.h"
#include "client/table.h"
#include "core/clock.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "proto/framing.h"
#include "proto/request.h"
#include "proto/rtp.h"
#include "net/peer.h"
#include "proto/url.h"
#include "text/logtext.h"
#include "text/numtext.h"
#include "text/textbuf.h"

constexpr int STD_URL_SIZE = 512;  // a URL we tune from or echo
static const char STD_PUBLIC[] = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
constexpr int STD_REF_SIZE = 256;  // a service reference a URL names

bool rtsp_std_url(const request *req)
{
    const text_slice p = req->path;
    return p.len >= 4 && strncmp(p.at, "/rtp", 4) == 0 && (p.len == 4 || p.at[4] == '/');
}

bool rtsp_std_expired(const client_info *client, int64_t now_ms)
{
    // Before SETUP there is no session: the client is idle (admission).
    if (!(client->flags & CLI_RTP) || !client->rtp.mode)
        return false;
    if (client->link.chain && client->rtp.mode == RTP_TCP)
        return false;  // its stream shows it is there: the send time limit watches it
    int64_t last = client->rx.heard_ms > client->since_ms ? client->rx.heard_ms : client->since_ms;
    if (client->rtp.rtcp_ms > last)
        last = client->rtp.rtcp_ms;
    return now_ms - last >= (int64_t)RTSP_SESSION_TIMEOUT_S * 1000;
}

// A reply composed in a fixed buffer, with the body sent behind its head.
struct std_reply {
    char buf[RTSP_REPLY_SIZE];
    text_buf t;      // the text in buf
    char body[512];
    int body_len;
};

// The reason phrase of the status codes we send.
static const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "RTSP Version Not Supported";
    case 551: return "Option not supported";
    default: return "Internal Server Error";
    }
}

// Appends the Date header of the time now (RFC 1123 form, always in English).
static void date_header(text_buf *t)
{
    static const char DAYS[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = time(nullptr);
    tm g;
    if (!gmtime_r(&now, &g) || g.tm_wday < 0 || g.tm_wday > 6 || g.tm_mon < 0 || g.tm_mon > 11)
        return;
    text_fmt(t, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", DAYS[g.tm_wday], g.tm_mday, MONTHS[g.tm_mon],
             g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

// Starts a reply: status line, CSeq (none when cseq < 0), Date, Server, and
// the session once SETUP made one.
static void head(std_reply *r, int status, int cseq, const client_info *client)
{
    text_start(&r->t, r->buf, sizeof r->buf);
    r->body_len = 0;
    text_fmt(&r->t, "RTSP/1.0 %d %s\r\n", status, reason(status));
    if (cseq >= 0)
        text_fmt(&r->t, "CSeq: %d\r\n", cseq);
    date_header(&r->t);
    text_fmt(&r->t, "Server: dvbsu\r\n");
    if (client->rtp.mode)
        text_fmt(&r->t, "Session: %016llX;timeout=%d\r\n", (unsigned long long)client->rtp.session,
                 RTSP_SESSION_TIMEOUT_S);
}

// Ends the reply's head and queues it (a reply that did not fit becomes a 500).
static void send_reply(std_reply *r, client_info *client, int cseq)
{
    text_fmt(&r->t, "\r\n");
    if (r->body_len > 0)
        text_fmt(&r->t, "%s", r->body);
    if (r->t.overflow) {
        head(r, 500, cseq, client);
        text_fmt(&r->t, "\r\n");
    }
    log_text_buf lt;
    printf(" >> '%s' >> \n", log_text(&lt, r->buf, r->t.len));
    client_queue(client, r->buf, r->t.len);
}

int rtsp_std_refuse(client_info *client, int status, int cseq)
{
    client_set_kind(client, client->flags | CLI_RTP);
    static std_reply r;
    head(&r, status, cseq, client);
    send_reply(&r, client, cseq);
    return status == 400 ? 1 : 0;
}

// The value of header name of req (without its line end) copied into out;
// false when absent or longer than out holds.
static bool header_value(const request *req, const char *name, char *out, int size)
{
    text_slice v;
    if (!request_header_value(req, name, &v) || v.len >= size)
        return false;
    memcpy(out, v.at, v.len);
    out[v.len] = '\0';
    return true;
}

// Whether a request's Session header names the client's session: 1 when it
// does, 0 when the request has none, -1 when it names another or the
// client has none.
static int session_named(const client_info *client, const request *req)
{
    text_slice s;
    if (!request_header_value(req, "Session", &s))
        return 0;
    const char *v = s.at;
    const char *semi = (const char *)memchr(v, ';', s.len);
    int n = semi ? (int)(semi - v) : s.len;
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t'))
        n--;
    char ours[24];
    const int m = snprintf(ours, sizeof ours, "%016llX", (unsigned long long)client->rtp.session);
    if (!client->rtp.mode || m != n || strncasecmp(v, ours, n) != 0)
        return -1;
    return 1;
}

// The tuner's result as a status: 404 for what the receiver does not know or
// cannot be read, 503 when no demux is free or the receiver or device failed.
static int tune_status(int rc)
{
    if (rc >= 0)
        return 200;
    return (rc == -2 || rc == -3 || rc <= TUNE_NO_SERVICE) ? 404 : 503;
}

// True when c may stand in a path segment of a URL as it is (RFC 3986
// pchar without '%').
static bool path_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("-._~!$&'()*+,;=:@", c) != nullptr);
}

// The service reference url names, copied into ref (hex digits of its
// first ten fields in upper case): the text behind "?ref=" up to a '/' (a
// control suffix), or the path segment behind "/rtp/" when it holds a ':'
// or ',' (what Content-Base gives). 1 when found, 0 when url names none,
// -1 when it does not fit.
static int url_service(const char *url, char *ref, int size)
{
    const char *path = url;
    if (strncasecmp(url, "rtsp://", 7) == 0)
        path = strchr(url + 7, '/');
    const char *from = nullptr, *end = nullptr;
    if (const char *q = strstr(url, "?ref=")) {
        from = q + 5;
        end = strchr(from, '/');
    } else if (path && strncmp(path, "/rtp/", 5) == 0) {
        from = path + 5;
        end = from + strcspn(from, "/?");
        if (!memchr(from, ':', end - from) && !memchr(from, ',', end - from))
            return 0;
    } else {
        return 0;
    }
    const int len = end ? (int)(end - from) : (int)strlen(from);
    if (len >= size)
        return -1;
    memcpy(ref, from, len);
    ref[len] = '\0';
    int fields = 0;
    for (char *p = ref; *p && fields < 10; p++) {
        if (*p == ':')
            fields++;
        else if (*p >= 'a' && *p <= 'f')
            *p = (char)(*p - 'a' + 'A');
    }
    return 1;
}

// Tunes client to the service url names. A status, or TUNE_PENDING while
// the tune runs (the request comes back when it ended).
static int tune_url(client_info *client, const char *url)
{
    char ref[STD_REF_SIZE];
    if (url_service(url, ref, sizeof ref) <= 0)
        return 404;
    char query[STD_REF_SIZE + 16];
    const int n = snprintf(query, sizeof query, "/rtp/?ref=%s", ref);
    if (n < 0 || n >= (int)sizeof query)
        return 404;
    const int rc = ParseURL(client, query);
    if (rc == TUNE_PENDING)
        return rc;
    if (rc == 0 && !client->ses.demux)
        return 404;
    const int status = tune_status(rc);
    if (status == 200)
        client_play(client, false);  // nothing flows before PLAY
    return status;
}

// True when url names a service other than the one client is tuned to (a
// numeric reference is not compared: its key is not its text).
static bool names_other_service(const client_info *client, const char *url)
{
    char ref[STD_REF_SIZE];
    const int found = url_service(url, ref, sizeof ref);
    if (found < 0)
        return true;
    if (found == 0 || !client->ses.demux || client->ses.demux->key[0] != '\0')
        return false;
    return strncmp(client->ses.demux->ref, ref, DEMUX_REF_SIZE - 1) != 0;
}

// The local address of the client's connection; 0.0.0.0 port 0 when unknown.
static net_peer local_address(const client_info *client)
{
    net_peer local;
    if (peer_local(client->sock, &local) < 0)
        local = net_peer{};
    return local;
}

// Tunes the service url names: 200 when it is tuned, TUNE_PENDING while the
// tune runs, else the status of the refusal, whose head is then in r.
static int tune_or_refuse(std_reply *r, client_info *client, const char *url, int cseq)
{
    const int status = tune_url(client, url);
    if (status != 200 && status != TUNE_PENDING)
        head(r, status, cseq, client);
    return status;
}

// Appends the Content-Base header of a DESCRIBE of url: the service in the
// path, rtsp://HOST/rtp/REF/, so that the SDP's relative controls resolve to
// URLs that name it; the URL with a '/' behind when the reference cannot
// stand in a path as it is.
static void content_base(std_reply *r, const char *url, const char *host, int port)
{
    char ref[STD_REF_SIZE];
    bool in_path = url_service(url, ref, sizeof ref) > 0 && ref[0] != '\0';
    for (const char *p = ref; in_path && *p; p++)
        in_path = path_char(*p);
    if (!in_path) {
        const size_t ulen = strlen(url);
        text_fmt(&r->t, "Content-Base: %s%s\r\n", url, ulen > 0 && url[ulen - 1] == '/' ? "" : "/");
        return;
    }
    if (strncasecmp(url, "rtsp://", 7) == 0) {
        const char *path = strchr(url + 7, '/');
        const int auth = path ? (int)(path - url) : (int)strlen(url);
        text_fmt(&r->t, "Content-Base: %.*s/rtp/%s/\r\n", auth, url, ref);
    } else {
        text_fmt(&r->t, "Content-Base: rtsp://%s:%d/rtp/%s/\r\n", host, port, ref);
    }
}

// DESCRIBE: tunes and answers the SDP with its Content-Base; TUNE_PENDING
// while the tune runs (nothing answered yet), else 0.
static int std_describe(std_reply *r, client_info *client, const char *url, int cseq)
{
    const int status = tune_or_refuse(r, client, url, cseq);
    if (status != 200)
        return status == TUNE_PENDING ? status : 0;
    const net_peer local = local_address(client);
    net_peer unscoped = local;  // an SDP address has no zone
    unscoped.scope = 0;
    char ip[PEER_TEXT_SIZE], host[PEER_URL_HOST_SIZE];
    peer_host_text(&unscoped, ip, sizeof ip);  // each always fits
    peer_url_host(&local, host, sizeof host);
    const bool v6 = local.family == PEER_V6;
    const int n = snprintf(r->body, sizeof r->body,
                           "v=0\r\no=- %llu 1 IN %s %s\r\ns=dvbsu\r\nc=IN %s\r\nt=0 0\r\n"
                           "a=range:npt=0-\r\na=control:*\r\nm=video 0 RTP/AVP %d\r\n"
                           "a=rtpmap:%d MP2T/90000\r\na=control:track0\r\n",
                           (unsigned long long)(client->rtp.session >> 1), v6 ? "IP6" : "IP4", ip,
                           v6 ? "IP6 ::" : "IP4 0.0.0.0", RTP_PT_MP2T, RTP_PT_MP2T);
    if (n < 0 || n >= (int)sizeof r->body) {
        head(r, 500, cseq, client);
        return 0;
    }
    r->body_len = n;
    text_fmt(&r->t, "Content-Type: application/sdp\r\n");
    content_base(r, url, host, local.port);
    text_fmt(&r->t, "Content-Length: %d\r\n", n);
    return 0;
}

// The first transport a Transport value offers: its text up to the first ','.
struct transport_field {
    const char *text;
    int len;
};

// The value of parameter key in field (the text behind "key=" up to the next
// ';'), its length in *len; null when the field has no such parameter.
static const char *transport_param(transport_field field, const char *key, int *len)
{
    const int klen = (int)strlen(key);
    const char *end = field.text + field.len;
    for (const char *p = field.text; p < end;) {
        const char *semi = (const char *)memchr(p, ';', end - p);
        const char *field_end = semi ? semi : end;
        if (field_end - p > klen && strncasecmp(p, key, klen) == 0 && p[klen] == '=') {
            *len = (int)(field_end - p - klen - 1);
            return p + klen + 1;
        }
        p = field_end + 1;
    }
    return nullptr;
}

// True when field has the parameter word alone (such as "multicast").
static bool transport_flag(transport_field field, const char *word)
{
    const int n = (int)strlen(word);
    const char *end = field.text + field.len;
    for (const char *p = field.text; p < end;) {
        const char *semi = (const char *)memchr(p, ';', end - p);
        const char *field_end = semi ? semi : end;
        if (field_end - p == n && strncasecmp(p, word, n) == 0)
            return true;
        p = field_end + 1;
    }
    return false;
}

// Reads "a-b" or "a" (then b = a + 1) of parameter key in field, each of lo
// to hi in decimal; false when absent or not so.
static bool transport_pair(transport_field field, const char *key, int64_t lo, int64_t hi, int *a, int *b)
{
    int len = 0;
    const char *v = transport_param(field, key, &len);
    if (!v)
        return false;
    const char *dash = (const char *)memchr(v, '-', len);
    const int alen = dash ? (int)(dash - v) : len;
    int64_t x = 0, y = 0;
    if (num_dec(v, alen, lo, hi, &x) < 0)
        return false;
    if (!dash)
        y = x + 1;  // x is at most hi, far from overflow
    else if (num_dec(dash + 1, len - alen - 1, lo, hi, &y) < 0)
        return false;
    if (y > hi)
        return false;
    *a = (int)x;
    *b = (int)y;
    return true;
}

// The protocol of field: 2 for "RTP/AVP/TCP", 1 for "RTP/AVP" or
// "RTP/AVP/UDP", 0 for another.
static int transport_kind(transport_field field)
{
    const char *semi = (const char *)memchr(field.text, ';', field.len);
    const int n = semi ? (int)(semi - field.text) : field.len;
    if (n == 11 && strncmp(field.text, "RTP/AVP/TCP", 11) == 0)
        return 2;
    if ((n == 7 && strncmp(field.text, "RTP/AVP", 7) == 0) || (n == 11 && strncmp(field.text, "RTP/AVP/UDP", 11) == 0))
        return 1;
    return 0;
}

// SETUP: tunes when nothing is (a client that did not DESCRIBE, or named
// another service before it had a session) and takes the transport the
// client asked for: interleaved TCP or unicast UDP. A session's SETUP may
// change its transport, not its service (459). TUNE_PENDING while the tune
// runs (nothing answered yet), else 0.
static int std_setup(std_reply *r, client_info *client, const request *req, int cseq)
{
    const char *url = req->url;
    char transport[256];
    int a = 0, b = 0;
    if (session_named(client, req) < 0) {
        head(r, 454, cseq, client);
        return 0;
    }
    const bool other = names_other_service(client, url);
    if (other && client->rtp.mode) {
        head(r, 459, cseq, client);
        return 0;
    }
    if (!header_value(req, "Transport", transport, sizeof transport)) {
        head(r, 461, cseq, client);
        return 0;
    }
    const char *comma = strchr(transport, ',');
    const transport_field field = {transport, comma ? (int)(comma - transport) : (int)strlen(transport)};
    const int kind = transport_kind(field);
    const bool tcp = kind == 2 && transport_pair(field, "interleaved", 0, 255, &a, &b);
    const bool udp = kind == 1 && !transport_flag(field, "multicast") &&
                     transport_pair(field, "client_port", 1, 65535, &a, &b);
    const int port = udp ? rtp_udp_open(client->peer.family) : 0;
    if ((!tcp && !udp) || port < 0) {
        head(r, 461, cseq, client);
        return 0;
    }
    if (!client->ses.demux || other) {
        const int status = tune_or_refuse(r, client, url, cseq);
        if (status != 200)
            return status == TUNE_PENDING ? status : 0;
    }
    rtp_transport(client, tcp, a, b);
    slot_users_note(client);  // a session now, one that does not play yet
    head(r, 200, cseq, client);
    if (tcp)
        text_fmt(&r->t, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%08X\r\n", a, b,
                 (unsigned)client->rtp.ssrc);
    else
        text_fmt(&r->t, "Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d;ssrc=%08X\r\n", a, b, port,
                 port + 1, (unsigned)client->rtp.ssrc);
    return 0;
}

// PLAY: the stream starts with its PAT bursts; RTP-Info names where it starts.
static void std_play(std_reply *r, client_info *client, const char *url, int cseq)
{
    if (!client->ses.demux) {
        head(r, 503, cseq, client);
        return;
    }
    head(r, 200, cseq, client);
    text_fmt(&r->t, "Range: npt=0.000-\r\nRTP-Info: url=%s;seq=%u;rtptime=%u\r\n", url, (unsigned)client->rtp.seq,
        (unsigned)rtp_clock(clock_ms()));
    if (!client->link.chain)
        client_play(client, true);
}

// True when text holds a control byte: such a URL is never echoed in a header.
static bool has_control(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

// The status a request's Session header earns before its method runs: 0
// when it may go on, 454 for a wrong or missing session where one is
// needed, 455 for a method that needs a session before there is one.
// TEARDOWN without any session just ends the connection; GET_PARAMETER and
// SET_PARAMETER need a session only when they name one.
static int session_status(const client_info *client, const request *req)
{
    const char *method = req->method;
    const int named = session_named(client, req);
    const bool play = strcmp(method, "PLAY") == 0 || strcmp(method, "PAUSE") == 0;
    const bool teardown = strcmp(method, "TEARDOWN") == 0;
    const bool param = strcmp(method, "GET_PARAMETER") == 0 || strcmp(method, "SET_PARAMETER") == 0;
    if (!play && !teardown && !param)
        return 0;
    if (named < 0)
        return 454;
    if (named == 1 || param)
        return 0;
    if (client->rtp.mode)
        return 454;  // a session is there, the request does not name it
    return play ? 455 : 0;
}

// Appends 551's Unsupported header: the Require value's printable bytes,
// at most 128 of them; none when they hold no tag (only blanks or nothing).
static void unsupported(std_reply *r, const char *value, int len)
{
    char text[129];
    int n = 0;
    bool tag = false;
    for (int i = 0; i < len && n < (int)sizeof text - 1; i++) {
        if ((unsigned char)value[i] < 0x20 || value[i] == 0x7F)
            continue;
        tag = tag || value[i] != ' ';
        text[n++] = value[i];
    }
    text[n] = '\0';
    if (tag)
        text_fmt(&r->t, "Unsupported: %s\r\n", text);
}

int rtsp_std_request(client_info *client, const request *req, int cseq)
{
    const char *method = req->method;
    const char *url = req->url;
    if (!client->tn.wait) {  // not again when the request comes back with its tune's result
        log_text_buf lm, lu;
        printf("rtp '%s' '%s' cseq: %d\n", log_text(&lm, method), log_text(&lu, url), cseq);
    }
    client_set_kind(client, client->flags | CLI_RTP);
    rtp_session_of(client);
    static std_reply r;
    head(&r, 200, cseq, client);
    int rc = 0;
    text_slice require;
    const bool required = request_header_value(req, "Require", &require);
    const int session = session_status(client, req);
    if (has_control(url) || strlen(url) >= STD_URL_SIZE) {
        head(&r, 400, cseq, client);
    } else if (required && require.len > 0) {
        head(&r, 551, cseq, client);  // we know no option tag
        unsupported(&r, require.at, require.len);
    } else if (session != 0) {
        head(&r, session, cseq, client);
    } else if (strcmp(method, "OPTIONS") == 0) {
        text_fmt(&r.t, "Public: %s\r\n", STD_PUBLIC);
    } else if (strcmp(method, "DESCRIBE") == 0) {
        if (std_describe(&r, client, url, cseq) == TUNE_PENDING)
            return TUNE_PENDING;
    } else if (strcmp(method, "SETUP") == 0) {
        if (std_setup(&r, client, req, cseq) == TUNE_PENDING)
            return TUNE_PENDING;
    } else if (strcmp(method, "PLAY") == 0) {
        std_play(&r, client, url, cseq);
    } else if (strcmp(method, "PAUSE") == 0) {
        client_play(client, false);
    } else if (strcmp(method, "TEARDOWN") == 0) {
        client_play(client, false);
        rc = 1;
    } else if (strcmp(method, "GET_PARAMETER") != 0 && strcmp(method, "SET_PARAMETER") != 0) {
        head(&r, 501, cseq, client);
    }
    send_reply(&r, client, cseq);
    return rc;
}
