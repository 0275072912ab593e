// The receiver's answers: the exchange's head and body handling, and the
// tune of the loop on top of it, with the receiver's answer taken from the
// input. Byte 0 chooses the case, the rest is what the receiver sends:
//   bit 7  the exchange alone, stepped as the loop steps it
//   else   a tune in the loop's passes: bits 1..2 choose the reference;
//          bit 0: the first stream request finds no such service, the zap
//          is answered and the input's answer is the second stream request's
//   bit 3  the answer arrives in pieces of byte 1's value (0: 256) bytes
//   bit 4  connect() goes through EINPROGRESS
//   bit 5  no time limit (http_timeout_ms 0)
//   bit 6  verbose 101
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/close.h"
#include "client/input.h"
#include "client/table.h"
#include "core/loop.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "tune/exchange.h"
#include "tune/tune.h"
#include "shim.h"

namespace {

const char STREAM_REQUEST[] = "GET /web/stream?StreamService=1:0:19:6DCA:44D:1:C00000:0:0:0: HTTP/1.0\r\n\r\n";
constexpr int PASSES_MAX = 10000;

int64_t clock_now = 0;  // the loop's clock, moved on only to a tune's next deadline

// First "\r\n\r\n" in the text buf[0..n) holds (up to a NUL, which ends the
// answer's text): the offset behind it, or -1.
long header_end(const char *buf, size_t n)
{
    const char *at = (const char *)memmem(buf, strnlen(buf, n), "\r\n\r\n", 4);
    return at ? (long)(at - buf + 4) : -1;
}

// The answer as the exchange must see it: pieces are received until the
// head has ended and a body byte is there, the receiver closes or the
// answer buffer is full. The bytes received.
size_t received(const uint8_t *answer, size_t n, size_t piece)
{
    const size_t room = EXCHANGE_ANSWER_SIZE - 1;
    size_t got = 0;
    while (got < room && got < n) {
        size_t take = n - got;
        if (piece > 0 && take > piece)
            take = piece;
        if (take > room - got)
            take = room - got;
        got += take;
        const long end = header_end((const char *)answer, got);
        if (end > 0 && (size_t)end < got)
            break;
    }
    return got;
}

// A status line of 200: "HTTP/1.x 200".
bool status_ok(const char *buf)
{
    return strncmp(buf, "HTTP/1.", 7) == 0 && buf[7] != '\0' && strncmp(buf + 8, " 200", 4) == 0;
}

// The exchange alone, stepped while the receiver connection is ready as
// select() would report it; stops the run unless the answer it kept, its
// result and its body agree with what was sent.
void fuzz_exchange(const uint8_t *answer, size_t n, size_t piece)
{
    exchange_info x;
    memset(&x, 0, sizeof x);
    if (exchange_start(&x, "127.0.0.1", 80, STREAM_REQUEST, clock_now, cfg.http_timeout_ms) < 0) {
        if (shim::receivers_open() != 0)
            shim::fail("a failed exchange start leaves %d receiver connections", shim::receivers_open());
        return;
    }
    int rc = 0;
    for (int i = 0; i < PASSES_MAX && rc == 0; i++) {
        const bool ready = exchange_wants_write(&x) ? shim::receiver_writable(x.sock) : shim::receiver_readable(x.sock);
        if (!ready)
            break;  // only the time limit would end it
        rc = exchange_step(&x);
    }
    const size_t got = received(answer, n, piece);
    if (rc == 1) {
        if ((size_t)x.answer_len != got || x.answer[got] != '\0' || memcmp(x.answer, answer, got) != 0)
            shim::fail("the exchange kept %d bytes, not the %zu received and a NUL", x.answer_len, got);
        const long end = header_end(x.answer, got);
        const bool body = end > 0 && (size_t)end < got && strncmp(x.answer, "HTTP/1.", 7) == 0 && x.answer[7];
        if (exchange_body_any(&x) != (body ? end : -1))
            shim::fail("exchange_body_any %d; the body starts at %ld of %zu", exchange_body_any(&x), end, got);
        if (exchange_body(&x) != (body && status_ok(x.answer) ? end : -1))
            shim::fail("exchange_body %d for an answer %s 200", exchange_body(&x), status_ok(x.answer) ? "of" : "not of");
    } else if (rc < 0 && got > 0 && x.answer_len == 0) {
        shim::fail("the exchange failed with %zu bytes of the answer received", got);
    }
    exchange_close(&x);
    if (shim::receivers_open() != 0)
        shim::fail("the exchange leaves %d receiver connections open", shim::receivers_open());
}

// One pass of the loop with the descriptors narrowed to what select() would
// report: the receiver connections that have something to receive or, when
// written to, are connected. Clients and devices are never ready here. True
// when anything was ready.
bool pass()
{
    static char buf[RECV_BUF_SIZE];
    static int ready[FD_SETSIZE];
    OnPassSetup();
    int n = 0;
    for (int fd = fdmin; fd <= fdmax && fd < FD_SETSIZE; fd++) {
        const bool r = FD_ISSET(fd, &pass_read) && shim::is_receiver(fd) && shim::receiver_readable(fd);
        const bool w = FD_ISSET(fd, &pass_write) && shim::is_receiver(fd) && shim::receiver_writable(fd);
        if (!r)
            FD_CLR(fd, &pass_read);
        if (!w)
            FD_CLR(fd, &pass_write);
        if (r || w)
            ready[n++] = fd;
    }
    for (int i = 0; i < n; i++)
        if (FD_ISSET(ready[i], &pass_read) || FD_ISSET(ready[i], &pass_write))
            OnPassFd(ready[i], buf);
    if (n > 0)
        OnTimers(clock_now);
    return n > 0;
}

// Runs passes until client's tune has ended; while nothing is ready the
// clock moves on to the tune's next deadline, as select() would wait for it.
void settle(client_info *c)
{
    for (int i = 0; i < PASSES_MAX; i++) {
        if (!tune_waiting(c))
            return;
        if (pass())
            continue;
        const int64_t next = tune_deadline(c->tn.wait);
        if (next == INT64_MAX)
            shim::fail("a tune waits for a receiver that will never be ready, without a time limit");
        if (next > clock_now)
            clock_now = next;
        OnTimers(clock_now);
    }
    shim::fail("the tune does not end within %d passes", PASSES_MAX);
}

// A tune of the reference mode chooses in the loop's passes, for a client as
// a handler asks for it; stops the run unless the slot, the receiver
// connections and the devices agree with its result.
void fuzz_tune(uint8_t mode)
{
    static const char *const refs[4] = {
        "1:0:19:6DCA:44D:1:C00000:0:0:0:",
        "",
        // 63 characters, with bytes that go out percent-encoded
        "1:0:1:6DCA:44D:1:C00000:0:0:0:http://x/a b&c#d\x7f\xff%zz............",
        "1:0:1:1:1:1:1:0:0:0:",
    };
    const char *ref = refs[(mode >> 1) & 3];
    client_info *c = get_FreeClient();
    c->sock = shim::client_open();
    c->flags = CLI_HTTP;
    const int64_t start = clock_now;
    int rc = OnSetTuner(c, ref, 28106, 11778);
    if (rc == TUNE_PENDING) {
        settle(c);
        rc = OnSetTuner(c, ref, 28106, 11778);  // the request handed on again
    }
    OnStepEnd();  // as the loop ends the step that handed the request on
    if (rc != 0 && rc != -1 && rc != -3 && rc != TUNE_NO_SERVICE)
        shim::fail("tune result %d", rc);
    if (c->tn.wait)
        shim::fail("the client still waits for a tune after its result");
    if (shim::receiver_connections() > 2 && clock_now - start < ZAP_PAUSE_MS)
        shim::fail("a stream request after a zap without its pause (%lld ms)", (long long)(clock_now - start));
    demux_info *d = c->ses.demux;
    if ((rc >= 0) != (d != nullptr))
        shim::fail("tune %d leaves the client on demux %p", rc, (void *)d);
    const int em2 = d ? d->em2_sock : -1;
    if (shim::receivers_open() != (em2 > 0 ? 1 : 0))
        shim::fail("tune %d leaves %d receiver connections, em2 %d", rc, shim::receivers_open(), em2);
    if (d && (em2 <= 0 || !shim::is_receiver(em2) || !FD_ISSET(em2, &master)))
        shim::fail("em2 socket %d is not open and watched", em2);
    if (d && (strcmp(d->ref, ref) != 0 || d->sid != 28106 || d->freq != 11778))
        shim::fail("tune %d did not record the service", rc);
    if (d)
        shim::check_demux(d);
    else if (shim::devices_open() != 0)
        shim::fail("a failed tune leaves %d devices open", shim::devices_open());
    OnClientClose(c, 1);
    OnStepEnd();
    if (shim::receivers_open() != 0 || shim::devices_open() != 0)
        shim::fail("descriptors left after the client closed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    shim::reset();
    clock_now += 10000000;  // far behind anything the last run left
    OnTimers(clock_now);
    const uint8_t mode = data[0];
    const bool pieces = (mode & 8) && size >= 2;
    const size_t piece = pieces ? (data[1] ? data[1] : 256) : 0;
    const uint8_t *answer = data + (pieces ? 2 : 1);
    const size_t answer_len = size - (pieces ? 2 : 1);
    shim::set_input_answer(answer, answer_len, piece);
    if (mode & 0x20)
        settings_edit()->http_timeout_ms = 0;
    if (mode & 0x40)
        settings_edit()->verbose = 101;
    const char *letter = (mode & 0x10) ? "I" : "i";
    if (mode & 0x80) {
        shim::script_push(letter, 1);
        fuzz_exchange(answer, answer_len, piece);
        return 0;
    }
    if (mode & 1)
        shim::script_push("nz", 2);
    shim::script_push(letter, 1);
    fuzz_tune(mode);
    return 0;
}
