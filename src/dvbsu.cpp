// The server: start-up, the select() loop and the watched descriptor set, the
// client table and its three protocols, service tuning and the demux fan-out.
#include "dvbsu.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sockhlp.h"
#include "tschangepat.h"

client_info client_infos[CLIENT_MAX];
int client_info_count = 0;

fd_set master;
int fdmin = 0;
int fdmax = 0;
int verbose = 16;
int demux_option = TUNE_ZAP;
int stream_sock = -1;
volatile sig_atomic_t bExit = 0;

const char g_OK[] = "OK.\r\n";
const char g_FAIL[] = "FAILED.\r\n";
const char g_STREAM_RESP[] = "HTTP/1.1 200 OK\r\nServer: TARVO\r\nContent-Type: video/mpeg2\r\n\r\n";
static_assert(sizeof g_STREAM_RESP - 1 == STREAM_RESP_LEN, "stream header is 61 bytes");

int control_port = 554;
int stream_port = 2345;
int discovery_port = 600;
int client_send_limit_ms = 3000;
char www_root[4096] = "";

static_assert(TUNE_ZAP == 0x10 && !(TUNE_ZAP & (CLI_CTRL | CLI_STREAM | CLI_RTSP | CLI_HTTP | CLI_NEW)),
              "a client's flags never carry the zap bit");

// The ready set of the current pass; closing a member clears it here too, so
// that a descriptor number reused later in the same pass is not taken as ready.
static fd_set ready;

/* ---------------------------------------------------------------------------
 * Watched descriptor set
 * ------------------------------------------------------------------------- */

void addToMaster(int fd)
{
    if (fd <= 0 || fd >= FD_SETSIZE) {
        printf("wrong FD %d addToMaster\n", fd);
        return;
    }
    FD_SET(fd, &master);
    if (fd > fdmax)
        fdmax = fd;
    else if (fd < fdmin)
        fdmin = fd;
}

// Stops watching fd (the caller closes it in the same step); bounds stay.
void removeFromMaster(int fd)
{
    if (fd <= 0 || fd >= FD_SETSIZE)
        return;
    FD_CLR(fd, &master);
    FD_CLR(fd, &ready);
}

/* ---------------------------------------------------------------------------
 * Client table, chains and pairing
 * ------------------------------------------------------------------------- */

client_info *get_FreeClient()
{
    for (int i = 0; i < CLIENT_MAX; i++) {
        client_info *c = &client_infos[i];
        if (c->sock > 0)
            continue;
        c->flags = 0;
        c->pat_cc = 0;
        c->id[0] = '\0';
        if (verbose > 11)
            printf("return client info index: %d\n", i);
        if (i + 1 >= client_info_count)
            client_info_count = i + 1;
        return c;
    }
    return nullptr;
}

client_info *get_Client(int sock)
{
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock == sock)
            return &client_infos[i];
    return nullptr;
}

client_info *get_Client_uuid(client_info *client)
{
    if (client->id[0] == '\0')
        return nullptr;
    for (int i = 0; i < client_info_count; i++) {
        client_info *s = &client_infos[i];
        if (s->sock > 0 && s != client && s->id[0] != '\0' && strcmp(s->id, client->id) == 0)
            return s;
    }
    return nullptr;
}

// Drops client's partnership; the partner's link back is cleared too.
static void pair_unlink(client_info *client)
{
    client_info *p = client->pair;
    if (p && p->pair == client)
        p->pair = nullptr;
    client->pair = nullptr;
}

// Makes a and b partners, clearing any older link either of them held.
static void pair_link(client_info *a, client_info *b)
{
    if (a->pair != b)
        pair_unlink(a);
    if (b->pair != a)
        pair_unlink(b);
    a->pair = b;
    b->pair = a;
}

client_info *FindConnPair(client_info *client)
{
    if (!(client->flags & CLI_CTRL))
        return client;
    if (client->pair)
        return client->pair;
    client_info *found = get_Client_uuid(client);
    if (!found) {
        printf("uuid not found\n");
        return nullptr;
    }
    pair_link(client, found);
    return found;
}

// The link that points at client on some demux's chain, or null when the
// client is on no chain. A client is on at most one chain.
static client_info **chain_link_of(client_info *client)
{
    for (int i = 0; i < demux_count; i++) {
        client_info **link = &demux_infos[i].clients;
        for (int n = 0; *link && n < CLIENT_MAX; n++, link = &(*link)->next)
            if (*link == client)
                return link;
    }
    return nullptr;
}

// Takes client off the chain it is on, keeping the clients behind it attached.
static void chain_unlink(client_info *client)
{
    client_info **link = chain_link_of(client);
    if (link)
        *link = client->next;
    client->next = nullptr;
}

void connect_client_demux(client_info *client, demux_info *demux)
{
    client_info **link = &demux->clients;
    for (int n = 0; *link && n < CLIENT_MAX; n++, link = &(*link)->next) {
        if (*link == client) {
            printf("client already added2 %d\n", client->sock);
            return;
        }
    }
    chain_unlink(client);
    for (link = &demux->clients; *link; link = &(*link)->next) {
    }
    *link = client;
    client->next = nullptr;
}

// True when an open client receives from demux or is tuned to it.
static bool demux_in_use(const demux_info *demux)
{
    if (demux->clients)
        return true;
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock > 0 && client_infos[i].demux == demux)
            return true;
    return false;
}

// Clears the demux link of every client tuned to a demux that is closing,
// so that nobody acts on a slot that may soon carry another service.
static void demux_forget(const demux_info *demux)
{
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].demux == demux)
            client_infos[i].demux = nullptr;
}

