// A request parsed once into slices; see request.h.
#include "proto/request.h"

#include <climits>
#include <cstring>
#include <strings.h>

#include "text/numtext.h"

// The line that begins at text[from] (from < len): its bytes up to the LF or
// len, without a CR before the LF; *next is where the line behind it begins.
static text_slice line_at(const char *text, int len, int from, int *next)
{
    const char *lf = (const char *)memchr(text + from, '\n', len - from);
    const int end = lf ? (int)(lf - text) : len;
    *next = lf ? end + 1 : len;
    int n = end - from;
    if (lf && n > 0 && text[end - 1] == '\r')
        n--;
    return {text + from, n};
}

// Where the first word begins in text[from..to), -1 when it is not there.
static int find(const char *text, int from, int to, const char *word)
{
    if (from >= to)
        return -1;
    const void *at = memmem(text + from, to - from, word, strlen(word));
    return at ? (int)((const char *)at - text) : -1;
}

// The end of the head of text[0..len): behind the empty line that follows
// its first line, or len.
static int head_end(const char *text, int len)
{
    int from = 0;
    line_at(text, len, 0, &from);
    while (from < len) {
        const int at = from;
        if (line_at(text, len, at, &from).len == 0)
            return from;
    }
    return len;
}

// Where the blank before the version of the request line is (with
// req->proto set), -1 when the head names none behind the blank at blank.
static int find_version(request *req, int blank, int first_end, int head)
{
    const char *text = req->text;
    int at = find(text, blank + 1, head, " RTSP/1.0");
    req->proto = REQ_RTSP;
    if (at < 0) {
        at = find(text, blank + 1, head, " HTTP/1.");
        req->proto = REQ_HTTP;
    }
    if (at < 0 && blank < first_end) {
        at = find(text, blank + 1, first_end, " RTSP/");
        req->proto = REQ_RTSP_OTHER;
    }
    if (at < 0)
        req->proto = REQ_NONE;
    return at;
}

// Sets the URL's path and query slices: the path is behind "rtsp://HOST"
// in an RTSP request (empty when no '/' follows the host), else the whole
// URL, up to its '?'.
static void split_url(request *req)
{
    const char *path = req->url;
    if (req->proto != REQ_HTTP && strncasecmp(path, "rtsp://", 7) == 0) {
        path = strchr(path + 7, '/');
        if (!path)
            path = req->url + strlen(req->url);
    }
    const char *q = strchr(path, '?');
    const int plen = q ? (int)(q - path) : (int)strlen(path);
    req->path = {path, plen};
    req->query = q ? text_slice{q + 1, (int)strlen(q + 1)} : text_slice{path + plen, 0};
}

// Reads the request line of text's head (up to head; its first line up to
// first_end): method, URL and version, cut in place when the version is
// known. Where the header lines begin.
static int read_request_line(char *text, int first_end, int head, request *req)
{
    int next = 0;
    line_at(text, head, 0, &next);
    const char *blank = (const char *)memchr(text, ' ', head);
    if (!blank)
        return next;
    const int at = (int)(blank - text);
    const int version = find_version(req, at, first_end, head);
    if (version < 0)
        return next;
    req->version = line_at(text, head, version + 1, &next);
    text[at] = '\0';
    text[version] = '\0';
    req->method = text;
    req->url = text + at + 1;
    split_url(req);
    return next;
}

// Adds line, a slice of req's text, to the headers when it has a name and a
// ':'; -1 when the table is full.
static int add_header(request *req, text_slice line)
{
    const char *colon = (const char *)memchr(line.at, ':', line.len);
    if (!colon || colon == line.at)
        return 0;
    if (req->header_count >= REQUEST_HEADERS_MAX)
        return -1;
    const int name_len = (int)(colon - line.at);
    int v = name_len + 1;
    while (v < line.len && (line.at[v] == ' ' || line.at[v] == '\t'))
        v++;
    const int off = (int)(line.at - req->text);
    req->headers[req->header_count++] = {(uint16_t)off, (uint16_t)name_len, (uint16_t)(off + v),
                                         (uint16_t)(line.len - v)};
    return 0;
}

// Starts req afresh for text[0..len): nothing found yet.
static void request_start(request *req, const char *text, int len)
{
    req->text = text;
    req->proto = REQ_NONE;
    req->rtsp_words = false;
    req->method = nullptr;
    req->url = nullptr;
    req->path = req->query = req->version = {text, 0};
    req->body = {text + len, 0};
    req->header_count = 0;
}

int request_parse(char *text, int len, request *req)
{
    request_start(req, text, len);
    int next = 0;
    const int first_end = line_at(text, len, 0, &next).len;
    req->rtsp_words = find(text, 0, first_end, " RTSP/") >= 0;
    const int head = head_end(text, len);
    if (len > MSG_MAX || memchr(text, '\0', head))
        return -1;
    req->body = {text + head, len - head};
    int from = read_request_line(text, first_end, head, req);
    while (from < head) {
        const text_slice line = line_at(text, head, from, &from);
        if (line.len == 0)
            break;  // the empty line: the head ends
        if (add_header(req, line) < 0)
            return -1;  // a message longer than its buffer cannot get here
    }
    return 0;
}

bool request_header_value(const request *req, const char *name, text_slice *value)
{
    const int n = (int)strlen(name);
    for (int i = 0; i < req->header_count; i++) {
        const request_header &h = req->headers[i];
        if (h.name_len == n && strncasecmp(req->text + h.name, name, n) == 0) {
            *value = {req->text + h.value, h.value_len};
            return true;
        }
    }
    *value = {req->text, 0};
    return false;
}

int request_cseq(const request *req)
{
    text_slice v;
    if (!request_header_value(req, "CSeq", &v))
        return REQUEST_BAD_CSEQ;
    while (v.len > 0 && (v.at[v.len - 1] == ' ' || v.at[v.len - 1] == '\t'))
        v.len--;
    int64_t cseq = 0;
    if (num_dec(v.at, v.len, 0, INT_MAX, &cseq) < 0)
        return REQUEST_BAD_CSEQ;
    return (int)cseq;
}
