// Standard RTSP: requests, replies and the SDP of the RTP clients.
#include "rtsp_std.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "clock.h"
#include "dvbsu.h"
#include "logtext.h"
#include "numtext.h"
#include "rtp.h"
#include "textbuf.h"

constexpr int STD_URL_SIZE = 512;  // a URL we tune from or echo
static const char STD_PUBLIC[] = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER";

bool rtsp_std_url(const char *url)
{
    const char *path = url;
    if (strncasecmp(url, "rtsp://", 7) == 0) {
        path = strchr(url + 7, '/');
        if (!path)
            return false;
    }
    return strncmp(path, "/rtp", 4) == 0 && (path[4] == '\0' || path[4] == '/' || path[4] == '?');
}

bool rtsp_std_expired(const client_info *client, int64_t now_ms)
{
    // Before SETUP there is no session: the client is idle (admission).
    if (!(client->flags & CLI_RTP) || !client->rtp_mode)
        return false;
    if (client->chain && client->rtp_mode == RTP_TCP)
        return false;  // its stream shows it is there: the send time limit watches it
    int64_t last = client->heard_ms > client->since_ms ? client->heard_ms : client->since_ms;
    if (client->rtcp_ms > last)
        last = client->rtcp_ms;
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
    case 461: return "Unsupported Transport";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

// Starts a reply: status line, CSeq, Server, and the session once SETUP made one.
static void head(std_reply *r, int status, int cseq, const client_info *client)
{
    text_start(&r->t, r->buf, sizeof r->buf);
    r->body_len = 0;
    text_fmt(&r->t, "RTSP/1.0 %d %s\r\nCSeq: %d\r\nServer: dvbsu\r\n", status, reason(status), cseq);
    if (client->rtp_mode)
        text_fmt(&r->t, "Session: %08X;timeout=%d\r\n", (unsigned)client->session, RTSP_SESSION_TIMEOUT_S);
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

// The value of header name (without its line end) copied into out; false when absent.
static bool header_value(const char *headers, const char *name, char *out, int size)
{
    const int n = (int)strlen(name);
    for (const char *p = strstr(headers, "\r\n"); p; p = strstr(p + 2, "\r\n")) {
        if (strncasecmp(p + 2, name, n) != 0 || p[2 + n] != ':')
            continue;
        const char *v = p + 3 + n;
        while (*v == ' ' || *v == '\t')
            v++;
        const char *end = strstr(v, "\r\n");
        const int len = end ? (int)(end - v) : (int)strlen(v);
        if (len >= size)
            return false;
        memcpy(out, v, len);
        out[len] = '\0';
        return true;
    }
    return false;
}

// The tuner's result as a status: 404 for what the receiver does not know or
// cannot be read, 503 when no demux is free or the receiver or device failed.
static int tune_status(int rc)
{
    if (rc >= 0)
        return 200;
    return (rc == -2 || rc == -3 || rc <= TUNE_NO_SERVICE) ? 404 : 503;
}

// Tunes client to the service of url: the reference behind "?ref=" up to a
// '/' (a control suffix), hex digits in upper case. A status, or
// TUNE_PENDING while the tune runs (the request comes back when it ended).
static int tune_url(client_info *client, const char *url)
{
    char copy[STD_URL_SIZE];
    const int n = snprintf(copy, sizeof copy, "%s", url);
    if (n < 0 || n >= (int)sizeof copy)
        return 404;
    char *ref = strstr(copy, "?ref=");
    if (!ref)
        return 404;
    ref += 5;
    if (char *slash = strchr(ref, '/'))
        *slash = '\0';
    int fields = 0;
    for (char *p = ref; *p && fields < 10; p++) {
        if (*p == ':')
            fields++;
        else if (*p >= 'a' && *p <= 'f')
            *p = (char)(*p - 'a' + 'A');
    }
    const int rc = ParseURL(client, copy);
    if (rc == TUNE_PENDING)
        return rc;
    if (rc == 0 && !client->demux)
        return 404;
    const int status = tune_status(rc);
    if (status == 200)
        client_play(client, false);  // nothing flows before PLAY
    return status;
}

// The local address of the client's connection, as text for the SDP.
static void local_address(const client_info *client, char *ip, int size)
{
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    if (getsockname(client->sock, (sockaddr *)&addr, &len) < 0 || !inet_ntop(AF_INET, &addr.sin_addr, ip, size))
        snprintf(ip, size, "0.0.0.0");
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

// DESCRIBE: tunes and answers the SDP, Content-Base the URL with a '/' behind;
// TUNE_PENDING while the tune runs (nothing answered yet), else 0.
static int std_describe(std_reply *r, client_info *client, const char *url, int cseq)
{
    const int status = tune_or_refuse(r, client, url, cseq);
    if (status != 200)
        return status == TUNE_PENDING ? status : 0;
    char ip[INET_ADDRSTRLEN];
    local_address(client, ip, sizeof ip);
    const int n = snprintf(r->body, sizeof r->body,
                           "v=0\r\no=- %u 1 IN IP4 %s\r\ns=dvbsu\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                           "a=range:npt=0-\r\na=control:*\r\nm=video 0 RTP/AVP %d\r\n"
                           "a=rtpmap:%d MP2T/90000\r\na=control:track0\r\n",
                           (unsigned)client->session, ip, RTP_PT_MP2T, RTP_PT_MP2T);
    if (n < 0 || n >= (int)sizeof r->body) {
        head(r, 500, cseq, client);
        return 0;
    }
    r->body_len = n;
    const size_t ulen = strlen(url);
    text_fmt(&r->t, "Content-Type: application/sdp\r\nContent-Base: %s%s\r\nContent-Length: %d\r\n", url,
        ulen > 0 && url[ulen - 1] == '/' ? "" : "/", n);
    return 0;
}

// The first transport a Transport value offers: its text up to the first ','.
struct transport_spec {
    const char *text;
    int len;
};

// The value of parameter key in spec (the text behind "key=" up to the next
// ';'), its length in *len; null when the spec has no such parameter.
static const char *transport_param(transport_spec spec, const char *key, int *len)
{
    const int klen = (int)strlen(key);
    const char *end = spec.text + spec.len;
    for (const char *p = spec.text; p < end;) {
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

// True when spec has the parameter word alone (such as "multicast").
static bool transport_flag(transport_spec spec, const char *word)
{
    const int n = (int)strlen(word);
    const char *end = spec.text + spec.len;
    for (const char *p = spec.text; p < end;) {
        const char *semi = (const char *)memchr(p, ';', end - p);
        const char *field_end = semi ? semi : end;
        if (field_end - p == n && strncasecmp(p, word, n) == 0)
            return true;
        p = field_end + 1;
    }
    return false;
}

// Reads "a-b" or "a" (then b = a + 1) of parameter key in spec, each of lo
// to hi in decimal; false when absent or not so.
static bool transport_pair(transport_spec spec, const char *key, int64_t lo, int64_t hi, int *a, int *b)
{
    int len = 0;
    const char *v = transport_param(spec, key, &len);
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

// The protocol of spec: 2 for "RTP/AVP/TCP", 1 for "RTP/AVP" or
// "RTP/AVP/UDP", 0 for another.
static int transport_kind(transport_spec spec)
{
    const char *semi = (const char *)memchr(spec.text, ';', spec.len);
    const int n = semi ? (int)(semi - spec.text) : spec.len;
    if (n == 11 && strncmp(spec.text, "RTP/AVP/TCP", 11) == 0)
        return 2;
    if ((n == 7 && strncmp(spec.text, "RTP/AVP", 7) == 0) || (n == 11 && strncmp(spec.text, "RTP/AVP/UDP", 11) == 0))
        return 1;
    return 0;
}

// SETUP: tunes when nothing is (a client that did not DESCRIBE) and takes
// the transport the client asked for: interleaved TCP or unicast UDP.
// TUNE_PENDING while the tune runs (nothing answered yet), else 0.
static int std_setup(std_reply *r, client_info *client, const char *url, const char *headers, int cseq)
{
    char transport[256];
    int a = 0, b = 0;
    if (!header_value(headers, "Transport", transport, sizeof transport)) {
        head(r, 461, cseq, client);
        return 0;
    }
    const char *comma = strchr(transport, ',');
    const transport_spec spec = {transport, comma ? (int)(comma - transport) : (int)strlen(transport)};
    const int kind = transport_kind(spec);
    const bool tcp = kind == 2 && transport_pair(spec, "interleaved", 0, 255, &a, &b);
    const bool udp = kind == 1 && !transport_flag(spec, "multicast") &&
                     transport_pair(spec, "client_port", 1, 65535, &a, &b);
    const int port = udp ? rtp_udp_open() : 0;
    if ((!tcp && !udp) || port < 0) {
        head(r, 461, cseq, client);
        return 0;
    }
    if (!client->demux) {
        const int status = tune_or_refuse(r, client, url, cseq);
        if (status != 200)
            return status == TUNE_PENDING ? status : 0;
    }
    client->rtp_mode = tcp ? RTP_TCP : RTP_UDP;
    client->rtp_channel = tcp ? a : 0;
    client->rtp_port = (uint16_t)(udp ? a : 0);
    if (client->rtp_ssrc == 0) {
        client->rtp_ssrc = client->session ^ 0x44565355u;  // fixed for the connection
        client->rtp_seq = 1;  // players that start from 0 take a first 0 for a duplicate
    }
    head(r, 200, cseq, client);
    if (tcp)
        text_fmt(&r->t, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%08X\r\n", a, b,
                 (unsigned)client->rtp_ssrc);
    else
        text_fmt(&r->t, "Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d;ssrc=%08X\r\n", a, b, port,
                 port + 1, (unsigned)client->rtp_ssrc);
    return 0;
}

// PLAY: the stream starts with its PAT bursts; RTP-Info names where it starts.
static void std_play(std_reply *r, client_info *client, const char *url, int cseq)
{
    if (!client->rtp_mode || !client->demux) {
        head(r, client->rtp_mode ? 503 : 455, cseq, client);
        return;
    }
    head(r, 200, cseq, client);
    text_fmt(&r->t, "Range: npt=0.000-\r\nRTP-Info: url=%s;seq=%u;rtptime=%u\r\n", url, (unsigned)client->rtp_seq,
        (unsigned)rtp_clock(clock_ms()));
    if (!client->chain)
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

int rtsp_std_request(client_info *client, const char *method, char *url, const char *headers, int cseq)
{
    if (!client->tune_wait) {  // not again when the request comes back with its tune's result
        log_text_buf lm, lu;
        printf("rtp '%s' '%s' cseq: %d\n", log_text(&lm, method), log_text(&lu, url), cseq);
    }
    client->flags |= CLI_RTP;
    static std_reply r;
    head(&r, 200, cseq, client);
    int rc = 0;
    if (has_control(url) || strlen(url) >= STD_URL_SIZE) {
        head(&r, 400, cseq, client);
    } else if (strcmp(method, "OPTIONS") == 0) {
        text_fmt(&r.t, "Public: %s\r\n", STD_PUBLIC);
    } else if (strcmp(method, "DESCRIBE") == 0) {
        if (std_describe(&r, client, url, cseq) == TUNE_PENDING)
            return TUNE_PENDING;
    } else if (strcmp(method, "SETUP") == 0) {
        if (std_setup(&r, client, url, headers, cseq) == TUNE_PENDING)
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
