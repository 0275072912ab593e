// An RTSP or HTTP request parsed once into slices of its message: the
// request line's method, URL (its path and query) and version, the header
// lines as name/value pairs, and the body. Handlers look headers up by name
// here instead of searching the text again. Stateless.
#pragma once
#include <cstdint>

#include "proto/framing.h"

// A piece of a message: len bytes at at, not NUL-terminated.
struct text_slice {
    const char *at;
    int len;
};

// One header line, as offsets into the message: the name before the first
// ':', the value behind it with its leading blanks skipped, up to the line
// end (CR LF or LF, not included).
struct request_header {
    uint16_t name, name_len;
    uint16_t value, value_len;
};

// Every header line a message of MSG_MAX bytes can hold: each takes at least
// three bytes (a name, its ':' and a line end), so the table never runs out.
constexpr int REQUEST_HEADERS_MAX = MSG_MAX / 3 + 1;
static_assert(MSG_MAX < UINT16_MAX, "header offsets are 16-bit");
constexpr int REQUEST_BAD_CSEQ = -3;  // an RTSP request without a usable CSeq

// What the request line names.
enum request_proto {
    REQ_NONE,        // no request: no version behind a method and a URL
    REQ_RTSP,        // RTSP/1.0
    REQ_RTSP_OTHER,  // another RTSP version
    REQ_HTTP,        // HTTP/1.x
};

struct request {
    const char *text;    // the message
    int proto;           // request_proto
    bool rtsp_words;     // the first line names RTSP (" RTSP/"): a refusal goes in RTSP's words
    const char *method;  // NUL-terminated in place; null for REQ_NONE
    char *url;           // NUL-terminated in place (ParseURL may cut it further); null for REQ_NONE
    text_slice path;     // of url: up to its '?', behind "rtsp://HOST" when an RTSP one begins so
    text_slice query;    // of url: behind that '?'; empty when there is none
    text_slice version;  // from the version's name to its line's end
    text_slice body;     // behind the empty line
    int header_count;
    request_header headers[REQUEST_HEADERS_MAX];
};

// Parses the message at text[0..len) (a head up to its empty line, then a
// body, NUL-terminated at len, as framing hands it) into req. The request
// line is the method up to the first blank, the URL, and the version: the
// first " RTSP/1.0" of the head behind that blank, else its first " HTTP/1.",
// else a " RTSP/" on the first line; its blank and the method's become NULs.
// The header lines are those behind the version's line (behind the first
// line when there is none); a line without a name and a ':' is no header.
// 0 when the head can be read (REQ_NONE included: nothing is cut); -1 when it
// cannot: a NUL in the head, or a message longer than MSG_MAX.
int request_parse(char *text, int len, request *req);
// The value of the first header called name (any case) in *value; false
// (and *value empty) when there is none.
bool request_header_value(const request *req, const char *name, text_slice *value);
// The CSeq of req: its first CSeq header's value, decimal 0 to 2^31-1 with
// blanks behind it; REQUEST_BAD_CSEQ when it is none or there is none.
int request_cseq(const request *req);