// Stops watching a demux's em2 socket and closes it (the caller checked
// that it is open).
static void em2_drop(demux_info *demux)
{
    removeFromMaster(demux->em2_sock);
    SocketClose(demux->em2_sock, -1);
    demux->em2_sock = -1;
}

// Stops watching a demux's device, closes it and clears every client's link
// to the slot.
static void demux_release(demux_info *demux)
{
    removeFromMaster(demux->fd);
    demux_close(demux);
    demux_forget(demux);
}

// Closes the em2 socket and the device of a demux whose last client left.
static void demux_shutdown(demux_info *demux)
{
    if (demux->em2_sock > 0) {
        printf("close em2_socket2\n");
        em2_drop(demux);
    }
    printf("have one client only, close it\n");
    demux_release(demux);
}

// Gives back the em2 socket and the device of every demux that nobody uses
// any more (after a failed tune, or when its clients left it for another or
// closed), so that its slot is free again.
static void release_unused_demuxes()
{
    for (int i = 0; i < demux_count; i++) {
        demux_info *demux = &demux_infos[i];
        if ((demux->fd <= 0 && demux->em2_sock <= 0) || demux_in_use(demux))
            continue;
        close_em2(demux);
        if (demux->fd > 0) {
            removeFromMaster(demux->fd);
            demux_close(demux);
        }
    }
}

int OnClientClose(client_info *client, int close_demux)
{
    if (client->sock <= 0)
        return -1;
    printf("client %d close\n", client->sock);
    removeFromMaster(client->sock);
    SocketClose(client->sock, -1);
    client->sock = -1;
    demux_info *demux = client->demux;
    const bool alone = demux && demux->clients == client && client->next == nullptr;
    chain_unlink(client);
    if (client_info *partner = client->pair) {
        partner->pair = nullptr;
        client->pair = nullptr;
        OnClientClose(partner, 0);
    }
    client->demux = nullptr;
    if (!close_demux)
        return 0;
    if (demux) {
        printf("have demux %d %d\n", demux->fd, 0);
        if (alone)
            demux_shutdown(demux);
    }
    release_unused_demuxes();
    return 0;
}

uint32_t session_from_addr(const sockaddr_in *peer)
{
    const uint8_t *a = (const uint8_t *)&peer->sin_addr.s_addr;
    const uint8_t *p = (const uint8_t *)&peer->sin_port;
    const uint32_t addr = a[0] | (uint32_t)a[1] << 8 | (uint32_t)a[2] << 16 | (uint32_t)a[3] << 24;
    const uint32_t port = p[0] | (uint32_t)p[1] << 8;
    return addr + port;
}

// Sets client's id to the first len bytes of text, cut to 39 characters.
void copy_id(client_info *client, const char *text, int len)
{
    if (len > CLIENT_ID_SIZE - 1)
        len = CLIENT_ID_SIZE - 1;
    if (len < 0)
        len = 0;
    memcpy(client->id, text, len);
    client->id[len] = '\0';
}

/* ---------------------------------------------------------------------------
 * Control channel
 * ------------------------------------------------------------------------- */

// Decimal numbers separated by any one character; returns how many were stored.
template <typename T>
static int parse_numbers(const char *text, T *values, unsigned count)
{
    unsigned n = 0;
    const char *p = text;
    while (*p && n < count) {
        char *end = nullptr;
        long v = strtol(p, &end, 10);
        values[n++] = (T)v;
        p = end;
        if (*p == '\0')
            break;
        p++;
    }
    return (int)n;
}

int ParseNum32(const char *text, int32_t *values, unsigned count)
{
    return parse_numbers(text, values, count);
}

int ParseNum(const char *text, int16_t *values, unsigned count)
{
    return parse_numbers(text, values, count);
}

// SETTUNER: builds the ten-field reference from the numbers and tunes.
static int cmd_settuner(client_info *client, const char *args)
{
    int32_t v[32] = {};
    ParseNum32(args, v, 32);
    printf("freq: %x, type:%d symrate:%x LFH: %d\n", (unsigned)v[1], v[0], (unsigned)v[2], v[3]);
    const uint32_t n1 = (uint32_t)v[1], n2 = (uint32_t)v[2], n3 = (uint32_t)v[3], n11 = (uint32_t)v[11];
    char ref[DEMUX_REF_SIZE];
    int n = snprintf(ref, sizeof ref, "%X:%X:%X:%X:%X:%X:%X:%X:%X:%X:", 1u, 0u, n3 & 0x1F, n11,
                     n2 >> 16, n2 & 0xFFFF, n1, 0u, 0u, 0u);
    if (n < 0 || n >= (int)sizeof ref)
        return -1;
    int rc = OnSetTuner(client, ref, (int)n11, (int)(n3 >> 5));
    client->tune_rc = rc;
    if (rc >= 0)
        client->pat_cc = 1;
    printf("OnSetTuner :%d\n", rc);
    return rc;
}

// ADDPID (add != 0) and DELPID on the client's demux; 0 or negative.
static int cmd_pids(client_info *client, const char *word, const char *args, int add)
{
    if (client->tune_rc < 0)
        return client->tune_rc;
    int16_t pids[32] = {};
    int n = ParseNum(args, pids, 32);
    if (n == 0 || !client->demux)
        return -1;
    int rc = demux_pids(client->demux, pids, n, add);
    if (rc < 0) {
        printf("%s failed '%s'\n", word, args);
        return rc;
    }
    printf("after demux_pids rc: %d %d\n", n, rc);
    const int fd = client->demux->fd;
    if (fd > 0) {
        printf("fd %d add to master\n", fd);
        addToMaster(fd);
    }
    return 0;
}

