// The receivers' RTSP dialect: the replies and the SDP of DESCRIBE.
#include "proto/rtsp_dialect.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/output.h"
#include "client/pat.h"
#include "core/settings.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "proto/framing.h"
#include "proto/request.h"
#include "proto/url.h"
#include "text/logtext.h"
#include "text/textbuf.h"

static const char RTSP_HEAD[] =
    "RTSP/1.0 %d OK\r\nServer: RUX_K7Q4\r\nCSeq: %d\r\nSession: %lu\r\n"
    "Timeshift-Status: 0\r\nUser-Agent: BEK RTSP 1.0\r\n";
static const char RTSP_CONTENT[] =
    "Content-Length: %d\r\nContent-Type: application/sdp\r\nContent-Base: %s\r\n";
static const char RTSP_SDP[] =
    "\r\nv=0\r\no=- 1702415089 4281335390 IN IP4 127.0.0.1\r\ns=live\r\nt=0 0\r\n"
    "c=IN IP4 0.0.0.0\r\na=range:npt=0-\r\nm=video 0 MP2T/AVP 33\r\nb=AS:0";
static const char RTSP_PUBLIC[] = "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n";
static const char RTSP_TRANSPORT[] = "Transport: MP2T/TCP;unicast;interleaved=0-1;mode=PLAY;\r\n";
static_assert(sizeof RTSP_SDP - 1 == 129, "SDP text is 129 bytes");
constexpr int SDP_BODY_LEN = 129 + 2;

// Starts the reply afresh with the 200 or 500 head.
static void rtsp_head(text_buf *r, int status, int cseq, const client_info *client)
{
    text_start(r, r->buf, r->size);
    text_fmt(r, RTSP_HEAD, status, cseq, (unsigned long)client->session);
}

// Length of url as ParseURL leaves it: the numeric form ends before its '&'.
static int described_url_len(const char *url)
{
    int ref = 0, amp = -1;
    if (url_ref_at(url, &ref, &amp) > 0 && amp >= 0)
        return amp;
    return (int)strlen(url);
}

// True when the DESCRIBE reply for url fits behind the head already in r.
static bool describe_fits(const text_buf *r, const char *url)
{
    const int content = snprintf(nullptr, 0, RTSP_CONTENT, SDP_BODY_LEN, "");
    const int total = r->len + content + described_url_len(url) + 2 + SDP_BODY_LEN + 1;
    return content > 0 && total <= r->size;
}

// DESCRIBE: tunes and appends the SDP; the 500 head when the tune fails or
// the reply would not fit (then nothing is tuned). TUNE_PENDING while the
// tune runs (nothing is replied yet), else 0.
static int rtsp_describe(text_buf *r, client_info *client, char *url, int cseq)
{
    const int rc = describe_fits(r, url) ? ParseURL(client, url) : -1;
    if (rc == TUNE_PENDING)
        return rc;
    if (rc >= 0) {
        text_fmt(r, RTSP_CONTENT, SDP_BODY_LEN, url);
        text_fmt(r, "\r\n%s", RTSP_SDP);
        if (!r->overflow)
            return 0;
    }
    rtsp_head(r, 500, cseq, client);
    return 0;
}

// One RTSP request with a CSeq; 0 keeps the connection, -1 (TEARDOWN) closes it.
int rtsp_request(client_info *client, const request *req, int cseq)
{
    const char *method = req->method;
    char *url = req->url;
    if (cfg.verbose > 1 && !client->tn.wait) {
        log_text_buf lm, lu;
        printf("Get '%s' '%s' cseq: %d\n", log_text(&lm, method), log_text(&lu, url), cseq);
    }
    char buf[RTSP_REPLY_SIZE];
    text_buf r;
    text_start(&r, buf, sizeof buf);
    rtsp_head(&r, 200, cseq, client);
    if (strcmp(method, "DESCRIBE") == 0) {
        if (rtsp_describe(&r, client, url, cseq) == TUNE_PENDING)
            return TUNE_PENDING;
    } else if (strcmp(method, "PLAY") == 0) {
        client->dia.setup = true;
        if (client->ses.demux) {
            const int fd = client->ses.demux->fd;
            printf("fd %d add to master\n", fd);
            if (fd <= 0 || fd >= FD_SETSIZE)
                printf("wrong FD %d addToMaster\n", fd);
            client_stream_start(client);
        }
        pat_start(client);
    } else if (strcmp(method, "OPTIONS") == 0) {
        text_fmt(&r, "%s", RTSP_PUBLIC);
    } else if (strcmp(method, "SETUP") == 0) {
        client->dia.setup = true;
        text_fmt(&r, "%s", RTSP_TRANSPORT);
    } else if (strcmp(method, "TEARDOWN") == 0) {
        printf("TEARDOWN\n");
        return -1;
    }
    text_fmt(&r, "\r\n");
    log_text_buf lt;
    printf(" >> '%s' >> \n", log_text(&lt, buf));
    client_queue(client, buf, (int)strlen(buf));
    return 0;
}
