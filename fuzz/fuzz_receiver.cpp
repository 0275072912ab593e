// The receiver's answers: http_get's header and body handling and the tune
// on top of it (demux_tune), with the receiver's answer taken from the input.
// Byte 0 chooses the case, the rest is what the receiver sends:
//   bit 7  http_get alone, with the answer buffer size chosen by bits 0..2
//   else   demux_tune: bit 0 zaps first, bits 1..2 choose the reference
//   bit 3  the answer arrives in pieces of byte 1's value (0: 256) bytes
//   bit 4  connect() goes through EINPROGRESS
//   bit 5  no time limit (http_timeout_ms 0)
//   bit 6  verbose 101
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "net/sockhlp.h"
#include "tune/tune.h"
#include "shim.h"

namespace {

const char STREAM_REQUEST[] = "GET /web/stream?StreamService=1:0:19:6DCA:44D:1:C00000:0:0:0: HTTP/1.0\r\n\r\n";

// First "\r\n\r\n" in buf[0..n): the offset behind it, or -1.
long header_end(const char *buf, size_t n)
{
    const char *at = (const char *)memmem(buf, n, "\r\n\r\n", 4);
    return at ? (long)(at - buf + 4) : -1;
}

// The answer as http_get must see it: pieces are received until the head
// has ended and a body byte is there, the receiver closes or the buffer
// (size bytes with its NUL) is full. The bytes received.
size_t received(const uint8_t *answer, size_t n, size_t piece, int size)
{
    size_t got = 0;
    while (got < (size_t)(size - 1) && got < n) {
        size_t take = n - got;
        if (piece > 0 && take > piece)
            take = piece;
        if (take > (size_t)(size - 1) - got)
            take = (size_t)(size - 1) - got;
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

// http_get into a buffer of the size mode chooses, against the answer
// answer[0..n) sent in pieces; stops the run unless buffer, result and
// length agree with it.
void fuzz_http_get(uint8_t mode, const uint8_t *answer, size_t n, size_t piece)
{
    static const int sizes[8] = {2048, 1, 2, 5, 16, 64, 512, 2047};
    const int size = sizes[mode & 7];
    char *buf = (char *)malloc(size);  // exactly the caller's buffer
    int length = size;
    const int rc = http_get("127.0.0.1", 80, STREAM_REQUEST, buf, &length);
    const size_t got = received(answer, n, piece, size);
    if (got == 0) {
        if (rc != 0 || length != size)
            shim::fail("http_get %d, length %d after an empty answer", rc, length);
    } else {
        if (buf[got] != '\0' || memcmp(buf, answer, got) != 0)
            shim::fail("http_get did not leave the %zu received bytes and a NUL", got);
        const long end = header_end(buf, got);
        if (end > 0 && (size_t)end < got && status_ok(buf)) {
            if (rc <= 0 || !shim::is_receiver(rc) || length != end)
                shim::fail("http_get %d, length %d; the body starts at %ld of %zu", rc, length, end, got);
        } else if (rc != 0 || length != -1) {
            shim::fail("http_get %d, length %d for an answer without a body or not 200", rc, length);
        }
    }
    if (shim::receivers_open() != (rc > 0 ? 1 : 0))
        shim::fail("http_get %d leaves %d receiver connections open", rc, shim::receivers_open());
    if (rc > 0)
        SocketClose(rc, -1);
    free(buf);
}

// demux_tune of the reference mode chooses; stops the run unless the slot,
// the receiver connections and the devices agree with its result.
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
    const unsigned flags = (mode & 1) ? TUNE_ZAP : 0;
    demux_info *d = demux_get_free();
    const int rc = demux_tune(d, ref, 11778, 28106, flags);
    if (rc != 0 && rc != -1 && rc != -3 && rc != TUNE_NO_SERVICE)
        shim::fail("demux_tune result %d", rc);
    if (flags && shim::receiver_connections() > 1 && shim::zap_pauses() != 1)
        shim::fail("zap without its pause (%d)", shim::zap_pauses());
    if (shim::receivers_open() != (d->em2_sock > 0 ? 1 : 0))
        shim::fail("demux_tune %d leaves %d receiver connections, em2 %d", rc, shim::receivers_open(),
                   d->em2_sock);
    if (d->em2_sock > 0 && !shim::is_receiver(d->em2_sock))
        shim::fail("em2 socket %d is not open", d->em2_sock);
    if (rc >= 0 && (d->em2_sock <= 0 || strcmp(d->ref, ref) != 0 || d->sid != 28106 || d->freq != 11778))
        shim::fail("tune %d did not record the service", rc);
    if (rc == TUNE_NO_SERVICE && d->em2_sock != 0)
        shim::fail("a service the receiver does not have left em2 %d", d->em2_sock);
    shim::check_demux(d);
    close_em2(d);
    removeFromMaster(d->fd);
    demux_close(d);
    if (shim::receivers_open() != 0 || shim::devices_open() != 0)
        shim::fail("descriptors left after the demux closed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    shim::reset();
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
        fuzz_http_get(mode, answer, answer_len, piece);
    } else {
        if (mode & 1)
            shim::script_push("z", 1);
        shim::script_push(letter, 1);
        fuzz_tune(mode);
    }
    return 0;
}