// GETTIME: writes "<seconds> OK.\r\n" over line (which has room for 17 bytes); 20.
static int cmd_gettime(char *line)
{
    int n = snprintf(line, 17, "%lu %s", (unsigned long)time(nullptr), g_OK);
    if (n < 0 || n >= 17)
        return -1;
    printf("GETTIME cmd\n");
    return 20;
}

int OnCmd(client_info *client, char *line)
{
    char *space = strchr(line, ' ');
    if (!space) {
        printf("invalid cmd\n");
        return -1;
    }
    *space = '\0';
    const char *args = space + 1;
    printf("fd:%d cmd '%s'\n", client->sock, line);
    if (strcmp(line, "SETID") == 0) {
        copy_id(client, args, (int)strlen(args));
        return 0;
    }
    if (strcmp(line, "SETTUNER") == 0)
        return cmd_settuner(client, args);
    if (strcmp(line, "ADDPID") == 0)
        return cmd_pids(client, line, args, 1);
    if (strcmp(line, "DELPID") == 0)
        return cmd_pids(client, line, args, 0);
    if (strcmp(line, "GETTIME") == 0)
        return cmd_gettime(line);
    printf("unknow cmd\n");
    return 0;
}

int OnClientData(client_info *client, char *text, int length)
{
    char *p = text;
    char *end = text + strnlen(text, length);
    while (p < end) {
        char *cr = (char *)memchr(p, '\r', end - p);
        if (!cr)
            break;
        *cr = '\0';
        int rc = OnCmd(client, p);
        if (rc >= 20) {
            send(client->sock, p, strlen(p), 0);
            break;
        }
        if (rc < 0) {
            printf("cmd failed %d\n", rc);
            send(client->sock, g_FAIL, sizeof g_FAIL - 1, 0);
        } else {
            send(client->sock, g_OK, sizeof g_OK - 1, 0);
        }
        if (cr + 1 >= end)  // the line feed, if any, is the last byte
            break;
        p = cr + 2;
    }
    return 0;
}

/* ---------------------------------------------------------------------------
 * Stream channel
 * ------------------------------------------------------------------------- */

// Reads "SETID <id>" at text into client's id; false when it is no SETID line.
static bool read_stream_id(client_info *client, const char *text)
{
    if (strncmp(text, "SETID", 5) != 0)
        return false;
    const char *p = text + 5;
    while (*p && isspace((unsigned char)*p))
        p++;
    const char *q = p;
    while (*q && !isspace((unsigned char)*q))
        q++;
    if (q == p)
        return false;
    copy_id(client, p, (int)(q - p));
    return true;
}

int OnClientDataStream(client_info *client, char *text, int)
{
    if (!read_stream_id(client, text))
        return -2;
    client_info *partner = get_Client_uuid(client);
    if (partner) {
        pair_link(client, partner);
        printf("connect to ctl %d 0x%x\n", partner->sock, (unsigned)(uintptr_t)partner->demux);
        if (partner->demux) {
            client->pat_cc = 1;
            printf("connect stream %d to the demux %d \n", client->sock, partner->demux->fd);
            connect_client_demux(client, partner->demux);
        }
    } else {
        pair_unlink(client);
    }
    if (send(client->sock, g_STREAM_RESP, STREAM_RESP_LEN, 0) > 0)
        return 0;
    printf("Send to dvb stream failed %d\n", errno);
    return -1;
}

/* ---------------------------------------------------------------------------
 * RTSP and HTTP front end
 * ------------------------------------------------------------------------- */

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
static const char HTTP_FILE_OK[] = "HTTP/1.0 200 OK\r\n\r\n";
static const char HTTP_NOT_FOUND[] = "HTTP/1.0 404 Not Found\r\n\r\n";
static_assert(sizeof RTSP_SDP - 1 == 129, "SDP text is 129 bytes");
constexpr int SDP_BODY_LEN = 129 + 2;

// A reply composed in a fixed buffer; overflow marks a reply that did not fit.
struct reply_buf {
    char *buf;
    int size;
    int len;
    bool overflow;
};

// Appends formatted text; on truncation the reply is marked and left as it was.
static void reply_add(reply_buf *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void reply_add(reply_buf *r, const char *fmt, ...)
{
    if (r->overflow)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(r->buf + r->len, r->size - r->len, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= r->size - r->len) {
        r->overflow = true;
        r->buf[r->len] = '\0';
        return;
    }
    r->len += n;
}

// Starts the reply afresh with the 200 or 500 head.
static void rtsp_head(reply_buf *r, int status, int cseq, const client_info *client)
{
    r->len = 0;
    r->overflow = false;
    r->buf[0] = '\0';
    reply_add(r, RTSP_HEAD, status, cseq, (unsigned long)client->session);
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
        char *cseq = strstr(rtsp + 1, "CSeq: ");
        if (!cseq)
            return -1;
        long long v = strtoll(cseq + 6, nullptr, 10);
        return (v < 0 || v > INT_MAX) ? -1 : (int)v;  // a negative CSeq counts as none
    }
    if (char *http = strstr(space, " HTTP/1.")) {
        *space = '\0';
        *http = '\0';
        *url = space + 1;
        return -2;
    }
    return -1;
}

// Reads the service id, the fourth hexadecimal field of ref; false when absent.
static bool ref_sid(const char *ref, int *sid)
{
    unsigned v = 0;
    if (sscanf(ref, "%*x:%*x:%*x:%x:", &v) != 1)
        return false;
    *sid = (int)v;
    return true;
}

// Tunes client to ref with the service id read from it; -3 when it holds
// none, else OnSetTuner's result.
static int tune_ref(client_info *client, const char *ref)
{
    int sid = 0;
    if (!ref_sid(ref, &sid))
        return -3;
    int rc = OnSetTuner(client, ref, sid, 0);
    if (rc < 0)
        printf("tune failed %d\n", rc);
    return rc;
}

