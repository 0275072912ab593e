// The RTSP and HTTP front end: a request's first line and head, the refusals,
// and the dispatch to the dialect, standard RTSP and HTTP.
#include "proto/front.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/pat.h"
#include "client/output.h"
#include "demux/device_fd.h"
#include "demux/chain.h"
#include "proto/http.h"
#include "proto/rtsp_dialect.h"
#include "proto/rtsp_std.h"
#include "text/numtext.h"

// The CSeq of the header lines that begin behind the first line end in
// text, up to the empty line; CMD_BAD_CSEQ when the first CSeq line holds no
// number of 0 to 2^31-1 alone, or there is none.
static int head_cseq(const char *text)
{
    for (const char *p = strchr(text, '\n'); p && p[1] != '\0'; p = strchr(p + 1, '\n')) {
        const char *line = p + 1;
        if (*line == '\r' || *line == '\n')
            break;  // the empty line: the head ends
        if (strncasecmp(line, "CSeq:", 5) != 0)
            continue;
        const char *v = line + 5;
        v += strspn(v, " \t");
        int64_t cseq = 0;
        const int n = num_dec_lead(v, 0, INT_MAX, &cseq);
        if (n < 0)
            return CMD_BAD_CSEQ;
        v += n;
        v += strspn(v, " \t");
        return (*v == '\r' || *v == '\n' || *v == '\0') ? (int)cseq : CMD_BAD_CSEQ;
    }
    return CMD_BAD_CSEQ;
}

int ParseCMD(char *message, char **url)
{
    char *space = strchr(message, ' ');
    if (!space)
        return -1;
    if (char *rtsp = strstr(space, " RTSP/1.0")) {
        *space = '\0';
        *rtsp = '\0';
        *url = space + 1;
        return head_cseq(rtsp + 1);
    }
    if (char *http = strstr(space, " HTTP/1.")) {
        *space = '\0';
        *http = '\0';
        *url = space + 1;
        return -2;
    }
    return -1;
}

void client_play(client_info *client, bool on)
{
    if (!on || !client->ses.demux) {
        chain_unlink(client);
        return;
    }
    if (client->link.chain != client->ses.demux)
        connect_client_demux(client, client->ses.demux);
    pat_start(client);
    if (client->ses.demux->fd > 0) {
        printf("fd %d add to master\n", client->ses.demux->fd);
        demux_watch_device(client->ses.demux);
    }
}

// True when the head of the message at text[0..len) (up to its empty line)
// holds a NUL byte: a request that no parser can read as it was sent.
static bool head_has_nul(const char *text, int len)
{
    for (int i = 0; i < len; i++) {
        if (text[i] == '\0')
            return true;
        if (text[i] == '\n' && i + 1 < len &&
            (text[i + 1] == '\n' || (text[i + 1] == '\r' && i + 2 < len && text[i + 2] == '\n')))
            return false;
    }
    return false;
}

// Answers a request that cannot be read (a NUL in its head, a CSeq that is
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

// True when the first line of the message at text[0..len) names RTSP.
static bool first_line_rtsp(const char *text, int len)
{
    const char *lf = (const char *)memchr(text, '\n', len);
    return memmem(text, lf ? lf - text : len, " RTSP/", 6) != nullptr;
}

// A request line "METHOD URL RTSP/x.y" of a version other than 1.0: cuts
// method and URL in place as ParseCMD does (*url set) and gives its CSeq
// (CMD_BAD_CSEQ when it has none); -1 when the first line is not so.
static int parse_other_version(char *message, char **url)
{
    const char *lf = strchr(message, '\n');
    char *space = strchr(message, ' ');
    if (!space || (lf && space > lf))
        return -1;
    char *version = strstr(space + 1, " RTSP/");
    if (!version || (lf && version > lf))
        return -1;
    *space = '\0';
    *version = '\0';
    *url = space + 1;
    return head_cseq(version + 1);
}

// Keeps the User-Agent of a request's head (text, NUL-terminated) as the
// client's player name: printable ASCII only, markup and quote bytes as '?',
// cut to CLIENT_AGENT_SIZE - 1 bytes. A head without one leaves it as it was.
static void note_agent(client_info *client, const char *text)
{
    for (const char *p = strchr(text, '\n'); p && p[1] != '\0'; p = strchr(p + 1, '\n')) {
        const char *line = p + 1;
        if (*line == '\r' || *line == '\n')
            return;  // the empty line: the head ends
        if (strncasecmp(line, "User-Agent:", 11) != 0)
            continue;
        const char *v = line + 11;
        v += strspn(v, " \t");
        int n = 0;
        for (; n < CLIENT_AGENT_SIZE - 1 && v[n] != '\r' && v[n] != '\n' && v[n] != '\0'; n++)
            client->ses.agent[n] = v[n] >= ' ' && v[n] <= '~' && !strchr("<>&\"'\\", v[n]) ? v[n] : '?';
        while (n > 0 && client->ses.agent[n - 1] == ' ')
            n--;
        client->ses.agent[n] = '\0';
        return;
    }
}

int OnClientDataRTSP(client_info *client, char *message, int length)
{
    if (!head_has_nul(message, length))
        note_agent(client, message);
    const bool rtsp = first_line_rtsp(message, length);  // before ParseCMD cuts the line
    if (head_has_nul(message, length) && (client->flags & CLI_RTP))
        return rtsp_std_refuse(client, 400, -1);
    if (head_has_nul(message, length))
        return refuse_bad_request(client, rtsp);
    char *url = nullptr;
    int r = ParseCMD(message, &url);
    const int other_cseq = r == -1 && rtsp ? parse_other_version(message, &url) : -1;
    // A connection that streams the dialect's way stays with the dialect.
    const bool dialect_streaming = client->link.chain && !(client->flags & CLI_RTP);
    const bool standard = url && ((client->flags & CLI_RTP) || (rtsp_std_url(url) && !dialect_streaming));
    if (url && r == -1) {  // another RTSP version
        if (!standard && !rtsp)
            return refuse_bad_request(client, true);
        const unsigned was_rtp = client->flags & CLI_RTP;
        const int rc = rtsp_std_refuse(client, 505, other_cseq >= 0 ? other_cseq : -1);
        if (!standard)
            client->flags = (client->flags & ~CLI_RTP) | was_rtp;  // a dialect URL's connection stays the dialect's
        return rc;
    }
    if (r == CMD_BAD_CSEQ)
        return standard ? rtsp_std_refuse(client, 400, -1) : refuse_bad_request(client, true);
    if (r >= 0 && standard) {
        // "METHOD RTSP/1.0" has no URL: the version is taken for it, and no head follows.
        const size_t ulen = strlen(url);
        const char *head = url + ulen < message + length ? url + ulen + 1 : "";
        return rtsp_std_request(client, message, url, head, r);
    }
    if (r >= 0)
        return rtsp_request(client, message, url, r);
    if (r == -2)
        return http_request(client, message, url);
    return refuse_bad_request(client, rtsp);  // neither RTSP nor HTTP
}
