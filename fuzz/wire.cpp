// What a client connection's peer receives, checked unit by unit; see wire.h.
#include "wire.h"

#include <cstdio>
#include <cstring>

#include "client/output.h"
#include "demux/ring.h"
#include "proto/control.h"
#include "proto/front.h"
#include "proto/http.h"
#include "proto/rtp.h"
#include "proto/stream.h"
#include "sdp_body.h"
#include "shim.h"

namespace wire {
namespace {

enum Unit : uint8_t { NONE, PACKET, FRAME_HEAD, FRAME, CTRL, HEADER, HTTP, RTSP, FILE_BODY, STATUS_HEAD, STATUS_BODY };
enum Frame : uint8_t { F_UNKNOWN, F_PAT, F_DATA, F_NULLS };

constexpr int TS = shim::TS_SIZE;
constexpr int SDP_LEN = (int)sizeof SDP_BODY - 1;

const char HTTP_404[] = "HTTP/1.0 404 Not Found\r\n\r\n";
const char HTTP_413[] = "HTTP/1.0 413 Request Entity Too Large\r\n\r\n";
const char HTTP_FILE[] = "HTTP/1.0 200 OK\r\n\r\n";
const char RTSP_413[] = "RTSP/1.0 413 Request Entity Too Large\r\n\r\n";
const char RTSP_400[] = "RTSP/1.0 400 Bad Request\r\n\r\n";  // a request that cannot be read
const char HTTP_400[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
const char HTTP_403[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
const char HTTP_503[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
const char HTTP_405[] = "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n\r\n";
const char STATUS_HEAD_START[] = "HTTP/1.0 200 OK\r\nContent-Type: ";

// What an HTTP reply may be, and what follows it.
enum Then { T_STREAM, T_FINAL, T_FILE, T_STATUS };
struct http_reply {
    const char *text;
    Then then;
};
const http_reply HTTP_REPLIES[] = {
    {g_STREAM_RESP, T_STREAM},
    {g_WEB_STREAM_RESP, T_STREAM},  // on the web port
    {HTTP_404, T_FINAL},
    {HTTP_413, T_FINAL},
    {HTTP_FILE, T_FILE},
    {HTTP_403, T_FINAL},
    {HTTP_503, T_FINAL},
    {HTTP_405, T_FINAL},
    {HTTP_400, T_FINAL},
    {STATUS_HEAD_START, T_STATUS},  // the rest of the status page's head varies
};

[[noreturn]] void bad(const Peer *p, const char *what)
{
    shim::fail("connection %d received %s: '%.*s'", p->id, what, p->have, (const char *)p->buf);
}

[[noreturn]] void bad_packet(const Peer *p, const uint8_t *pkt, const char *what)
{
    const bool switched = (p->unit == FRAME || p->unit == FRAME_HEAD) && !(p->framing_now & FRAMED);
    shim::fail("connection %d received %s: %02x %02x %02x %02x | %02x %02x %02x %02x | %02x %02x %02x %02x ...%s",
               p->id, what, pkt[0], pkt[1], pkt[2], pkt[3], pkt[4], pkt[5], pkt[6], pkt[7], pkt[8], pkt[9],
               pkt[10], pkt[11],
               switched ? " (the connection stopped being RTSP half-way through this frame)" : "");
}

bool is_prefix(const uint8_t *buf, int have, const char *text)
{
    const size_t n = strlen(text);
    return (size_t)have <= n && memcmp(buf, text, (size_t)have) == 0;
}

bool equals(const uint8_t *buf, int have, const char *text)
{
    return (size_t)have == strlen(text) && memcmp(buf, text, (size_t)have) == 0;
}

// CRC-32/MPEG-2, bit by bit (the server has its table; this one is apart).
uint32_t crc32_mpeg(const uint8_t *p, int n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < n; i++) {
        crc ^= (uint32_t)p[i] << 24;
        for (int k = 0; k < 8; k++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

int pid_of(const uint8_t *pkt)
{
    return (pkt[1] & 0x1F) << 8 | pkt[2];
}

// A PAT packet: PID 0, a section of one program whose CRC holds, stuffing
// behind it.
bool pat_packet(const uint8_t *pkt)
{
    if (pkt[0] != 0x47 || pid_of(pkt) != 0 || pkt[4] != 0 || pkt[5] != 0)
        return false;
    const uint8_t *sec = pkt + 5;
    const uint32_t crc = (uint32_t)sec[12] << 24 | (uint32_t)sec[13] << 16 | (uint32_t)sec[14] << 8 | sec[15];
    if (crc32_mpeg(sec, 12) != crc)
        return false;
    for (int i = 5 + 16; i < TS; i++)
        if (pkt[i] != 0xFF)
            return false;
    return true;
}

bool null_packet(const uint8_t *pkt)
{
    if (pkt[0] != 0x47 || pkt[1] != 0x1F || pkt[2] != 0xFF || pkt[3] != 0x10)
        return false;
    for (int i = 4; i < TS; i++)
        if (pkt[i] != 0xFF)
            return false;
    return true;
}

// A device packet in the order of its device's packets; in_frame: it must
// follow the one before (one frame is one device read).
void device_order(Peer *p, uint32_t gen, uint32_t serial, bool in_frame)
{
    if (p->have_last && gen == p->last_gen) {
        if (serial <= p->last_serial)
            shim::fail("connection %d received packet %u of device %u after packet %u", p->id, serial, gen,
                       p->last_serial);
        if (serial != p->last_serial + 1) {
            if (in_frame)
                shim::fail("connection %d: frame with packet %u behind packet %u of device %u", p->id, serial,
                           p->last_serial, gen);
            p->gaps++;
        }
    } else if (in_frame) {
        shim::fail("connection %d: frame mixes packets of devices %u and %u", p->id, p->last_gen, gen);
    }
    p->have_last = true;
    p->last_gen = gen;
    p->last_serial = serial;
    p->packets++;
}

// Bare PAT packets of the bursts come seven in a row; anything but a PAT
// packet, or a stream starting again, ends a run of them.
void pat_run_end(Peer *p)
{
    if (p->pat_seg % 7 != 0)
        shim::fail("connection %d received a PAT burst of %d packets", p->id, p->pat_seg);
    p->pat_seg = 0;
}

// PAT packets count on mod 16 from one to the next (from one burst to the
// next and on through the single ones after the bursts); a stream that
// starts again (a new tune, PLAY) starts at 1 with its bursts. (A 1 behind a
// 0 reads as counting on.) True when the packet belongs to the bursts.
bool pat_continuity(Peer *p, const uint8_t *pkt)
{
    const int cc = pkt[3] & 0x0F;
    const bool next = p->pat_cc >= 0 && cc == ((p->pat_cc + 1) & 0x0F);
    if (p->pat_cc >= 0 && !next && cc != 1)
        bad_packet(p, pkt, "a PAT packet out of its count (repeated or lost)");
    if (!next) {
        pat_run_end(p);
        p->pat_total = 0;
    }
    p->pat_cc = cc;
    return p->pat_total++ < 4 * 7;
}

void bare_packet(Peer *p, const uint8_t *pkt)
{
    uint32_t gen = 0, serial = 0;
    if (pat_packet(pkt)) {
        if (pat_continuity(p, pkt))
            p->pat_seg++;
        return;
    }
    pat_run_end(p);
    if (shim::device_packet(pkt, &gen, &serial))
        device_order(p, gen, serial, false);
    else if (null_packet(pkt))
        bad_packet(p, pkt, "a null packet in a bare stream");
    else
        bad_packet(p, pkt, "a packet nobody sent (torn or shifted)");
}

void frame_packet(Peer *p, const uint8_t *pkt)
{
    uint32_t gen = 0, serial = 0;
    const bool first = p->frame_packets++ == 0;
    if (pat_packet(pkt)) {
        if (!first && p->frame_what != F_PAT)
            bad_packet(p, pkt, "a PAT packet inside a data frame");
        pat_continuity(p, pkt);
        if (first) {
            p->frame_pat_start = p->pat_total - 1;
            p->frame_cc0 = pkt[3] & 0x0F;
        }
        p->frame_what = F_PAT;
    } else if (null_packet(pkt)) {
        if (p->frame_what == F_PAT)
            bad_packet(p, pkt, "a null packet in a PAT frame");
        p->frame_what = F_NULLS;
    } else if (shim::device_packet(pkt, &gen, &serial)) {
        if (!first && p->frame_what != F_DATA)
            bad_packet(p, pkt, "a device packet behind PAT or null packets in one frame");
        device_order(p, gen, serial, !first);
        p->frame_what = F_DATA;
    } else {
        bad_packet(p, pkt, "a framed packet nobody sent (torn or shifted)");
    }
}

// The RTP header of a standard client's frame: version 2 without padding,
// extension or CSRC, payload type 33 without marker, the SSRC of its SETUP
// reply, a sequence number one up from the last packet's.
void rtp_head(Peer *p, const uint8_t *h)
{
    const int seq = h[2] << 8 | h[3];
    const uint32_t ssrc = (uint32_t)h[8] << 24 | (uint32_t)h[9] << 16 | (uint32_t)h[10] << 8 | h[11];
    if (h[0] != 0x80 || h[1] != RTP_PT_MP2T)
        shim::fail("connection %d received an RTP header %02x %02x (not version 2, payload type 33)", p->id, h[0],
                   h[1]);
    if (ssrc != p->rtp_ssrc)
        shim::fail("connection %d received RTP of SSRC %08X, its SETUP reply named %08X", p->id, (unsigned)ssrc,
                   (unsigned)p->rtp_ssrc);
    if (p->rtp_seq >= 0 && seq != ((p->rtp_seq + 1) & 0xFFFF))
        shim::fail("connection %d received RTP packet %d behind packet %d", p->id, seq, p->rtp_seq);
    p->rtp_seq = seq;
}

void frame_head(Peer *p)
{
    const int len = p->buf[2] << 8 | p->buf[3];
    const int data = p->frame_rtp ? len - RTP_HEAD : len;
    const int max = p->frame_rtp ? RTP_PAYLOAD : RING_DATA_MAX;
    const int channel = p->frame_rtp ? p->rtp_channel : 0;
    if (p->buf[1] != channel || data <= 0 || data % TS != 0 || data > max)
        shim::fail("connection %d received a %sframe head 24 %02x %02x %02x", p->id, p->frame_rtp ? "RTP " : "",
                   p->buf[1], p->buf[2], p->buf[3]);
    if (p->frame_rtp)
        rtp_head(p, p->buf + RING_HEAD);
    p->frame_left = data;
    p->frame_packets = 0;
    p->frame_what = F_UNKNOWN;
}

// A PAT frame is one of the four bursts of seven, in its place, or a single
// PAT after them.
void frame_end(Peer *p)
{
    if (p->frame_what != F_PAT)
        return;
    const int at = p->frame_pat_start;
    if (p->frame_packets == 7 && at < 4 * 7 && at % 7 == 0)
        return;
    if (p->frame_packets == 7 && p->frame_cc0 == 1) {  // a new first burst behind a counter at 0
        p->pat_total = 7;
        return;
    }
    if (p->frame_packets == 1 && at >= 4 * 7)
        return;
    shim::fail("connection %d received a PAT frame of %d packets after %d PAT packets", p->id, p->frame_packets, at);
}

// The unit that byte c opens on a connection of this kind.
Unit unit_of(Peer *p, Kind kind, unsigned framing, uint8_t c)
{
    const bool framed = (framing & FRAMED) != 0;
    if (p->final_seen)
        shim::fail("connection %d received byte 0x%02x after its last answer", p->id, c);
    if (c != 0x47)
        pat_run_end(p);
    switch (kind) {
    case Kind::ctrl:
        if (c == 'O' || c == 'F' || (c >= '0' && c <= '9'))
            return CTRL;
        if (c == 0x47)
            return PACKET;
        break;
    case Kind::stream:
        if (c == 'H')
            return HEADER;
        if (c == 0x47 && p->header_seen)
            return PACKET;
        break;
    case Kind::web:
        if (c == 'R') {
            p->std_unit = (framing & STANDARD) != 0;
            return RTSP;
        }
        if (c == 'H')
            return HTTP;
        if (c == '$' && framed) {
            p->frame_rtp = (framing & RTP) != 0;
            if (p->frame_rtp && p->rtp_channel < 0)
                shim::fail("connection %d received an RTP frame before a SETUP reply named its channel", p->id);
            return FRAME_HEAD;
        }
        if (c == 0x47 && !framed && p->header_seen)
            return PACKET;
        break;
    }
    shim::fail("connection %d (%s%s%s) received byte 0x%02x where no answer of its kind starts", p->id,
               kind == Kind::ctrl ? "control" : kind == Kind::stream ? "stream" : "RTSP/HTTP",
               framed ? ", framed" : "", framing & STANDARD ? ", standard RTSP" : "", c);
}

// The replies of a kind whose text is fixed: the bits of those that the text
// so far, checked one byte at a time, may still become.
uint16_t narrow(const Peer *p, uint16_t cand, const char *const *texts, int count)
{
    const int at = p->have - 1;
    const char c = (char)p->buf[at];
    for (int i = 0; i < count; i++)
        if ((cand & (1u << i)) && ((size_t)at >= strlen(texts[i]) || texts[i][at] != c))
            cand &= (uint16_t)~(1u << i);
    return cand;
}

// A control reply so far: true when whole; stops the run when it cannot
// become one. Bit 0 "OK.", bit 1 "FAILED.", bit 2 the time ("<seconds> OK.").
bool ctrl_text(Peer *p)
{
    static const char *const texts[2] = {g_OK, g_FAIL};
    const uint8_t c = p->buf[p->have - 1];
    if (p->have == 1)
        p->cand = (c >= '0' && c <= '9') ? 4 : 3;
    if (p->cand == 4) {
        int i = 0;
        while (i < p->have && p->buf[i] >= '0' && p->buf[i] <= '9')
            i++;
        if (p->have > 16 || (i < p->have && !is_prefix(p->buf + i, p->have - i, " OK.\r\n")))
            bad(p, "a broken time reply");
        return i < p->have && equals(p->buf + i, p->have - i, " OK.\r\n");
    }
    p->cand = narrow(p, p->cand, texts, 2);
    if (p->cand == 0)
        bad(p, "a broken control reply");
    return equals(p->buf, p->have, texts[p->cand == 1 ? 0 : 1]);
}

// An HTTP reply so far: true when whole (and what follows it is noted).
bool http_text(Peer *p)
{
    constexpr int N = (int)(sizeof HTTP_REPLIES / sizeof HTTP_REPLIES[0]);
    static_assert(N <= 16, "one bit per reply");
    const char *texts[N];
    for (int i = 0; i < N; i++)
        texts[i] = HTTP_REPLIES[i].text;
    if (p->have == 1)
        p->cand = (uint16_t)((1u << N) - 1);
    p->cand = narrow(p, p->cand, texts, N);
    if (p->cand == 0)
        bad(p, "a broken HTTP reply");
    for (int i = 0; i < N; i++) {
        const http_reply &r = HTTP_REPLIES[i];
        if (!(p->cand & (1u << i)) || (size_t)p->have != strlen(r.text))
            continue;
        if (r.then == T_STREAM) {
            p->header_seen = true;
            p->headers++;
        } else if (r.then == T_FINAL) {
            p->final_seen = true;
        }
        p->file_base = 0;
        p->file_len = 0;
        if (r.then == T_STATUS) {
            p->unit = STATUS_HEAD;
            return false;  // the head goes on
        }
        p->unit = r.then == T_FILE ? FILE_BODY : NONE;
        return true;
    }
    return false;
}

// The line of text at *at up to its CR LF (which must come before end): its
// length, *at moved behind it; -1 when there is no CR LF.
int next_line(const char **at, const char *end, const char **line)
{
    const char *crlf = (const char *)memmem(*at, (size_t)(end - *at), "\r\n", 2);
    if (!crlf)
        return -1;
    *line = *at;
    const int n = (int)(crlf - *at);
    *at = crlf + 2;
    return n;
}

bool line_is(const char *line, int n, const char *text)
{
    return (size_t)n == strlen(text) && memcmp(line, text, (size_t)n) == 0;
}

// "NAME: <digits>"
bool line_number(const char *line, int n, const char *name)
{
    const int k = (int)strlen(name);
    if (n <= k || memcmp(line, name, (size_t)k) != 0)
        return false;
    for (int i = k; i < n; i++)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return true;
}

// A whole RTSP reply, line by line: the 413 or the 400, or the status line (200 or 500),
// the fixed lines with CSeq and Session, the line of the method (Public,
// Transport, or the SDP's three with Content-Base quoting the client's URL),
// the empty line, and the SDP body only behind its Content-Length.
void rtsp_reply(Peer *p)
{
    if (equals(p->buf, p->have, RTSP_413) || equals(p->buf, p->have, RTSP_400)) {
        p->final_seen = true;
        return;
    }
    if (memchr(p->buf, '\0', (size_t)p->have))
        bad(p, "an RTSP reply with a NUL byte");
    const char *at = (const char *)p->buf;
    const char *end = (const char *)p->buf + (p->describe ? p->have - SDP_LEN : p->have);
    const char *line = nullptr;
    int n = next_line(&at, end, &line);
    if (!line_is(line, n, "RTSP/1.0 200 OK") && !line_is(line, n, "RTSP/1.0 500 OK"))
        bad(p, "an RTSP reply of an unknown status");
    static const char *const fixed[5] = {"Server: RUX_K7Q4", "CSeq: ", "Session: ", "Timeshift-Status: 0",
                                         "User-Agent: BEK RTSP 1.0"};
    for (int i = 0; i < 5; i++) {
        n = next_line(&at, end, &line);
        if (i == 1 || i == 2 ? !line_number(line, n, fixed[i]) : !line_is(line, n, fixed[i]))
            bad(p, "an RTSP reply whose fixed lines are broken");
    }
    n = next_line(&at, end, &line);
    if (p->describe) {
        // The URL may hold anything but the end of a request: it ends at the
        // empty line in front of the body.
        bool ok = line_is(line, n, "Content-Length: 131");
        n = next_line(&at, end, &line);
        ok = ok && line_is(line, n, "Content-Type: application/sdp");
        if (!ok || end - at < 14 + 4 || memcmp(at, "Content-Base: ", 14) != 0 ||
            memcmp(end - 4, "\r\n\r\n", 4) != 0)
            bad(p, "a DESCRIBE reply whose head is broken");
        return;
    }
    if (line_is(line, n, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN") ||
        line_is(line, n, "Transport: MP2T/TCP;unicast;interleaved=0-1;mode=PLAY;"))
        n = next_line(&at, end, &line);
    if (n != 0 || at != end)
        bad(p, "an RTSP reply with lines of no request");
}

// ---- Standard RTSP replies ----

// "NAME" followed by digits up to the end of the line (or up to stop); the
// number in *value.
bool digits_after(const char *line, int n, const char *name, long *value, char stop = 0)
{
    const int k = (int)strlen(name);
    if (n <= k || memcmp(line, name, (size_t)k) != 0)
        return false;
    long v = 0;
    int i = k;
    for (; i < n && line[i] != stop; i++) {
        if (line[i] < '0' || line[i] > '9' || v > 999999999L)
            return false;
        v = v * 10 + (line[i] - '0');
    }
    *value = v;
    return i > k;
}

// The last place name occurs in line[0..n), or null.
const char *last_of(const char *line, int n, const char *name)
{
    const int k = (int)strlen(name);
    for (int i = n - k; i >= 0; i--)
        if (memcmp(line + i, name, (size_t)k) == 0)
            return line + i;
    return nullptr;
}

// Eight upper-case hex digits at s.
bool hex8(const char *s)
{
    for (int i = 0; i < 8; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    return true;
}

// A status line of a code the server answers with its reason.
bool std_status(const char *line, int n, int *status)
{
    static const struct {
        int code;
        const char *text;
    } known[] = {
        {200, "RTSP/1.0 200 OK"},
        {400, "RTSP/1.0 400 Bad Request"},
        {404, "RTSP/1.0 404 Not Found"},
        {454, "RTSP/1.0 454 Session Not Found"},
        {455, "RTSP/1.0 455 Method Not Valid in This State"},
        {459, "RTSP/1.0 459 Aggregate Operation Not Allowed"},
        {461, "RTSP/1.0 461 Unsupported Transport"},
        {500, "RTSP/1.0 500 Internal Server Error"},
        {501, "RTSP/1.0 501 Not Implemented"},
        {503, "RTSP/1.0 503 Service Unavailable"},
        {505, "RTSP/1.0 505 RTSP Version Not Supported"},
        {551, "RTSP/1.0 551 Option not supported"},
    };
    for (const auto &k : known)
        if (line_is(line, n, k.text)) {
            *status = k.code;
            return true;
        }
    return false;
}

// "Session: X;timeout=60", X 16 hex digits, the same id on every reply of
// the connection.
bool std_session(Peer *p, const char *line, int n)
{
    static const char tail[] = ";timeout=60";
    if (n != 9 + 16 + (int)sizeof tail - 1 || memcmp(line, "Session: ", 9) != 0 || !hex8(line + 9) ||
        !hex8(line + 17) || memcmp(line + 25, tail, sizeof tail - 1) != 0)
        return false;
    if (p->session[0] && memcmp(p->session, line + 9, 16) != 0)
        bad(p, "a standard RTSP reply naming another session");
    memcpy(p->session, line + 9, 16);
    p->session[16] = '\0';
    return true;
}

// "Date: Www, DD Mmm YYYY HH:MM:SS GMT".
bool std_date(const char *line, int n)
{
    static const char form[] = "Date: Aaa, 00 Aaa 0000 00:00:00 GMT";
    if (n != (int)sizeof form - 1)
        return false;
    for (int i = 0; i < n; i++) {
        const char f = form[i], c = line[i];
        if (f == '0' ? !(c >= '0' && c <= '9') : f == 'A' ? !(c >= 'A' && c <= 'Z') :
            f == 'a' ? !(c >= 'a' && c <= 'z') : c != f)
            return false;
    }
    return true;
}

// SETUP's Transport line: interleaved TCP (its channel and SSRC are kept for
// the frames), or unicast UDP.
bool std_transport(Peer *p, const char *line, int n)
{
    char text[300];
    if (n >= (int)sizeof text)
        return false;
    memcpy(text, line, (size_t)n);
    text[n] = '\0';
    int a = -1, b = -1, used = 0;
    unsigned ssrc = 0;
    if (sscanf(text, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%8X%n", &a, &b, &ssrc, &used) == 3 &&
        used == n && a >= 0 && a <= 255 && b >= 0 && hex8(text + n - 8)) {
        p->rtp_channel = a;
        p->rtp_ssrc = ssrc;
        return true;
    }
    return strncmp(text, "Transport: RTP/AVP;unicast;client_port=", 39) == 0 && strstr(text, ";ssrc=") != nullptr;
}

// The SDP of a DESCRIBE reply: one MP2T stream of payload type 33.
void std_sdp(Peer *p, const uint8_t *body, int len)
{
    static const char *const lines[] = {"\r\ns=dvbsu\r\n", "\r\nc=IN IP4 0.0.0.0\r\n", "\r\nt=0 0\r\n",
                                        "\r\nm=video 0 RTP/AVP 33\r\n", "\r\na=rtpmap:33 MP2T/90000\r\n"};
    static const char tail[] = "\r\na=control:track0\r\n";
    const int tail_len = (int)sizeof tail - 1;
    bool ok = len > 10 && memcmp(body, "v=0\r\no=- ", 9) == 0 && !memchr(body, 0, (size_t)len) && len >= tail_len &&
              memcmp(body + len - tail_len, tail, (size_t)tail_len) == 0;
    for (const char *l : lines)
        ok = ok && memmem(body, (size_t)len, l, strlen(l)) != nullptr;
    if (!ok)
        bad(p, "a DESCRIBE reply whose SDP is broken");
}

// The head of a standard reply, line by line: status, CSeq (none on the
// 400 for a request without one, nor on a 505 to one), Date, Server, the
// Session once SETUP made one, then one block of the method (Public; the
// SDP's Content-Type, Content-Base and Content-Length; Transport; Range and
// RTP-Info), only behind a 200, or the Unsupported line of a 551. The
// body's length, 0 without one.
int std_head(Peer *p)
{
    if (memchr(p->buf, '\0', (size_t)p->head_end))
        bad(p, "a standard RTSP reply with a NUL byte");
    const char *at = (const char *)p->buf;
    const char *end = (const char *)p->buf + p->head_end;
    const char *line = nullptr;
    int status = 0;
    long value = 0;
    int n = next_line(&at, end, &line);
    if (!std_status(line, n, &status))
        bad(p, "a standard RTSP reply of an unknown status");
    n = next_line(&at, end, &line);
    if (digits_after(line, n, "CSeq: ", &value))
        n = next_line(&at, end, &line);
    else if (status == 400)
        p->final_seen = true;  // a request without CSeq: the connection closes
    else if (status != 505)
        bad(p, "a standard RTSP reply without its CSeq");
    if (!std_date(line, n))
        bad(p, "a standard RTSP reply without its Date");
    n = next_line(&at, end, &line);
    if (!line_is(line, n, "Server: dvbsu"))
        bad(p, "a standard RTSP reply without its Server line");
    n = next_line(&at, end, &line);
    if (n > 0 && std_session(p, line, n))
        n = next_line(&at, end, &line);
    int body = 0;
    if (n > 0 && status == 200) {
        if (line_is(line, n, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER")) {
            n = next_line(&at, end, &line);
        } else if (line_is(line, n, "Content-Type: application/sdp")) {
            n = next_line(&at, end, &line);
            if (n < 16 || memcmp(line, "Content-Base: ", 14) != 0 || line[n - 1] != '/')
                bad(p, "a DESCRIBE reply without its Content-Base");
            n = next_line(&at, end, &line);
            if (!digits_after(line, n, "Content-Length: ", &value) || value <= 0 || value > 511)
                bad(p, "a DESCRIBE reply without a Content-Length of its SDP");
            body = (int)value;
            n = next_line(&at, end, &line);
        } else if (n > 11 && memcmp(line, "Transport: ", 11) == 0) {
            if (!std_transport(p, line, n))
                bad(p, "a SETUP reply of a broken Transport");
            n = next_line(&at, end, &line);
        } else if (line_is(line, n, "Range: npt=0.000-")) {
            n = next_line(&at, end, &line);
            // The URL is the client's and may hold ";seq=" itself: the
            // numbers are the last two fields.
            const char *rtptime = n > 14 ? last_of(line, n, ";rtptime=") : nullptr;
            const char *seq = rtptime ? last_of(line, (int)(rtptime - line), ";seq=") : nullptr;
            if (n <= 14 || memcmp(line, "RTP-Info: url=", 14) != 0 || !seq || !rtptime ||
                !digits_after(seq, (int)(rtptime - seq), ";seq=", &value) ||
                !digits_after(rtptime, (int)(line + n - rtptime), ";rtptime=", &value))
                bad(p, "a PLAY reply of a broken RTP-Info");
            n = next_line(&at, end, &line);
        }
    } else if (n > 13 && status == 551 && memcmp(line, "Unsupported: ", 13) == 0) {
        n = next_line(&at, end, &line);
    }
    if (n != 0 || at != end)
        bad(p, "a standard RTSP reply with lines of no request");
    return body;
}

// A standard RTSP reply so far: true when whole. Its head ends at the first
// empty line (a URL with a control byte is never echoed); the body is
// exactly what Content-Length announced.
bool rtsp_std_text(Peer *p)
{
    const uint8_t c = p->buf[p->have - 1];
    if (p->head_end == 0) {
        if (c != '\n' || p->have < 4 || memcmp(p->buf + p->have - 4, "\r\n\r\n", 4) != 0)
            return false;
        p->head_end = p->have;
        if (equals(p->buf, p->have, RTSP_413) || equals(p->buf, p->have, RTSP_400)) {
            p->final_seen = true;
            return true;
        }
        p->body_want = std_head(p);
    }
    if (p->have < p->head_end + p->body_want)
        return false;
    if (p->body_want > 0)
        std_sdp(p, p->buf + p->head_end, p->body_want);
    return true;
}

// An RTSP reply so far: true when whole. The header ends at the first empty
// line; behind a Content-Length the reply ends with the SDP body (the URL
// quoted in Content-Base is the client's own and may hold an empty line).
bool rtsp_text(Peer *p)
{
    if (p->have >= RTSP_REPLY_SIZE)
        bad(p, "an RTSP reply longer than the server's reply buffer");
    const uint8_t c = p->buf[p->have - 1];
    if (p->have <= 9 && c != (uint8_t)"RTSP/1.0 "[p->have - 1])
        bad(p, "a broken RTSP reply");
    // Another RTSP version gets the standard 505 on a dialect URL too.
    if (!p->std_unit && p->have == 13 && memcmp(p->buf, "RTSP/1.0 505 ", 13) == 0)
        p->std_unit = true;
    if (p->std_unit)
        return rtsp_std_text(p);
    if (c != '\n')  // every reply ends with a line end
        return false;
    if (p->head_end == 0) {
        if (p->have < 4 || memcmp(p->buf + p->have - 4, "\r\n\r\n", 4) != 0)
            return false;
        p->head_end = p->have;
        p->describe = memmem(p->buf, p->head_end, "Content-Length: ", 16) != nullptr;
        if (!p->describe) {
            rtsp_reply(p);
            return true;
        }
    }
    if (p->have < p->head_end + SDP_LEN || memcmp(p->buf + p->have - SDP_LEN, SDP_BODY, SDP_LEN) != 0)
        return false;
    rtsp_reply(p);
    return true;
}

// The head of the status page or the playlist once its empty line is there:
// one of the three types, the length of the body, no caching. The body follows.
void status_head(Peer *p)
{
    static const char *const types[3] = {"text/html; charset=utf-8", "application/json",
                                         "audio/x-mpegurl; charset=utf-8"};
    const char *text = (const char *)p->buf + sizeof STATUS_HEAD_START - 1;
    int type = -1;
    for (int i = 0; i < 3; i++)
        if (strncmp(text, types[i], strlen(types[i])) == 0 && strncmp(text + strlen(types[i]), "\r\n", 2) == 0)
            type = i;
    if (type < 0)
        bad(p, "a status page of an unknown type");
    text += strlen(types[type]) + 2;
    long len = -1;
    int used = 0;
    if (sscanf(text, "Content-Length: %ld\r\n%n", &len, &used) != 1 || used == 0 || len <= 0 ||
        strcmp(text + used, "Cache-Control: no-store\r\n\r\n") != 0)
        bad(p, "a broken status page head");
    p->frame_left = (int)len;  // the body still to come
    p->frame_what = (uint8_t)type;
    p->unit = STATUS_BODY;
    p->have = 0;
}

// Bytes of the status page: it begins and ends as its type does, holds no
// NUL, and nothing follows it.
void status_bytes(Peer *p, const uint8_t *data, size_t n)
{
    static const char *const starts[3] = {"<!DOCTYPE html>\n", "{\"uptime_s\":", "#EXTM3U\n"};
    static const char *const ends[3] = {"</body></html>\n", "}\n", ""};  // a playlist may be its head line alone
    if (n > (size_t)p->frame_left)
        shim::fail("connection %d received more than the %d bytes its status page announced", p->id,
                   p->frame_left);
    if (memchr(data, 0, n))
        shim::fail("connection %d received a status page with a NUL byte", p->id);
    const char *start = starts[p->frame_what], *end = ends[p->frame_what];
    const size_t start_len = strlen(start), end_len = strlen(end);
    // The first and last bytes are kept (have counts the body so far).
    for (size_t i = 0; i < n; i++) {
        const size_t at = (size_t)p->have + i;
        if (at < start_len && data[i] != (uint8_t)start[at])
            shim::fail("connection %d: the status page does not start as its type does", p->id);
    }
    p->have += (int)n;
    p->frame_left -= (int)n;
    const size_t keep = n < end_len ? n : end_len;  // the tail, for the end check
    memmove(p->buf, p->buf + keep, end_len - keep);
    memcpy(p->buf + end_len - keep, data + n - keep, keep);
    if (p->frame_left == 0) {
        if ((size_t)p->have < start_len + end_len || memcmp(p->buf, end, end_len) != 0)
            shim::fail("connection %d: the status page does not end as its type does", p->id);
        p->unit = NONE;
        p->have = 0;
        p->final_seen = true;
    }
}

// One byte of a text unit; the unit ends when its text is whole.
void text_byte(Peer *p, uint8_t c)
{
    if (p->have >= TEXT_MAX)
        bad(p, "a reply longer than any the server sends");
    p->buf[p->have++] = c;
    bool whole = false;
    switch (p->unit) {
    case CTRL:
        whole = ctrl_text(p);
        if (whole)
            p->replies++;
        break;
    case HEADER:
        if (p->have > STREAM_RESP_LEN || c != (uint8_t)g_STREAM_RESP[p->have - 1])
            bad(p, "a broken stream header");
        whole = p->have == STREAM_RESP_LEN;
        if (whole) {
            p->header_seen = true;
            p->headers++;
        }
        break;
    case HTTP:
        if (http_text(p)) {
            p->have = 0;  // http_text chose the next unit
            return;
        }
        break;
    case RTSP:
        whole = rtsp_text(p);
        break;
    case STATUS_HEAD:
        if (p->have > 200)
            bad(p, "a status page head longer than the server writes");
        if (c == '\n' && p->have >= 4 && memcmp(p->buf + p->have - 4, "\r\n\r\n", 4) == 0) {
            p->buf[p->have] = '\0';
            status_head(p);
        }
        return;
    default:
        break;
    }
    if (whole) {
        p->unit = NONE;
        p->have = 0;
    }
}

// Bytes of a file body: the served file's bytes from its first on, no more.
void file_bytes(Peer *p, const uint8_t *data, size_t n)
{
    if (p->file_len == 0 && n > 0) {
        const shim::www_file *f = shim::www_file_of(data[0]);
        if (!f)
            shim::fail("connection %d received a file body starting 0x%02x, no served file's", p->id, data[0]);
        p->file_base = f->base;
    }
    const shim::www_file *f = shim::www_file_of((uint8_t)p->file_base);
    if (p->file_len + n > f->size)
        shim::fail("connection %d received more than the %zu bytes of %s", p->id, f->size, f->name);
    while (n > 0) {
        const size_t k = n < 65536 ? n : 65536;
        if (!shim::same_bytes(data, shim::www_bytes(f, p->file_len), k))
            shim::fail("connection %d: bytes %zu..%zu of %s differ from the file", p->id, p->file_len,
                       p->file_len + k, f->name);
        p->file_len += k;
        data += k;
        n -= k;
    }
}

// Takes up to want - have bytes of data into the unit's buffer; how many.
size_t take(Peer *p, const uint8_t *data, size_t n, int want)
{
    size_t k = (size_t)(want - p->have);
    if (k > n)
        k = n;
    memcpy(p->buf + p->have, data, k);
    p->have += (int)k;
    return k;
}

}  // namespace

void start(Peer *p, int id)
{
    memset(p, 0, sizeof *p);
    p->id = id;
    p->pat_cc = -1;
    p->rtp_channel = -1;
    p->rtp_seq = -1;
    p->unit = NONE;
}

void feed(Peer *p, Kind kind, unsigned framing, const uint8_t *data, size_t n)
{
    p->framing_now = framing;
    while (n > 0) {
        if (p->unit == NONE) {
            p->unit = unit_of(p, kind, framing, data[0]);
            p->have = 0;
            p->head_end = 0;
            p->body_want = 0;
            p->describe = false;
        }
        size_t used = 1;
        switch (p->unit) {
        case PACKET:
            if (p->have == 0 && n >= (size_t)TS) {  // whole in data: checked where it is
                bare_packet(p, data);
                used = TS;
                p->unit = NONE;
                break;
            }
            used = take(p, data, n, TS);
            if (p->have == TS) {
                bare_packet(p, p->buf);
                p->unit = NONE;
            }
            break;
        case FRAME_HEAD: {
            const int head = p->frame_rtp ? RTP_FRAME_HEAD : RING_HEAD;
            used = take(p, data, n, head);
            if (p->have == head) {
                frame_head(p);
                p->unit = FRAME;
                p->have = 0;
            }
            break;
        }
        case FRAME: {
            if (p->have == 0 && n >= (size_t)TS && p->frame_left >= TS) {
                frame_packet(p, data);
                used = TS;
            } else {
                const int want = p->frame_left < TS - p->have ? p->have + p->frame_left : TS;
                used = take(p, data, n, want);
                if (p->have == TS) {
                    frame_packet(p, p->buf);
                    p->have = 0;
                }
            }
            p->frame_left -= (int)used;
            if (p->frame_left == 0) {
                frame_end(p);
                p->unit = NONE;
            }
            break;
        }
        case FILE_BODY:
            file_bytes(p, data, n);
            used = n;
            break;
        case STATUS_BODY:
            used = n < (size_t)p->frame_left ? n : (size_t)p->frame_left;
            status_bytes(p, data, used);
            break;
        default:
            text_byte(p, data[0]);
            break;
        }
        data += used;
        n -= used;
    }
}

bool whole(const Peer *p)
{
    return p->unit == NONE && p->pat_seg % 7 == 0;
}

void finish(Peer *p)
{
    if (p->unit == FILE_BODY) {
        const shim::www_file *f = shim::www_file_of((uint8_t)p->file_base);
        if (p->file_len > 0 && p->file_len != f->size)
            shim::fail("connection %d was shut down after %zu of the %zu bytes of %s", p->id, p->file_len,
                       f->size, f->name);
        p->unit = NONE;
        p->final_seen = true;
    }
    if (p->unit != NONE)
        shim::fail("connection %d was shut down inside an answer (%d bytes of it sent): '%.*s'", p->id, p->have,
                   p->have, (const char *)p->buf);
    pat_run_end(p);
}

}  // namespace wire