// Numeric form "sid,freq,x&...,pmt": tunes with an empty reference.
static int parse_url_numeric(client_info *client, char *q, char *amp)
{
    *amp = '\0';
    int sid = 0, freq = 0, third = 0;
    int n = sscanf(q, "%d,%d,%d", &sid, &freq, &third);
    if (n < 3) {
        printf("invalid params %d, '%s'\n", n, q);
        return -2;
    }
    int rc = OnSetTuner(client, "", sid, freq);
    if (rc < 0) {
        printf("tune failed %d\n", rc);
        return rc;
    }
    char *comma = strrchr(amp + 1, ',');
    if (comma && client->demux) {
        client->demux->pmt = (int)strtol(comma + 1, nullptr, 10);
        printf("Get pmt pid %d\n", client->demux->pmt);
    }
    return rc;
}

int ParseURL(client_info *client, char *url)
{
    if (strlen(url) <= 4)
        return -1;
    char *query = strchr(url + 4, '?');
    if (!query)
        return -1;
    if (strncmp(query + 1, "ref=", 4) != 0)
        return 0;
    char *q = query + 5;
    if (char *amp = strchr(q, '&'))
        return parse_url_numeric(client, q, amp);
    return tune_ref(client, q);
}

// Length of url as ParseURL leaves it: the numeric form ends before its '&'.
static int described_url_len(const char *url)
{
    const int len = (int)strlen(url);
    const char *query = len > 4 ? strchr(url + 4, '?') : nullptr;
    if (query && strncmp(query + 1, "ref=", 4) == 0)
        if (const char *amp = strchr(query + 5, '&'))
            return (int)(amp - url);
    return len;
}

// True when the DESCRIBE reply for url fits behind the head already in r.
static bool describe_fits(const reply_buf *r, const char *url)
{
    const int content = snprintf(nullptr, 0, RTSP_CONTENT, SDP_BODY_LEN, "");
    const int total = r->len + content + described_url_len(url) + 2 + SDP_BODY_LEN + 1;
    return content > 0 && total <= r->size;
}

// DESCRIBE: tunes and appends the SDP; the 500 head when the tune fails or
// the reply would not fit (then nothing is tuned).
static void rtsp_describe(reply_buf *r, client_info *client, char *url, int cseq)
{
    if (describe_fits(r, url) && ParseURL(client, url) >= 0) {
        reply_add(r, RTSP_CONTENT, SDP_BODY_LEN, url);
        reply_add(r, "\r\n%s", RTSP_SDP);
        if (!r->overflow)
            return;
    }
    rtsp_head(r, 500, cseq, client);
}

// One RTSP request with a CSeq; 0 keeps the connection, -1 (TEARDOWN) closes it.
static int rtsp_request(client_info *client, const char *method, char *url, int cseq)
{
    if (verbose > 1)
        printf("Get '%s' '%s' cseq: %d\n", method, url, cseq);
    char buf[RTSP_REPLY_SIZE];
    reply_buf r = {buf, sizeof buf, 0, false};
    rtsp_head(&r, 200, cseq, client);
    if (strcmp(method, "DESCRIBE") == 0) {
        rtsp_describe(&r, client, url, cseq);
    } else if (strcmp(method, "PLAY") == 0) {
        if (client->demux) {
            printf("fd %d add to master\n", client->demux->fd);
            addToMaster(client->demux->fd);
        }
        client->pat_cc = 1;
    } else if (strcmp(method, "OPTIONS") == 0) {
        reply_add(&r, "%s", RTSP_PUBLIC);
    } else if (strcmp(method, "SETUP") == 0) {
        reply_add(&r, "%s", RTSP_TRANSPORT);
    } else if (strcmp(method, "TEARDOWN") == 0) {
        printf("TEARDOWN\n");
        return -1;
    }
    reply_add(&r, "\r\n");
    printf(" >> '%s' >> \n", buf);
    send(client->sock, buf, strlen(buf), 0);
    return 0;
}

// Resolves a URL path to a file below www_root into out; false when it
// names nothing there or leaves the folder (through ".." or a link).
static bool www_resolve(const char *url, char *out)
{
    while (*url == '/')
        url++;
    char joined[PATH_MAX];
    int n = snprintf(joined, sizeof joined, "%s/%s", www_root, url);
    if (n < 0 || n >= (int)sizeof joined)
        return false;
    if (!realpath(joined, out))
        return false;
    const size_t root_len = strlen(www_root);
    if (strncmp(out, www_root, root_len) != 0)
        return false;
    return root_len == 1 || out[root_len] == '/' || out[root_len] == '\0';
}

// Sends a local file after its header, or the 404; the result is never 0,
// so the connection is closed after the answer.
static int http_file(client_info *client, const char *url)
{
    char path[PATH_MAX];
    int fd = www_resolve(url, path) ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        int rc = (int)send(client->sock, HTTP_NOT_FOUND, sizeof HTTP_NOT_FOUND - 1, 0);
        return rc != 0 ? rc : -1;
    }
    send(client->sock, HTTP_FILE_OK, sizeof HTTP_FILE_OK - 1, 0);
    char buf[RTSP_REPLY_SIZE];
    int rc = -1;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            rc = -1;
            break;
        }
        rc = (int)send(client->sock, buf, n, 0);
        if (rc <= 0)  // the client is gone: reading on would only waste the loop
            break;
    }
    close(fd);
    return rc != 0 ? rc : -1;
}

