// The RTSP and HTTP front end: a request's first line and head, the refusals,
// and the dispatch to the dialect, standard RTSP and HTTP.
#include "proto/front.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/output.h"
#include "client/table.h"
#include "demux/chain.h"
#include "proto/http.h"
#include "proto/request.h"
#include "proto/rtsp_dialect.h"
#include "proto/rtsp_std.h"

// Answers a request that cannot be read (a head the parser refuses, a CSeq that is
// missing or no number, a request line of neither RTSP nor HTTP) with 400, in RTSP's words when rtsp, else in HTTP's.
// Never 0: the connection closes behind the answer.
static int refuse_bad_request(client_info *client, bool rtsp)
{
    static const char RTSP_BAD[] = "RTSP/1.0 400 Bad Request\r\n\r\n";
    static const char HTTP_BAD[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    printf("client %d: bad request, refused\n", client->sock);
    if (rtsp)
        client_queue(client, RTSP_BAD, sizeof RTSP_BAD - 1);
    else
        client_queue(client, HTTP_BAD, sizeof HTTP_BAD - 1);
    return 1;
}

// Keeps the User-Agent of req as the client's player name: printable ASCII
// only, markup and quote bytes as '?', cut to CLIENT_AGENT_SIZE - 1 bytes and
// at a CR. A request without one leaves it as it was.
static void note_agent(client_info *client, const request *req)
{
    text_slice v;
    if (!request_header_value(req, "User-Agent", &v))
        return;
    int n = 0;
    for (; n < CLIENT_AGENT_SIZE - 1 && n < v.len && v.at[n] != '\r'; n++) {
        const char c = v.at[n];
        client->req.agent[n] = c >= ' ' && c <= '~' && !strchr("<>&\"'\\", c) ? c : '?';
    }
    while (n > 0 && client->req.agent[n - 1] == ' ')
        n--;
    client->req.agent[n] = '\0';
}

int OnClientDataRTSP(client_info *client, char *message, int length)
{
    request req;
    if (request_parse(message, length, &req) < 0) {
        if (client->flags & CLI_RTP)
            return rtsp_std_refuse(client, 400, -1);
        return refuse_bad_request(client, req.rtsp_words);
    }
    note_agent(client, &req);
    if (req.proto == REQ_NONE)
        return refuse_bad_request(client, req.rtsp_words);
    if (req.proto == REQ_HTTP)
        return http_request(client, &req);
    // A connection that streams the dialect's way stays with the dialect.
    const bool dialect_streaming = client->link.chain && !(client->flags & CLI_RTP);
    const bool standard = (client->flags & CLI_RTP) || (rtsp_std_url(&req) && !dialect_streaming);
    const int cseq = request_cseq(&req);
    if (req.proto == REQ_RTSP_OTHER) {
        const unsigned was_rtp = client->flags & CLI_RTP;
        const int rc = rtsp_std_refuse(client, 505, cseq >= 0 ? cseq : -1);
        if (!standard)
            client_set_kind(client, (client->flags & ~CLI_RTP) | was_rtp);  // a dialect URL's connection stays the dialect's
        return rc;
    }
    if (cseq == REQUEST_BAD_CSEQ)
        return standard ? rtsp_std_refuse(client, 400, -1) : refuse_bad_request(client, true);
    return standard ? rtsp_std_request(client, &req, cseq) : rtsp_request(client, &req, cseq);
}
