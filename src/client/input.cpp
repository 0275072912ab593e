// Client input: assembled per connection until a message is whole, then
// handed to the handler of the connection's kind.
#include "client/input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/close.h"
#include "client/output.h"
#include "client/table.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/watch.h"
#include "net/admission.h"
#include "demux/dvb_demux_8k.h"
#include "proto/control.h"
#include "proto/framing.h"
#include "proto/front.h"
#include "proto/rtp.h"
#include "proto/stream.h"
#include "text/logtext.h"
#include "tune/tune.h"

char recv_buf[RECV_BUF_SIZE];

// Hands one whole message (NUL-terminated in buf) to the client's protocol;
// the handler's result. A control or stream line with a NUL in it (the
// handlers read it as text up to that byte) is refused: FAILED. on the
// control channel, a close on the stream channel.
static int dispatch(client_info *c, char *buf, int n)
{
    if ((c->flags & (CLI_CTRL | CLI_STREAM)) && memchr(buf, '\0', n - 2)) {
        printf("client %d: line with a NUL byte, refused\n", c->sock);
        if (c->flags & CLI_STREAM)
            return -2;
        client_queue(c, g_FAIL, sizeof g_FAIL - 1);
        return 0;
    }
    if (c->flags & CLI_CTRL)
        return OnClientData(c, buf, n);
    if (c->flags & CLI_STREAM)
        return OnClientDataStream(c, buf, n);
    return OnClientDataRTSP(c, buf, n);
}

// Drops the first n bytes of the client's input.
static void input_consume(client_info *c, int n)
{
    memmove(c->rx.in, c->rx.in + n, c->rx.in_len - n);
    c->rx.in_len -= n;
    c->rx.in[c->rx.in_len] = '\0';
}

// True once an HTTP stream has begun on the client's connection: nothing it
// sends from then on is a request.
static bool http_streaming(const client_info *c)
{
    return (c->flags & CLI_HTTP) && c->link.chain;
}

// Drops all of the client's input.
static void input_drop(client_info *c)
{
    c->rx.in_len = 0;
    c->rx.in[0] = '\0';
}

// The first whole line of a new connection fixes its kind once: text that
// does not begin with "SETID" makes it an RTSP or HTTP connection. False
// while that line is not whole.
static bool input_kind(client_info *c)
{
    if (!(c->flags & CLI_NEW))
        return true;
    int used = 0;
    if (frame_line(c->rx.in, c->rx.in_len, &used) < 0)
        return false;
    if (strncmp(c->rx.in, "SETID", 5) != 0)
        client_set_kind(c, CLI_RTSP);
    client_set_kind(c, c->flags & ~CLI_NEW);
    return true;
}

// Drops what comes between requests on an RTSP connection: interleaved frames
// and empty lines. A frame short enough for RTCP is waited for whole and, on
// the channel above an RTP-over-TCP client's, read as its receiver report.
// False when input ran out.
static bool input_skip_between(client_info *c)
{
    for (;;) {
        if (c->rx.in_skip > 0) {
            const int n = c->rx.in_skip < c->rx.in_len ? c->rx.in_skip : c->rx.in_len;
            input_consume(c, n);
            c->rx.in_skip -= n;
        }
        if (c->rx.in_len == 0)
            return false;
        if (c->rx.in[0] == '\r' || c->rx.in[0] == '\n') {
            input_consume(c, 1);
            continue;
        }
        if (c->rx.in[0] != '$')
            return true;
        const int frame = frame_interleaved(c->rx.in, c->rx.in_len);
        if (frame == 0)
            return false;
        if (frame <= RING_HEAD + RTCP_READ_MAX) {  // fits the input buffer
            if (frame > c->rx.in_len)
                return false;
            rtcp_frame_take(c, (const uint8_t *)c->rx.in, frame, now_ms);
        }
        c->rx.in_skip = frame;
    }
}

// Copies the next whole message of the client's input into buf, as its
// handler takes it: a line with CR LF behind it, or a request as it came,
// with *used set to the input bytes it takes (input_consume drops them once
// the message is handled). Its length, 0 when none is whole yet, -1 when it
// can never fit.
static int input_next(client_info *c, char *buf, int *used)
{
    if (c->rx.lf_skip && c->rx.in_len > 0) {
        c->rx.lf_skip = false;
        if (c->rx.in[0] == '\n')
            input_consume(c, 1);
    }
    if (!input_kind(c))
        return c->rx.in_len >= MSG_MAX ? -1 : 0;
    if (c->flags & (CLI_CTRL | CLI_STREAM)) {
        const int line = frame_line(c->rx.in, c->rx.in_len, used);
        if (line < 0)
            return c->rx.in_len >= MSG_MAX ? -1 : 0;
        memcpy(buf, c->rx.in, line);
        memcpy(buf + line, "\r\n", 3);
        return line + 2;
    }
    if (!input_skip_between(c))
        return 0;
    const int len = frame_request(c->rx.in, c->rx.in_len);
    if (len <= 0)
        return len;
    memcpy(buf, c->rx.in, len);
    buf[len] = '\0';
    *used = len;
    return len;
}