// HTTP stream request: tunes, sends the stream header and watches the device.
static int http_stream(client_info *client, const char *ref)
{
    printf("tune to '%s'\n", ref);
    int rc = tune_ref(client, ref);
    if (rc < 0)
        return rc;
    printf("fd %d add to master\n", client->demux->fd);
    client->pat_cc = 1;
    if (send(client->sock, g_STREAM_RESP, STREAM_RESP_LEN, 0) < 0) {
        printf("Send to client failed %d\n", errno);
        return 0;
    }
    addToMaster(client->demux->fd);
    return 0;
}

// One HTTP request: a stream when the URL holds "?ref=", else a local file.
static int http_request(client_info *client, const char *url)
{
    client->flags = (client->flags & ~CLI_RTSP) | CLI_HTTP;
    printf("http req '%s'\n", url);
    if (const char *ref = strstr(url, "?ref="))
        return http_stream(client, ref + 5);
    return http_file(client, url);
}

int OnClientDataRTSP(client_info *client, char *message, int)
{
    char *url = nullptr;
    int r = ParseCMD(message, &url);
    if (r >= 0)
        return rtsp_request(client, message, url, r);
    if (r == -2)
        return http_request(client, url);
    return 0;
}

/* ---------------------------------------------------------------------------
 * Service tuning
 * ------------------------------------------------------------------------- */

void close_em2(demux_info *demux)
{
    if (demux->em2_sock <= 0)
        return;
    printf("Close em2 socket %d\n", demux->em2_sock);
    em2_drop(demux);
}

// The demux a new tune goes to: the client's own when it feeds one client
// only, else a free slot; null when none is free.
static demux_info *tune_target(client_info *client)
{
    demux_info *own = client->demux;
    if (own && own->clients && !own->clients->next) {
        printf("client have connected, and which the demux have one client only\n");
        return own;
    }
    demux_info *demux = demux_get_free();
    if (!demux)
        printf("reach the max demux, deline\n");
    return demux;
}

// Tunes demux to ref, with one zap and retry when the receiver has no such
// service and zapping is allowed. The tuner's result.
static int tune_with_zap(client_info *client, demux_info *demux, const char *ref, int sid, int freq)
{
    close_em2(demux);
    int rc = demux_tune(demux, ref, freq, sid, client->flags);
    if (rc < -99 && (demux_option & TUNE_ZAP)) {
        printf("demux_tune %s freq: %d failed, will zap\n", ref, freq);
        if (demux->fd > 0) {
            removeFromMaster(demux->fd);
            demux_close(demux);
        }
        rc = demux_tune(demux, ref, freq, sid, client->flags | TUNE_ZAP);
        if (rc < 0)
            printf("tune faild after zap %d\n", rc);
    } else if (rc < 0) {
        printf("demux_tune %s freq: %d failed\n", ref, freq);
    }
    return rc;
}

// Attaches client, and the connection that receives its stream, to demux.
static void tune_attach(client_info *client, demux_info *demux)
{
    client->pat_cc = 1;
    client->demux = demux;
    if (client_info *receiver = FindConnPair(client)) {
        receiver->pat_cc = 1;
        printf("Get pair %d\n", receiver->sock);
        receiver->demux = demux;
        connect_client_demux(receiver, demux);
    }
}

// Finds a demux for ref (shared, own or free) and tunes it; the tuner's
// result, 0 when shared, -1 when no demux is free.
static int tune_client(client_info *client, const char *ref, int sid, int freq)
{
    demux_info *demux = demux_get_instance(ref, sid, freq);
    if (demux) {
        printf("Ref: %s (%d,%d) have instance, connect it\n", ref, sid, freq);
        tune_attach(client, demux);
        return 0;
    }
    demux = tune_target(client);
    if (!demux)
        return -1;
    int rc = tune_with_zap(client, demux, ref, sid, freq);
    if (rc < 0) {
        client->demux = nullptr;
        return rc;
    }
    if (demux->em2_sock > 0) {
        printf("add em2 socket %d to master\n", demux->em2_sock);
        addToMaster(demux->em2_sock);
    }
    tune_attach(client, demux);
    return rc;
}

int OnSetTuner(client_info *client, const char *ref, int sid, int freq)
{
    if (verbose > 3)
        printf("OnSetTuner ref: %s sid: %d freq: %d\n", ref, sid, freq);
    if (!demux_ref_fits(ref))  // before a slot is chosen, so that none is disturbed
        return -1;
    const int rc = tune_client(client, ref, sid, freq);
    release_unused_demuxes();
    return rc;
}

/* ---------------------------------------------------------------------------
 * Demux fan-out
 * ------------------------------------------------------------------------- */

int do_send(client_info *client, const uint8_t *data, int len)
{
    if (client->flags & CLI_RTSP)
        return (int)send(client->sock, data, len, 0);
    return (int)send(client->sock, data + 4, len - 4, 0);
}

// Sends framed (len bytes) or bare (len - 4) and checks that all of it went;
// a short send means the send time limit ran out and the stream is broken.
static int send_all(client_info *client, const uint8_t *data, int len)
{
    const int want = (client->flags & CLI_RTSP) ? len : len - 4;
    const int rc = do_send(client, data, len);
    return rc == want ? rc : (rc > 0 ? -1 : rc);
}

