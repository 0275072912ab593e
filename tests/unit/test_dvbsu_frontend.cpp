// Unit tests of the RTSP and HTTP front end: requests refused, the replies of
// the RTSP methods, DESCRIBE tuning the service of its URL, files served from
// below the web root and HTTP stream requests.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client/client.h"
#include "client/close.h"
#include "client/input.h"
#include "client/output.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "demux/fanout.h"
#include "proto/front.h"
#include "proto/stream.h"
#include "proto/url.h"

#include "sdp_body.h"
#include "server_fixture.h"

namespace {

// A loopback TCP port that refuses connections: bound, never listening.
class RefusingPort {
public:
    // The socket is bound and kept open for as long as the object lives, so the port stays
    // reserved and a connection to it keeps being refused. The default member values are set
    // before this body runs, so they don't overwrite the port number stored through the pointer.
    RefusingPort() { fd_ = refused_loopback_port(&port_); }
    ~RefusingPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// The head of an RTSP reply with the given status (200 or 500).
std::string rtsp_head(int status, int cseq, uint32_t session = SESSION)
{
    // The text ends after the last header line, without the blank line: a caller adds its own
    // headers and then the closing CRLF. The reason phrase stays "OK" for 500 as well, because the
    // replies are compared byte for byte.
    return "RTSP/1.0 " + std::to_string(status) + " OK\r\nServer: RUX_K7Q4\r\nCSeq: " +
           std::to_string(cseq) + "\r\nSession: " + std::to_string(session) +
           "\r\nTimeshift-Status: 0\r\nUser-Agent: BEK RTSP 1.0\r\n";
}

// The whole reply to a successful DESCRIBE of url.
std::string describe_reply(int cseq, const std::string &url)
{
    // The 131 is written out, not computed, so it has to change together with SDP_BODY. SDP_BODY
    // itself starts with a CRLF, which counts towards the 131 bytes and comes after the blank line
    // that ends the head.
    return rtsp_head(200, cseq) + "Content-Length: 131\r\nContent-Type: application/sdp\r\n" +
           "Content-Base: " + url + "\r\n\r\n" + SDP_BODY;
}

// An RTSP request line with its CSeq header.
std::string rtsp_request(const std::string &method, const std::string &url, int cseq)
{
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// Writes text to path; false on failure.
bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The result is kept until after the close, so the descriptor is released when the write fails
    // too.
    bool ok = write_all(fd, text);
    close(fd);
    return ok;
}

// Fixture for tests that hand a request to OnClientDataRTSP and compare what arrives at the other
// end of the client's socket. HTTP requests enter through the same handler, so HttpTest builds on
// this class.
class RtspTest : public ServerTest {
protected:
    // Runs the front end on text; the handler's result, the reply in *reply.
    // The request text handled as the loop hands it on (again once a tune
    // it waits for has ended); the handler's result, the replies in *reply.
    int rtsp(client_info *c, int peer, const std::string &text, std::string *reply)
    {
        // The Message is built inside the lambda, so a second run after a tune parses a fresh copy
        // of the text. A buffer kept from the first run could already be altered, as ParseURL cuts
        // a URL in place.
        const int rc = handled(c, [&] {
            Message m(text);
            return OnClientDataRTSP(c, m.buf, m.len);
        });
        *reply = read_available(peer);
        return rc;
    }
};

// Covers the URLs that ParseURL settles without a tuner: -1 when no usable query is found, 0 for a
// query without a reference, -2 for a bad reference followed by '&', and -3 for a bad reference
// without one.
TEST_F(RtspTest, ParseUrlResultsThatNeedNoTuner)
{
    // Several rows sit one step past a limit: 65536 is above 16 bits, 2147483648 above a signed
    // 32-bit int, hex 10000 above FFFF and hex 100000000 above 32 bits. Others hold text that a
    // lenient number parser would take: a leading space, a sign, a 0x prefix or trailing
    // characters. PMT PIDs 0 and 8191 are refused, the first being the PAT's PID and the second
    // that of null packets.
    struct Case {
        const char *url;
        int result;
        const char *after;  // the URL as ParseURL leaves it
    } cases[] = {
        {"rtsp://h/x", -1, "rtsp://h/x"},
        {"rtsp", -1, "rtsp"},
        {"ab?ref=1:0:1:6DCA:", -1, "ab?ref=1:0:1:6DCA:"},  // '?' before the fifth character
        {"rtsp://h/?foo=1", 0, "rtsp://h/?foo=1"},
        {"rtsp://h/?ref=1,2&x", -2, "rtsp://h/?ref=1,2"},
        {"rtsp://h/?ref=1,2", -3, "rtsp://h/?ref=1,2"},
        {"rtsp://h/?ref=zz", -3, "rtsp://h/?ref=zz"},
        // every number is read whole, in its range, before anything is tuned
        {"rtsp://h/?ref=1,2,3x&x,256", -2, "rtsp://h/?ref=1,2,3x"},
        {"rtsp://h/?ref=65536,2,3&x,256", -2, "rtsp://h/?ref=65536,2,3"},
        {"rtsp://h/?ref=-1,2,3&x,256", -2, "rtsp://h/?ref=-1,2,3"},
        {"rtsp://h/?ref= 1,2,3&x,256", -2, "rtsp://h/?ref= 1,2,3"},
        {"rtsp://h/?ref=1,2147483648,3&x,256", -2, "rtsp://h/?ref=1,2147483648,3"},
        {"rtsp://h/?ref=1,2,99999999999999999999&x,256", -2, "rtsp://h/?ref=1,2,99999999999999999999"},
        {"rtsp://h/?ref=1,2,3,4&x,256", -2, "rtsp://h/?ref=1,2,3,4"},
        {"rtsp://h/?ref=1,2,3&x,0x100", -2, "rtsp://h/?ref=1,2,3"},
        {"rtsp://h/?ref=1,2,3&x,8191", -2, "rtsp://h/?ref=1,2,3"},
        {"rtsp://h/?ref=1,2,3&x,0", -2, "rtsp://h/?ref=1,2,3"},
        {"rtsp://h/?ref=1,2,3&x,", -2, "rtsp://h/?ref=1,2,3"},
        {"rtsp://h/?ref=1:0:1:10000:", -3, "rtsp://h/?ref=1:0:1:10000:"},
        {"rtsp://h/?ref=1:0:1:-6DCA:", -3, "rtsp://h/?ref=1:0:1:-6DCA:"},
        {"rtsp://h/?ref= 1:0:1:6DCA:", -3, "rtsp://h/?ref= 1:0:1:6DCA:"},
        {"rtsp://h/?ref=0x1:0:1:6DCA:", -3, "rtsp://h/?ref=0x1:0:1:6DCA:"},
        {"rtsp://h/?ref=1:0:100000000:6DCA:", -3, "rtsp://h/?ref=1:0:100000000:6DCA:"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        client_info *c = add_client(CLI_RTSP);
        // ParseURL writes into the URL it is given, so it gets a writable copy and not the
        // literal. The cut shows in the -2 rows: "ref=1,2&x" comes back as "ref=1,2".
        char url[256];
        snprintf(url, sizeof url, "%s", k.url);
        EXPECT_EQ(ParseURL(c, url), k.result);
        EXPECT_STREQ(url, k.after);
        // A refused URL must leave the client without a demux, which shows that the numbers are
        // checked before a slot is taken.
        EXPECT_EQ(c->ses.demux, nullptr);
        OnClientClose(c, 1);
    }
}

// The bytes of a literal, NULs included.
template <size_t N>
std::string bytes(const char (&text)[N])
{
    // Takes the length from the array type, because a constructor from a plain pointer would stop
    // at the first NUL. N counts the literal's own terminator, hence the minus one: "a\0b" has N =
    // 4 and gives 3 bytes, matching the Content-Length of 3 in the test below.
    return std::string(text, N - 1);
}

// Which of the two a bad request gets depends on its protocol: an RTSP/1.0 request line gets the
// RTSP form, while an HTTP line or text that names neither, such as "garbage", gets the HTTP form.
const std::string BAD_RTSP = "RTSP/1.0 400 Bad Request\r\n\r\n";
const std::string BAD_HTTP = "HTTP/1.0 400 Bad Request\r\n\r\n";

// The URL holds a well-formed reference, so a demux that stays null shows that these methods do
// not tune. Method names are matched by case and header names are not: "describe" gets the bare
// 200 of an unknown method, while "cseq: 7" is read like CSeq.
TEST_F(RtspTest, RepliesOfTheMethodsWithoutTuning)
{
    const std::string url = "rtsp://10.0.0.1:554/?ref=1:0:1:6DCA:";
    struct Case {
        std::string request;
        std::string reply;
        // 0 is returned when the request was answered and the connection goes on, 1 after a 400,
        // and -1 for TEARDOWN, which sends no reply at all.
        int result;
    } cases[] = {
        {rtsp_request("OPTIONS", url, 1), rtsp_head(200, 1) + "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n", 0},
        {rtsp_request("SETUP", url, 2),
         rtsp_head(200, 2) + "Transport: MP2T/TCP;unicast;interleaved=0-1;mode=PLAY;\r\n\r\n", 0},
        {rtsp_request("PLAY", url, 3), rtsp_head(200, 3) + "\r\n", 0},
        {rtsp_request("describe", url, 4), rtsp_head(200, 4) + "\r\n", 0},
        {rtsp_request("GET_PARAMETER", url, 5), rtsp_head(200, 5) + "\r\n", 0},
        {rtsp_request("TEARDOWN", url, 6), "", -1},
        {"OPTIONS " + url + " RTSP/1.0\r\ncseq: 7\r\n\r\n",
         rtsp_head(200, 7) + "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n", 0},
        {"OPTIONS " + url + " RTSP/1.0\r\n\r\n", BAD_RTSP, 1},
        {"OPTIONS " + url + " RTSP/1.0\r\nCSeq: -1\r\n\r\n", BAD_RTSP, 1},
        {"OPTIONS " + url + " RTSP/1.0\r\nCSeq: 2147483648\r\n\r\n", BAD_RTSP, 1},
        {bytes("OPTIONS\0 ") + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", BAD_RTSP, 1},
        {"OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n", BAD_RTSP, 1},
        {"SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 8\r\nContent-Length: 3\r\n\r\n" + bytes("a\0b"),
         rtsp_head(200, 8) + "\r\n", 0},  // a NUL in the body is the body's business
        {bytes("GET /\0x HTTP/1.0\r\n\r\n"), BAD_HTTP, 1},
        {bytes("\0"), BAD_HTTP, 1},
        {"garbage", BAD_HTTP, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.request);
        int peer = -1;
        client_info *c = add_client(CLI_RTSP, &peer);
        std::string reply;
        int rc = 0;
        std::string log = logged([&] { rc = rtsp(c, peer, k.request, &reply); });
        EXPECT_EQ(rc, k.result);
        EXPECT_EQ(reply, k.reply);
        EXPECT_EQ(c->ses.demux, nullptr);
        // TEARDOWN is the one row with -1. Its reply is empty, so the log line is the proof that
        // the method was recognised.
        if (k.result == -1) {
            EXPECT_NE(log.find("TEARDOWN\n"), std::string::npos);
        }
        OnClientClose(c, 1);
    }
}

TEST_F(RtspTest, StandardSetupReadsTheTransportNumbersStrictly)
{
    demux_info *d = fifo_demux(0, "R:");
    // A single number stands for a pair, so its successor must be in range too: interleaved=4 is
    // granted as 4-5, while 255 is refused because 256 does not fit the one-byte channel of a
    // frame header. When the client lists alternatives separated by commas, the usable first one
    // is granted.
    struct Case {
        const char *transport;
        // The expected text stops at "ssrc=" because the value behind it is not fixed by the test.
        // The comparison is therefore a search for this prefix, not for a whole line.
        const char *granted;  // the Transport line of the 200, null for a 461
    } cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=2-3", "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc="},
        {"RTP/AVP/TCP;unicast;interleaved=4", "RTP/AVP/TCP;unicast;interleaved=4-5;ssrc="},
        {"RTP/AVP/TCP;unicast;interleaved=254-255", "RTP/AVP/TCP;unicast;interleaved=254-255;ssrc="},
        {"RTP/AVP/TCP;interleaved=0-1,RTP/AVP;multicast", "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc="},
        // the strtol() that read 99999999999999999999 as LONG_MAX, then added one
        {"RTP/AVP;unicast;client_port=99999999999999999999-5001", nullptr},
        {"RTP/AVP;unicast;client_port=5000-99999999999999999999", nullptr},
        {"RTP/AVP;unicast;client_port=0-1", nullptr},
        {"RTP/AVP;unicast;client_port=65535", nullptr},  // its pair would be 65536
        {"RTP/AVP;unicast;client_port=5000-65536", nullptr},
        {"RTP/AVP;unicast;client_port=+5000-5001", nullptr},
        {"RTP/AVP;unicast;client_port=5000-", nullptr},
        {"RTP/AVP;unicast;client_port=5000x-5001", nullptr},
        {"RTP/AVP;unicast;client_port=", nullptr},
        {"RTP/AVP;unicast;xclient_port=5000-5001", nullptr},
        {"RTP/AVP;multicast;client_port=5000-5001", nullptr},
        {"RTP/AVP/TCP;unicast;interleaved=256-257", nullptr},
        {"RTP/AVP/TCP;unicast;interleaved=255", nullptr},
        {"RTP/AVP/TCP;unicast;interleaved=-1-0", nullptr},
        {"RTP/AVP/TCP;unicast;interleaved=0x1-2", nullptr},
        {"RTP/AVP/TCP;unicast;interleaved=99999999999999999999", nullptr},
        {"RTP/AVP/TCP;unicast", nullptr},
        {"RTP/AVP/TCPX;unicast;interleaved=0-1", nullptr},
        {"MP2T/TCP;interleaved=0-1", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.transport);
        int peer = -1;
        client_info *c = add_client(CLI_RTSP, &peer);
        // Gives the client its stream directly, without a DESCRIBE and without putting it on the
        // demux's chain, so the outcome depends on the Transport header alone.
        c->ses.demux = d;
        std::string reply;
        const std::string req = std::string("SETUP rtsp://h/rtp/?ref=R:/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: ") +
                                k.transport + "\r\n\r\n";
        // The handler returns 0 for a refused transport as well: a 461 leaves the connection open,
        // so the client can try another SETUP.
        EXPECT_EQ(rtsp(c, peer, req, &reply), 0);
        if (k.granted) {
            EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
            EXPECT_NE(reply.find(std::string("\r\nTransport: ") + k.granted), std::string::npos) << reply;
        } else {
            EXPECT_EQ(reply.rfind("RTSP/1.0 461 Unsupported Transport\r\n", 0), 0u) << reply;
            // A refusal must not leave a half-made transport behind, even when the first number of
            // the pair was valid, as in client_port=5000-65536.
            EXPECT_EQ(c->rtp.mode, 0);
        }
        // Takes back the pointer set by hand, so that the close deals with a client that has no
        // demux and the slot stays as it is for the next case.
        c->ses.demux = nullptr;
        OnClientClose(c, 1);
    }
}

TEST_F(RtspTest, PlayWatchesTheDeviceAndRestartsTheBursts)
{
    demux_info *d = fifo_demux(0, "R:");
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    attach(c, d);
    // Any value but 1 will do here and at the end of the loop: PLAY has to set the counter back to
    // 1, and a counter already at 1 would hide a missing restart.
    c->pat.cc = 0;
    // The second PLAY finds the device already in the master set. It must still answer 200, write
    // the log line and restart the bursts from the 9 left by the first round.
    for (int cseq = 1; cseq <= 2; cseq++) {
        std::string reply;
        int rc = -9;
        std::string log = logged([&] { rc = rtsp(c, peer, rtsp_request("PLAY", "rtsp://h/", cseq), &reply); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(reply, rtsp_head(200, cseq) + "\r\n");
        EXPECT_TRUE(FD_ISSET(d->fd, &master));
        EXPECT_EQ(c->pat.cc, 1);
        EXPECT_NE(log.find("fd " + std::to_string(d->fd) + " add to master\n"), std::string::npos);
        c->pat.cc = 9;
    }
}

// Bad URLs and failed tunes get the same 500 reply, so the log text is what tells them apart. The
// request uses CSeq 77, which has to come back in the head.
TEST_F(RtspTest, FailedDescribeGetsThe500HeadWithTheSameCseqAndSession)
{
    RefusingPort closed;
    // With a receiver that refuses connections, the well-formed references get past the URL checks
    // and then fail in the tune itself, with -1.
    use_receiver(closed.port());
    struct Case {
        const char *url;
        const char *log;
    } cases[] = {
        {"rtsp://h/x", ""},
        {"ab?ref=1:0:1:6DCA:", ""},
        {"rtsp://h/?ref=1,2&x,256", "invalid params 2, '1,2'\n"},
        {"rtsp://h/?ref=1,2", ""},
        {"rtsp://h/?ref=1:0:1:6DCA:0:0:0:0:0:0:", "tune failed -1\n"},
        {"rtsp://h/?ref=28106,11778,0&x,256", "tune failed -1\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        int peer = -1;
        client_info *c = add_client(CLI_RTSP, &peer);
        std::string reply;
        int rc = -9;
        std::string log = logged([&] { rc = rtsp(c, peer, rtsp_request("DESCRIBE", k.url, 77), &reply); });
        // A failed DESCRIBE does not end the connection; the client may send another request on
        // it.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(reply, rtsp_head(500, 77) + "\r\n");
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        EXPECT_EQ(c->ses.demux, nullptr);
        OnClientClose(c, 1);
    }
}

// ParseURL gives 0 for a query without a reference. DESCRIBE takes that as success and sends the
// SDP, with no service tuned.
TEST_F(RtspTest, DescribeWithoutServiceQueryAnswersTheSdpOnly)
{
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    std::string reply;
    EXPECT_EQ(rtsp(c, peer, rtsp_request("DESCRIBE", "rtsp://h/?x=1", 3), &reply), 0);
    EXPECT_EQ(reply, describe_reply(3, "rtsp://h/?x=1"));
    EXPECT_EQ(c->ses.demux, nullptr);
    EXPECT_EQ(demux_count, 0) << "nothing tuned";
}

TEST_F(RtspTest, DescribeReplyMustFitItsBuffer)
{
    // The longest URL whose reply, with its final NUL, fills the 2048 bytes.
    const int fixed = (int)describe_reply(1, "").size();
    // The size of a reply for an empty URL is what everything but the URL takes up. The URL may
    // fill the rest of the buffer less one byte for the final NUL. The loop also uses CSeq 1, so
    // the header has the same number of digits as in this measurement.
    const int longest = RTSP_REPLY_SIZE - 1 - fixed;
    ASSERT_GT(longest, 20);
    struct Case {
        int url_len;
        bool fits;
    } cases[] = {{longest, true}, {longest + 1, false}, {2047 - 40, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url_len);
        // The prefix is 12 characters long, so the padding brings the URL to exactly url_len. The
        // query has no reference, so nothing is tuned and the reply length alone decides the
        // outcome.
        const std::string url = "rtsp://h/?x=" + std::string(k.url_len - 12, 'u');
        const std::string request = rtsp_request("DESCRIBE", url, 1);
        // The request has to fit a single client read, or a 500 could come from the request's size
        // and not the reply's. The longest case, a URL of 2007 characters, makes a request of 2038
        // bytes.
        ASSERT_LE(request.size(), (size_t)CLIENT_READ_MAX);
        int peer = -1;
        client_info *c = add_client(CLI_RTSP, &peer);
        std::string reply;
        EXPECT_EQ(rtsp(c, peer, request, &reply), 0);
        if (k.fits) {
            EXPECT_EQ(reply, describe_reply(1, url));
            EXPECT_EQ(reply.size(), (size_t)RTSP_REPLY_SIZE - 1);
        } else {
            EXPECT_EQ(reply, rtsp_head(500, 1) + "\r\n");
        }
        OnClientClose(c, 1);
    }
}

TEST_F(RtspTest, DescribePlainFormTunesTheReference)
{
    REQUIRE_FAKEDMX();
    const std::string ref = "1:0:1:6DCA:44D:1:C00000:0:0:0:";
    const std::string url = "rtsp://127.0.0.1:554/?ref=" + ref;
    LoopbackResponder rx;
    serve_one(rx, ref);
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);

    std::string reply;
    int rc = -9;
    std::string log = logged([&] { rc = rtsp(c, peer, rtsp_request("DESCRIBE", url, 3), &reply); });
    EXPECT_EQ(rc, 0);

    EXPECT_EQ(reply, describe_reply(3, url));
    size_t lines = 0;
    // Counts the CRLFs of head and body together, stepping two bytes past each one found so that
    // none is counted twice.
    for (size_t at = reply.find("\r\n"); at != std::string::npos; at = reply.find("\r\n", at + 2))
        lines++;
    EXPECT_EQ(lines, 19u);
    const size_t body = reply.find("\r\n\r\n") + 4;
    EXPECT_EQ(reply.size() - body, 131u);
    // The first blank line ends the head, and the body then opens with a CRLF of its own. Dropping
    // that CRLF would leave Content-Length two bytes too large.
    EXPECT_EQ(reply.compare(body, 2, "\r\n"), 0);
    // The service id is the fourth field of the reference, read as hex: 6DCA is 28106. This form
    // carries no frequency, so 0 is logged.
    EXPECT_NE(log.find("OnSetTuner ref: " + ref + " sid: 28106 freq: 0\n"), std::string::npos) << log;
    EXPECT_EQ(rx.asked(), (std::vector<std::string>{"stream " + ref}));
    ASSERT_EQ(c->ses.demux, &demux_infos[0]);
    EXPECT_EQ(c->ses.demux->sid, 28106);
    EXPECT_EQ(chain(c->ses.demux), (std::vector<client_info *>{c}));
    // The tune leaves the counter at 1, the start of a burst, and it stays there because no block
    // has been read from the device yet.
    EXPECT_EQ(c->pat.cc, 1);
}

TEST_F(RtspTest, DescribeTooLongForItsReplyTunesNothing)
{
    REQUIRE_FAKEDMX();
    const std::string ref = "1:0:1:6DCA:44D:1:C00000:0:0:0:";
    LoopbackResponder rx;
    // The responder is ready to serve this reference, so a tune would succeed if it were tried.
    // That makes the empty request list below proof that the length is checked first.
    serve_one(rx, ref);
    // A valid reference behind a path so long that the SDP reply cannot fit.
    const std::string url = "rtsp://127.0.0.1/" + std::string(1900, 'p') + "?ref=" + ref;
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    std::string reply;
    EXPECT_EQ(rtsp(c, peer, rtsp_request("DESCRIBE", url, 4), &reply), 0);
    EXPECT_EQ(reply, rtsp_head(500, 4) + "\r\n");
    EXPECT_TRUE(rx.asked().empty()) << "the receiver is not asked";
    EXPECT_EQ(c->ses.demux, nullptr);
}

TEST_F(RtspTest, DescribeNumericFormTunesAndSetsThePmt)
{
    REQUIRE_FAKEDMX();
    adapter();
    LoopbackResponder rx;
    rx.serve("", PIDS0);
    use_receiver(rx.port());
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);

    std::string reply;
    int rc = -9;
    // In the numeric form the reference starts with the service id and the frequency, and the PMT
    // PID follows the comma after '&'. Here that gives sid 28106, freq 11778 and pmt 256.
    std::string log = logged([&] { rc = rtsp(c, peer, rtsp_request("DESCRIBE", "rtsp://h/?ref=28106,11778,0&x,256", 4), &reply); });
    EXPECT_EQ(rc, 0);

    // ParseURL ends the URL at the '&', and the reply is built from what is left, so the PMT part
    // is missing from Content-Base.
    EXPECT_EQ(reply, describe_reply(4, "rtsp://h/?ref=28106,11778,0")) << "Content-Base stops before '&'";
    EXPECT_NE(log.find("OnSetTuner ref:  sid: 28106 freq: 11778\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Get pmt pid 256\n"), std::string::npos) << log;
    EXPECT_EQ(rx.asked(), (std::vector<std::string>{"stream "}));
    ASSERT_NE(c->ses.demux, nullptr);
    EXPECT_EQ(c->ses.demux->pmt, 256);
    EXPECT_EQ(c->ses.demux->sid, 28106);
    EXPECT_EQ(c->ses.demux->freq, 11778);
}

// Adds a temporary directory to RtspTest. Paths are registered through made() as they are created,
// and TearDown removes them again.
class HttpTest : public RtspTest {
protected:
    void SetUp() override
    {
        RtspTest::SetUp();
        // This must be a writable array, since mkdtemp puts the generated name in place of the X
        // characters.
        char tmpl[] = "/tmp/dvbsu-www-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        // Resolves links in the temporary path itself, so that base_ is the real location and a
        // linked /tmp cannot affect the tests of what lies below the root.
        ASSERT_NE(realpath(tmpl, real), nullptr);
        base_ = real;
    }

    void TearDown() override
    {
        for (const std::string &p : made_)
            if (unlink(p.c_str()) != 0)
                rmdir(p.c_str());
        rmdir(base_.c_str());
        RtspTest::TearDown();
    }

    // Records path (below base_) for removal, deepest last made first removed.
    std::string made(const std::string &rel)
    {
        // The path is recorded before the caller creates anything there. If the creation fails,
        // the removal in TearDown fails too and its result is ignored.
        made_.insert(made_.begin(), base_ + "/" + rel);
        return made_.front();
    }

    std::string base_;
    std::vector<std::string> made_;
};

TEST_F(HttpTest, FilesAreServedOnlyFromBelowTheRoot)
{
    ASSERT_EQ(mkdir(made("www").c_str(), 0755), 0);
    // The name www2 begins with the name of the root, so a check that compared just the leading
    // characters of the path would let /../www2/f through.
    ASSERT_EQ(mkdir(made("www2").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(made("www/sub").c_str(), 0755), 0);
    const std::string page4k = pattern(4096, 9);
    ASSERT_TRUE(write_file(made("www/a.txt"), "hello"));
    ASSERT_TRUE(write_file(made("www/empty"), ""));
    ASSERT_TRUE(write_file(made("www/sub/4k.bin"), page4k));
    ASSERT_TRUE(write_file(made("secret.txt"), "secret"));
    ASSERT_TRUE(write_file(made("www2/f"), "sibling"));
    ASSERT_EQ(symlink((base_ + "/secret.txt").c_str(), made("www/out").c_str()), 0);
    ASSERT_EQ(symlink((base_ + "/www/a.txt").c_str(), made("www/in").c_str()), 0);
    // Static, so that the text outlives the test body even if the setting holds no more than the
    // pointer.
    static char root[4096];
    snprintf(root, sizeof root, "%s/www", base_.c_str());
    settings_edit()->www_root = root;

    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string not_found = "HTTP/1.0 404 Not Found\r\n\r\n";
    struct Case {
        const char *url;
        std::string reply;
    } cases[] = {
        {"/a.txt", ok + "hello"},
        {"/empty", ok},
        {"/sub/4k.bin", ok + page4k},
        {"/in", ok + "hello"},      // a link that stays inside
        {"/sub", not_found},        // only regular files are served
        {"/missing", not_found},
        {"/../secret.txt", not_found},
        {"/sub/../../secret.txt", not_found},
        {"/../www2/f", not_found},  // a sibling whose name starts like the root
        {"/out", not_found},        // a link that points out
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        int peer = -1;
        client_info *c = add_client(CLI_RTSP, &peer);
        std::string reply;
        int rc = 0;
        std::string log = logged([&] {
            rc = rtsp(c, peer, std::string("GET ") + k.url + " HTTP/1.0\r\n\r\n", &reply);
            // The handler may return before the whole body is sent. Reading the peer after a flush
            // makes room in the socket for the next part, and the loop ends when the file is
            // closed or a flush returns nonzero.
            while (c->tx.file_fd > 0 && client_flush(c) == 0)  // the body goes out as the socket takes it
                reply += read_available(peer);
            // A nonzero flush ends the loop before its read, so the bytes still waiting at the
            // peer are collected here. This also picks up the replies that never enter the loop.
            reply += read_available(peer);
        });
        EXPECT_NE(rc, 0) << "the connection is closed after every file answer";
        EXPECT_EQ(reply, k.reply);
        // The client was added as an RTSP one, and the GET line must switch it over: the HTTP flag
        // set and the RTSP flag cleared.
        EXPECT_EQ(c->flags & (CLI_HTTP | CLI_RTSP), CLI_HTTP);
        EXPECT_NE(log.find(std::string("http req '") + k.url + "'\n"), std::string::npos) << log;
        OnClientClose(c, 1);
    }
}

// The two statuses separate a reference that cannot be used from a receiver that cannot be
// reached. Percent escapes are not decoded, so "1%3A0" is no valid reference and gives 404, while
// the form with real colons gets as far as the refused connection and gives 503.
TEST_F(HttpTest, StreamRequestsThatCannotBeTunedGetTheirStatus)
{
    RefusingPort closed;
    use_receiver(closed.port());
    struct Case {
        const char *url;
        const char *reply;
        const char *log;
    } cases[] = {
        {"/?ref=1%3A0%3A1%3A6DCA%3A", "HTTP/1.0 404 Not Found\r\n\r\n", "tune to '1%3A0%3A1%3A6DCA%3A'\n"},
        {"/?ref=1:0:1:6DCA:0:0:0:0:0:0:", "HTTP/1.0 503 Service Unavailable\r\n\r\n", "tune failed -1\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        int peer = -1;
        client_info *c = add_client(CLI_RTSP, &peer);
        std::string reply;
        int rc = 0;
        std::string log = logged([&] { rc = rtsp(c, peer, std::string("GET ") + k.url + " HTTP/1.1\r\n\r\n", &reply); });
        EXPECT_EQ(rc, 1);  // the connection closes after the answer
        EXPECT_EQ(reply, k.reply);
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        EXPECT_EQ(c->flags & (CLI_HTTP | CLI_RTSP), CLI_HTTP);
        OnClientClose(c, 1);
    }
}

TEST_F(HttpTest, StreamRequestTunesAndTheFanOutSendsBareData)
{
    REQUIRE_FAKEDMX();
    const std::string ref = "1:0:19:6DCA:44D:1:C00000:0:0:0:";
    LoopbackResponder rx;
    serve_one(rx, ref);
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);

    std::string reply;
    EXPECT_EQ(rtsp(c, peer, "GET /?ref=" + ref + " HTTP/1.1\r\nHost: x\r\n\r\n", &reply), 0);

    // Nothing but the response head may arrive at this point: stream data follows when OnDemuxRead
    // handles the first block.
    EXPECT_EQ(reply, std::string(g_STREAM_RESP, STREAM_RESP_LEN));
    EXPECT_EQ(c->flags & (CLI_HTTP | CLI_RTSP), CLI_HTTP);
    demux_info *d = c->ses.demux;
    ASSERT_EQ(d, &demux_infos[0]);
    EXPECT_TRUE(FD_ISSET(d->fd, &master));
    EXPECT_TRUE(FD_ISSET(d->em2_sock, &master));
    EXPECT_EQ(chain(d), (std::vector<client_info *>{c}));

    const std::string block = pattern(2 * 188, 1);
    ASSERT_TRUE(write_all(fifo_writer(0), block));
    EXPECT_EQ(OnDemuxRead(d), 2 * 188);
    // The first block comes behind a burst of seven PAT packets counted from 1, with no frame
    // headers because the client is now an HTTP one. The service id 0x6DCA comes from the
    // reference; the URL names no PMT PID, so 0x1f4 has to be found by the tune.
    EXPECT_EQ(read_available(peer), pat_burst(1, 0x6DCA, 0x1f4) + block);
}

}  // namespace