// Refuses a message that does not fit the input buffer: the channel's
// refusal goes out and the connection closes behind it.
static void input_too_long(client_info *c)
{
    static const char RTSP_TOO_LONG[] = "RTSP/1.0 413 Request Entity Too Large\r\n\r\n";
    static const char HTTP_TOO_LONG[] = "HTTP/1.0 413 Request Entity Too Large\r\n\r\n";
    printf("client %d: request longer than %d bytes, refused\n", c->sock, MSG_MAX);
    if ((c->flags & CLI_NEW) && strncmp(c->rx.in, "SETID", 5) != 0)
        client_set_kind(c, CLI_RTSP);
    const char *lf = (const char *)memchr(c->rx.in, '\n', c->rx.in_len);
    const int first = lf ? (int)(lf - c->rx.in) : c->rx.in_len;
    if (c->flags & CLI_CTRL)
        client_queue(c, g_FAIL, sizeof g_FAIL - 1);
    else if (!(c->flags & CLI_STREAM) && memmem(c->rx.in, first, " RTSP/", 6))
        client_queue(c, RTSP_TOO_LONG, sizeof RTSP_TOO_LONG - 1);
    else if (!(c->flags & CLI_STREAM))
        client_queue(c, HTTP_TOO_LONG, sizeof HTTP_TOO_LONG - 1);
    c->rx.in_len = 0;
    client_close_after(c);
}

// Handles the whole messages in the client's input, one at a time, while its
// replies are all sent (a client that does not read its replies is not heard
// either); then sends what is due. Closes the client when it is to be closed.
void input_run(client_info *c, char *buf)
{
    while (c->sock > 0 && !c->close_mark && !replies_pending(c) && !tune_waiting(c)) {
        int used = 0;
        const int n = input_next(c, buf, &used);
        if (n == 0)
            break;
        if (n < 0) {
            input_too_long(c);
            break;
        }
        if (!c->tn.wait)
            c->rx.heard_ms = now_ms;  // a request counts from the moment it is whole
        const int rc = dispatch(c, buf, n);
        if (rc == TUNE_PENDING) {
            client_interest(c);
            return;  // handed on again, whole, once the tune has ended
        }
        if (c->flags & (CLI_CTRL | CLI_STREAM))
            c->rx.lf_skip = c->rx.in[used - 1] == '\r';
        input_consume(c, used);
        c->rx.msgs++;
        if (rc != 0) {
            client_close_after(c);
            break;
        }
        if (http_streaming(c)) {
            input_drop(c);  // what came behind its stream request is no request either
            break;
        }
    }
    if (c->sock > 0 && !c->close_mark && client_flush(c) < 0)
        client_close_mark(c, 1);
    client_interest(c);
}

void input_resume(client_info *c)
{
    input_run(c, recv_buf);
}

void client_read_interest(client_info *c)
{
    if (c->sock > 0 && !c->close_mark)
        watch_read(c->sock, !replies_pending(c) && !tune_waiting(c));
}

void client_interest(client_info *c)
{
    if (c->sock <= 0 || c->close_mark)
        return;
    client_read_interest(c);
    admission_note(c, now_ms);
    pass_due(admission_deadline(c));
}

void OnClientRead(client_info *c, char *buf)
{
    const int fd = c->sock;
    const int room = MSG_MAX - c->rx.in_len;
    const int n = room > 0 ? (int)recv(fd, c->rx.in + c->rx.in_len, room, MSG_DONTWAIT) : -1;
    if (n < 0 && room > 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        printf("Socket close/error %d socket:%d\n", n, fd);
        client_close_mark(c, 1);
        return;
    }
    if (cfg.verbose >= 3) {
        log_text_buf lt;
        printf("%d <<%s<<\n", fd, log_text(&lt, c->rx.in + c->rx.in_len, n));
    }
    c->rx.in_len += n;
    c->rx.in[c->rx.in_len] = '\0';
    if (http_streaming(c)) {
        input_drop(c);
        return;
    }
    input_run(c, buf);
}

int OnClientWritable(client_info *c, char *buf)
{
    if (client_flush(c) < 0) {
        client_close_mark(c, 1);
        return -1;
    }
    if (c->rx.in_len > 0)
        input_run(c, buf);
    else
        client_interest(c);
    return c->sock > 0 && !c->close_mark ? 0 : -1;
}
