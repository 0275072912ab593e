// RTSP and HTTP front end: requests of RTSP and HTTP clients (request_parse,
// ParseURL, OnClientDataRTSP), with tuning through a scripted receiver, HTTP
// files from a folder next to the fuzzer, and the demux fan-out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "proto/request.h"
#include "session.h"
#include "shim.h"

namespace {

// True when s lies within text[0..len).
bool inside(text_slice s, const char *text, size_t len)
{
    return s.at >= text && s.len >= 0 && (size_t)(s.at - text) + (size_t)s.len <= len;
}

// request_parse on the first record: a message that is no request, or whose
// head is refused, is left as it was; else the method ends at the first
// blank, the URL starts behind it and ends, in the head, at the blank before
// the version it names (another RTSP version on the first line); every slice
// lies in the message, header names hold no ':' and values no line end; a
// CSeq is read only from a CSeq line.
void check_request_parse(const uint8_t *data, size_t size)
{
    char *msg = shim::exact_text(data, size);
    const size_t len = strlen(msg);
    char *orig = shim::exact_text((const uint8_t *)msg, len);
    request req;
    const int rc = request_parse(msg, (int)len, &req);
    const char *lf = strchr(orig, '\n');
    const size_t first = lf ? (size_t)(lf - orig) : len;
    if (req.rtsp_words != (memmem(orig, first, " RTSP/", 6) != nullptr))
        shim::fail("request_parse took the first line for RTSP's words wrongly");
    if ((rc < 0) != (len > MSG_MAX))
        shim::fail("request_parse result %d for %zu bytes without a NUL", rc, len);
    const size_t head = (size_t)(req.body.at - msg);
    if (rc < 0 || req.proto == REQ_NONE) {
        if (req.method || req.url || memcmp(msg, orig, len + 1) != 0)
            shim::fail("request_parse changed a message it did not take (result %d)", rc);
    } else {
        const char *space = strchr(orig, ' ');
        const size_t at = space ? (size_t)(space - orig) : len;
        if (!space || req.method != msg || msg[at] != '\0' || req.url != msg + at + 1)
            shim::fail("request_parse method or URL not cut at the first blank");
        const size_t url_end = at + 1 + strlen(req.url);
        if (orig[url_end] != ' ' || req.version.at != msg + url_end + 1 || !inside(req.version, msg, head) ||
            (req.proto == REQ_RTSP_OTHER && url_end >= first))
            shim::fail("request_parse URL not ended at the blank before the version");
        const char *mark = req.proto == REQ_RTSP ? "RTSP/1.0" : req.proto == REQ_HTTP ? "HTTP/1." : "RTSP/";
        if (strncmp(orig + url_end + 1, mark, strlen(mark)) != 0)
            shim::fail("request_parse version %d is not what the line names", req.proto);
        if (!inside(req.path, req.url, strlen(req.url)) || !inside(req.query, req.url, strlen(req.url)))
            shim::fail("request_parse path or query outside the URL");
    }
    for (int i = 0; i < req.header_count; i++) {
        const request_header &h = req.headers[i];
        if (h.name_len == 0 || (size_t)h.name + h.name_len > head || (size_t)h.value + h.value_len > head ||
            memchr(msg + h.name, ':', h.name_len) || memchr(msg + h.value, '\n', h.value_len))
            shim::fail("request_parse header %d is no slice of one line of the head", i);
    }
    if (request_cseq(&req) >= 0 && !strcasestr(orig, "\nCSeq:"))
        shim::fail("request_parse CSeq %d without a CSeq header", request_cseq(&req));
    free(orig);
    free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_request_parse(data, size);
    // Connections 0, 1, 2, 5, 6, 7 and 9 connect to the control port (RTSP and
    // HTTP clients unless they begin with SETID), 3 too (a control connection
    // with SETID), 4 and 8 to the stream port.
    session::run("ccccscccsc", data, size);
    return 0;
}