// Turns Nagle's delay off (on = 1) or back on (0) for a client socket. A
// streaming client wants Nagle: under load the kernel then joins blocks into
// fewer segments, which on loopback costs a third less CPU per byte.
static void set_nodelay(int fd, int on)
{
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Sends a burst of seven PAT packets to client; 0, or -1 when the send failed.
static int send_pat_burst(const demux_info *demux, client_info *client)
{
    uint8_t pat[PAT_BUF_SIZE] = {0x24, 0x00, 0x05, 0x24};
    printf("send pat %d 0x%x, 0x%x(%d), pmt_len: %d\n", client->pat_cc, demux->sid, demux->pmt,
           demux->pmt, -1);
    for (int i = 0; i < PAT_BURST; i++) {
        createPatTs(pat + 4 + i * TS_PACKET_SIZE, (uint16_t)client->pat_cc, 4,
                    (uint16_t)demux->sid, (uint16_t)demux->pmt);
        client->pat_cc++;
    }
    if (send_all(client, pat, PAT_BUF_SIZE) <= 0) {
        printf("send pat failed %d\n", errno);
        return -1;
    }
    if (client->pat_cc > 28) {
        client->pat_cc = 0;
        set_nodelay(client->sock, 0);
    }
    return 0;
}

// Sends one block (with its PAT burst when due) to client; 0, or -1 on failure.
static int feed_client(const demux_info *demux, client_info *client, const uint8_t *buf, int len)
{
    if (client->pat_cc > 0 && demux->pmt > 0 && send_pat_burst(demux, client) < 0)
        return -1;
    int rc = send_all(client, buf, len + 4);
    if (rc <= 0) {
        printf("send to client failed %d, %d\n", len + 4, rc);
        return -1;
    }
    return 0;
}

// A failed read: tolerated (1) up to the 21st in a row, else the read result.
static int demux_read_failed(demux_info *demux, int n)
{
    printf("read failed %d\n", errno);
    perror("in read demux\n");
    const int before = demux->read_errors++;
    return before <= 20 ? 1 : n;
}

int OnDemuxRead(demux_info *demux)
{
    uint8_t buf[4 + DEMUX_READ_MAX];
    buf[0] = 0x24;
    buf[1] = 0x00;
    const int n = (int)read(demux->fd, buf + 4, DEMUX_READ_MAX);
    if (n <= 0)
        return demux_read_failed(demux, n);
    demux->read_errors = 0;
    buf[2] = (uint8_t)(n >> 8);
    buf[3] = (uint8_t)(n & 0xFF);
    client_info *failed[CLIENT_MAX];
    int served = 0, nfailed = 0;
    for (client_info *c = demux->clients; c; c = c->next) {
        if (c->sock <= 0)
            continue;
        if (feed_client(demux, c, buf, n) == 0)
            served++;
        else if (nfailed < CLIENT_MAX)
            failed[nfailed++] = c;
    }
    // Only the clients whose send failed are closed; the others go on.
    for (int i = 0; i < nfailed; i++)
        OnClientClose(failed[i], 0);
    if (served == 0) {
        printf("no client at all\n");
        return -3;
    }
    return n;
}

/* ---------------------------------------------------------------------------
 * Spare stream helpers for client programs
 * ------------------------------------------------------------------------- */

// Sends one 1316-byte datagram to addr.
static int udp_datagram(const ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data)
{
    return (int)sendto(info->sock, data, sizeof info->buf, 0, (const sockaddr *)addr, sizeof *addr);
}

int ts_udp_send(ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data, int len)
{
    const int full = (int)sizeof info->buf;
    int rc = 0;
    if (info->space > 0) {
        uint8_t *tail = info->buf + (full - info->space);
        if (len < info->space) {
            memcpy(tail, data, len);
            info->space -= len;
            return 0;
        }
        memcpy(tail, data, info->space);
        data += info->space;
        len -= info->space;
        info->space = 0;
        rc = udp_datagram(info, addr, info->buf);
        if (rc < 0)
            return rc;
    }
    for (; len >= full; data += full, len -= full) {
        rc = udp_datagram(info, addr, data);
        if (rc < 0)
            return rc;
    }
    if (len > 0) {
        memcpy(info->buf, data, len);
        info->space = full - len;
    }
    return rc;
}

int read_full(int fd, void *buf, int size)
{
    uint8_t *p = (uint8_t *)buf;
    int got = 0;
    while (got < size) {
        int n = (int)read(fd, p + got, size - got);
        if (n <= 0)
            return n;
        got += n;
    }
    return size;
}

/* ---------------------------------------------------------------------------
 * The loop
 * ------------------------------------------------------------------------- */

static int control_sock = -1;
static int discovery_sock = -1;

// Answers one discovery datagram with the server's two ports.
static void on_discovery(int fd, char *buf)
{
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    int n = (int)recvfrom(fd, buf, DISCOVERY_READ_MAX, 0, (sockaddr *)&from, &from_len);
    if (n <= 0)
        return;
    buf[n] = '\0';
    const uint8_t *p = (const uint8_t *)&from.sin_port;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    printf("dis(%d %d %s)<<%s<<\n", from.sin_family, p[0] | p[1] << 8, ip, buf);
    int len = snprintf(buf, RECV_BUF_SIZE, "Tunebrook|34|U|0.0.0.0|%u|C|0.0.0.0|%u|64",
                       (unsigned)stream_port, (unsigned)control_port);
    if (len < 0 || len >= RECV_BUF_SIZE)
        return;
    if (sendto(fd, buf, len, 0, (sockaddr *)&from, from_len) < 0)
        perror("dis send failed");
}

// Gives a demux up: its clients, its em2 socket and its device.
static void demux_give_up(demux_info *demux)
{
    while (client_info *c = demux->clients) {
        if (OnClientClose(c, 0) < 0)
            chain_unlink(c);
    }
    close_em2(demux);
    demux_release(demux);
}

// Text from the receiver on a demux's em2 socket.
static void on_em2(demux_info *demux, int fd, char *buf)
{
    int n = (int)recv(fd, buf, EM2_READ_MAX, 0);
    if (n <= 0) {
        printf("recv failed, close em2 socket\n");
        em2_drop(demux);
        return;
    }
    buf[n] = '\0';
    if (verbose >= 21)
        printf("em2 socket %d<< %s<<\n", fd, buf);
    if (demux->pmt == 0)
        dm8k_parse_lines(demux, buf);
    if (demux->fd > 0)
        addToMaster(demux->fd);
}

// Hands fd to every demux slot that owns it; true when one did.
static bool on_demux_fd(int fd, char *buf)
{
    bool hit = false;
    for (int i = 0; i < demux_count; i++) {
        demux_info *demux = &demux_infos[i];
        if (demux->fd == fd) {
            hit = true;
            if (OnDemuxRead(demux) <= 0)
                demux_give_up(demux);
        } else if (demux->em2_sock == fd) {
            hit = true;
            on_em2(demux, fd, buf);
        }
    }
    return hit;
}

// Gives a client socket its send options: no Nagle delay, so that replies, the
// stream header and the first PAT bursts go out at once (the fan-out turns
// Nagle back on once they are sent), and the send time limit, so a stalled
// player cannot hold the loop.
static void set_send_limit(int fd)
{
    set_nodelay(fd, 1);
    if (client_send_limit_ms <= 0)
        return;
    timeval tv = {client_send_limit_ms / 1000, (client_send_limit_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Accepts a connection on listener into a client slot; -1 when accept() failed.
static int on_accept(int listener)
{
    sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int fd = accept(listener, (sockaddr *)&peer, &peer_len);
    if (fd == -1) {
        perror("Server-accept() error!");
        return -1;
    }
    if (fd >= FD_SETSIZE) {
        printf("connection on socket %d refused: above the descriptors select() can watch\n", fd);
        SocketClose(fd, -1);
        return 0;
    }
    addToMaster(fd);
    client_info *c = get_FreeClient();
    if (!c) {
        printf("no more info available\n");
        removeFromMaster(fd);
        SocketClose(fd, -1);
        return 0;
    }
    const bool ctrl = listener == control_sock;
    c->sock = fd;
    c->flags = (ctrl ? CLI_CTRL : CLI_STREAM) | CLI_NEW;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    printf("New %s socket from %s on socket %d==>%d\n", ctrl ? "Control" : "Stream", ip, fd, listener);
    c->session = session_from_addr(&peer);
    set_send_limit(fd);
    return 0;
}

// Reads a client's data and hands it to its protocol.
static void on_client(client_info *c, int fd, char *buf)
{
    int n = (int)recv(fd, buf, CLIENT_READ_MAX, 0);
    if (n <= 0) {
        printf("Socket close/error %d socket:%d\n", n, fd);
        OnClientClose(c, 1);
        return;
    }
    buf[n] = '\0';
    if (verbose >= 3)
        printf("%d <<%s<<\n", fd, buf);
    if (c->flags & CLI_NEW) {
        if (strncmp(buf, "SETID", 5) != 0)
            c->flags = CLI_RTSP;
        c->flags &= ~CLI_NEW;
    }
    int rc;
    if (c->flags & CLI_CTRL)
        rc = OnClientData(c, buf, n);
    else if (c->flags & CLI_STREAM)
        rc = OnClientDataStream(c, buf, n);
    else
        rc = OnClientDataRTSP(c, buf, n);
    if (rc != 0)
        OnClientClose(c, 1);
}

// Handles one readable descriptor; -1 abandons the rest of the pass.
static int handle_fd(int fd, char *buf)
{
    if (fd == discovery_sock) {
        on_discovery(fd, buf);
        return 0;
    }
    if (on_demux_fd(fd, buf))
        return 0;
    if (fd == control_sock || fd == stream_sock)
        return on_accept(fd);
    if (client_info *c = get_Client(fd))
        on_client(c, fd, buf);
    return 0;
}

// Runs passes of select() until SIGINT or a select() failure.
static void run_loop()
{
    static char buf[RECV_BUF_SIZE];
    while (!bExit) {
        ready = master;
        timeval tv = {5, 0};
        int ret = select(fdmax + 1, &ready, nullptr, nullptr, &tv);
        if (ret == -1) {
            perror("select() error!");
            return;
        }
        if (verbose >= 32)
            printf("Select ret: %d\n", ret);
        int handled = 0;
        for (int fd = fdmin; fd <= fdmax && handled < ret; fd++) {
            if (!FD_ISSET(fd, &ready))
                continue;
            handled++;
            if (handle_fd(fd, buf) < 0)
                break;
        }
    }
}

// Closes the listeners and every demux slot; the process ends after it.
static void shutdown_server()
{
    printf("closing app\n");
    SocketClose(discovery_sock, -1);
    SocketClose(control_sock, stream_sock);
    for (int i = 0; i < demux_count; i++)
        demux_close(&demux_infos[i]);
}

// Writes a constant line from the signal handler.
static void sig_write(const char *line)
{
    ssize_t rc = write(STDOUT_FILENO, line, strlen(line));
    (void)rc;
}

// Installs sig_handle for sig.
static void sig_install(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handle;
    sa.sa_flags = SA_RESTART;  // select() is never restarted, so SIGINT still ends a wait
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void sig_handle(int sig)
{
    const int saved = errno;
    if (sig == SIGINT) {
        bExit = 1;
        sig_write("ctrl +c\n");
    } else if (sig == SIGPIPE) {
        sig_write("SIGPIPE receive, reset it\n");
        sig_install(SIGPIPE);
    } else if (sig == SIGHUP) {
        sig_write("SIGHUP receive\n");
    }
    errno = saved;
}

static const char USAGE[] =
    "usage: dvbsu [-v level] [-p port] [-t] [-u arg] [-s port] [-d port]\n"
    "             [-r host:port] [-a dir] [-w dir] [-c sec] [-R sec] [-h]\n"
    "  -v level      log level (default 16)\n"
    "  -p port       control port: HTTP, RTSP and the control channel (default 554)\n"
    "  -t            no zap and retry when the receiver has no such service\n"
    "  -u arg        accepted, no effect\n"
    "  -s port       stream port (default 2345)\n"
    "  -d port       discovery port, UDP (default 600)\n"
    "  -r host:port  the receiver's web interface (default 127.0.0.1:80)\n"
    "  -a dir        DVB adapter folder holding demux<N> (default /dev/dvb/adapter0)\n"
    "  -w dir        folder that HTTP file requests are served from (default: the working folder)\n"
    "  -c sec        send time limit of client connections, 0 for none (default 3)\n"
    "  -R sec        time limit for the receiver's connect and first answer, 0 for none (default 3)\n"
    "  -h            this text\n";

// Copies text into a setting of size bytes; false when it does not fit.
static bool set_text(char *dst, size_t size, const char *text)
{
    size_t n = strlen(text);
    if (n >= size)
        return false;
    memcpy(dst, text, n + 1);
    return true;
}

// Reads "-r HOST:PORT"; false when it is no dotted IPv4 address and port.
static bool set_receiver(const char *text)
{
    const char *colon = strrchr(text, ':');
    if (!colon || colon == text || (size_t)(colon - text) >= sizeof recv_host)
        return false;
    char host[sizeof recv_host];
    memcpy(host, text, colon - text);
    host[colon - text] = '\0';
    char *end = nullptr;
    long port = strtol(colon + 1, &end, 10);
    in_addr addr;
    if (*end != '\0' || port <= 0 || port > 65535 || inet_aton(host, &addr) == 0)
        return false;
    memcpy(recv_host, host, sizeof host);
    recv_port = (int)port;
    return true;
}

// Reads a time limit in seconds (fractions allowed) as milliseconds; -1 when invalid.
static int parse_seconds_ms(const char *text)
{
    char *end = nullptr;
    double sec = strtod(text, &end);
    if (end == text || *end != '\0' || sec < 0 || sec > 3600)
        return -1;
    return (int)(sec * 1000 + 0.5);
}

// Makes www_root the resolved path of dir; false when it names no folder.
static bool set_www_root(const char *dir)
{
    char resolved[PATH_MAX];
    if (!realpath(dir, resolved))
        return false;
    return set_text(www_root, sizeof www_root, resolved);
}

// Applies one of the settings beyond the fixed options; false on a bad value.
static bool set_option(int opt, const char *arg)
{
    int ms = 0;
    switch (opt) {
    case 's': stream_port = (int)strtol(arg, nullptr, 0); return true;
    case 'd': discovery_port = (int)strtol(arg, nullptr, 0); return true;
    case 'r': return set_receiver(arg);
    case 'a': return set_text(demux_adapter_dir, sizeof demux_adapter_dir, arg);
    case 'w': return set_www_root(arg);
    case 'c':
        ms = parse_seconds_ms(arg);
        client_send_limit_ms = ms;
        return ms >= 0;
    case 'R':
        ms = parse_seconds_ms(arg);
        http_timeout_ms = ms;
        return ms >= 0;
    default: return true;
    }
}

// Reads the command line; 0 to run, 1 after -h, -1 on a bad setting.
static int read_options(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "v:u:tp:s:d:r:a:w:c:R:h")) != -1) {
        switch (opt) {
        case 'v': verbose = (int)strtol(optarg, nullptr, 0); break;
        case 'p': control_port = (int)strtol(optarg, nullptr, 0); break;
        case 't': demux_option &= ~(int)TUNE_ZAP; break;
        case 'u': break;
        case 'h': fputs(USAGE, stdout); return 1;
        case '?': break;
        default:
            if (!set_option(opt, optarg)) {
                fprintf(stderr, "dvbsu: bad value '%s' for -%c\n", optarg, opt);
                return -1;
            }
        }
    }
    if (www_root[0] == '\0' && !set_www_root(".")) {
        fprintf(stderr, "dvbsu: cannot resolve the working folder\n");
        return -1;
    }
    return 0;
}

// Opens the listeners and the discovery socket into master; -1 when a listener fails.
static int open_sockets()
{
    FD_ZERO(&master);
    control_sock = CreateSeverSocket(control_port);
    if (control_sock < 0) {
        printf("Can't listen on %d\n", control_port);
        return -1;
    }
    discovery_sock = SocketOpenUDP(discovery_port, 0);
    if (discovery_sock < 0) {
        printf("Can't listen on %d udp\n", discovery_port);
    } else {
        printf("listen discovery at %d %d\n", discovery_port, discovery_sock);
        FD_SET(discovery_sock, &master);
    }
    FD_SET(control_sock, &master);
    stream_sock = CreateSeverSocket(stream_port);
    if (stream_sock < 0) {
        printf("Can't listen on %d\n", stream_port);
        return -1;
    }
    FD_SET(stream_sock, &master);
    fdmax = control_sock > stream_sock ? control_sock : stream_sock;
    fdmin = control_sock < stream_sock ? control_sock : stream_sock;
    if (discovery_sock > 0 && discovery_sock < fdmin)
        fdmin = discovery_sock;
    return 0;
}

int dvbsu_main(int argc, char **argv)
{
    static char stdout_buf[4096];
    setvbuf(stdout, stdout_buf, _IOLBF, sizeof stdout_buf);
    int rc = read_options(argc, argv);
    if (rc != 0)
        return rc > 0 ? 0 : 2;
    if (open_sockets() < 0)
        return -1;
    sig_install(SIGINT);
    sig_install(SIGPIPE);
    sig_install(SIGHUP);
    run_loop();
    shutdown_server();
    return 0;
}

#ifndef DVBSU_NO_MAIN
int main(int argc, char **argv)
{
    return dvbsu_main(argc, argv);
}
#endif
