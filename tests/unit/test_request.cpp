// Unit tests of the request parser: what it cuts and slices, the heads it
// refuses (a NUL, a message longer than the input takes) and the CSeq it reads.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "proto/request.h"

namespace {

// The bytes of a literal, NULs included.
template <size_t N>
std::string bytes(const char (&t)[N])
{
    return std::string(t, N - 1);
}

std::string text(text_slice s)
{
    return std::string(s.at, s.len);
}

// A message in a buffer of its own, NUL-terminated behind it as the loop hands it.
struct Message {
    explicit Message(const std::string &t) : bytes(t + '\0') {}
    char *buf() { return bytes.data(); }
    int len() const { return (int)bytes.size() - 1; }
    std::string bytes;
};

constexpr int BAD = REQUEST_BAD_CSEQ;
const char *const UNCUT = nullptr;  // REQ_NONE or refused: the message stays as it was

TEST(RequestParse, RequestLinesTable)
{
    struct Case {
        std::string message;
        int rc;
        int proto;
        bool rtsp_words;
        const char *method;  // UNCUT: nothing cut
        const char *url, *path, *query;
        int cseq;
    } cases[] = {
        {"OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 5\r\n\r\n", 0, REQ_RTSP, true, "OPTIONS", "rtsp://h/x", "/x", "", 5},
        {"PLAY rtsp://h:554/rtp/?ref=1:0:/track0 RTSP/1.0\r\nSession: 9\r\nCSeq:  12\r\n\r\n", 0, REQ_RTSP, true,
         "PLAY", "rtsp://h:554/rtp/?ref=1:0:/track0", "/rtp/", "ref=1:0:/track0", 12},
        {"DESCRIBE RTSP://h RTSP/1.0\r\ncseq:5\r\n\r\n", 0, REQ_RTSP, true, "DESCRIBE", "RTSP://h", "", "", 5},
        {"DESCRIBE /rtp?ref=R RTSP/1.0\nCSeq: 7 \t\n\n", 0, REQ_RTSP, true, "DESCRIBE", "/rtp?ref=R", "/rtp",
         "ref=R", 7},
        {"DESCRIBE a b RTSP/1.0\r\nCSeq: 3", 0, REQ_RTSP, true, "DESCRIBE", "a b", "a b", "", 3},  // no line end
        {"DESCRIBE  RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, REQ_RTSP, true, "DESCRIBE", "", "", "", 1},
        {"GET /a RTSP/1.0 HTTP/1.1\r\nCSeq: 9\r\n\r\n", 0, REQ_RTSP, true, "GET", "/a", "/a", "", 9},
        {"OPTIONS rtsp://h/x RTSP/2.0\r\nCSeq: 7\r\n\r\n", 0, REQ_RTSP_OTHER, true, "OPTIONS", "rtsp://h/x", "/x",
         "", 7},
        {"GET /index.html?a=1 HTTP/1.1\r\nHost: a\r\n\r\n", 0, REQ_HTTP, false, "GET", "/index.html?a=1",
         "/index.html", "a=1", BAD},
        {"GET rtsp://h/status?x HTTP/1.0\r\n\r\n", 0, REQ_HTTP, false, "GET", "rtsp://h/status?x",
         "rtsp://h/status", "x", BAD},  // no RTSP host is taken off an HTTP URL
        // the version ends the request line, on whichever line of the head it is; RTSP/1.0 first
        {"GET /?ref=x\r\nEvil: y HTTP/1.0\r\nCSeq: 4\r\n\r\n", 0, REQ_HTTP, false, "GET", "/?ref=x\r\nEvil: y",
         "/", "ref=x\r\nEvil: y", 4},
        {"X a\r\nb RTSP/1.0\r\nCSeq: 2\r\n", 0, REQ_RTSP, false, "X", "a\r\nb", "a\r\nb", "", 2},
        {"GET /a HTTP/1.1\r\nUser-Agent: b RTSP/1.0\r\n\r\n", 0, REQ_RTSP, false, "GET",
         "/a HTTP/1.1\r\nUser-Agent: b", "/a HTTP/1.1\r\nUser-Agent: b", "", BAD},
        {"OPTIONS x\r\nY: RTSP/2.0\r\nCSeq: 7\r\n\r\n", 0, REQ_NONE, false, UNCUT, "", "", "", 7},
        // no request line: the message stays as it was
        {"garbage", 0, REQ_NONE, false, UNCUT, "", "", "", BAD},
        {"hello world\r\nCSeq: 1\r\n\r\n", 0, REQ_NONE, false, UNCUT, "", "", "", 1},
        {"GET /a HTTP/2\r\n\r\n", 0, REQ_NONE, false, UNCUT, "", "", "", BAD},
        {"OPTIONS RTSP/1.0\r\nCSeq: 2\r\n\r\n", 0, REQ_NONE, true, UNCUT, "", "", "", 2},
        {"OPTIONS\r\nX: RTSP/1.0\r\n\r\n", 0, REQ_NONE, false, UNCUT, "", "", "", BAD},
        {"GET /a HTTP/1.0\r\n\r\nX RTSP/1.0\r\n", 0, REQ_HTTP, false, "GET", "/a", "/a", "", BAD},  // body
        // heads no parser can read: refused, nothing cut
        {bytes("OPTIONS x\0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"), -1, REQ_NONE, true, UNCUT, "", "", "", BAD},
        {bytes("GET /\0x HTTP/1.0\r\n\r\n"), -1, REQ_NONE, false, UNCUT, "", "", "", BAD},
        {bytes("OPTIONS x RTSP/1.0\r\nCSeq: 1\r\nX: a\0b\r\n\r\n"), -1, REQ_NONE, true, UNCUT, "", "",
         "", BAD},
        // the head ends at its empty line: a NUL or a bare line behind it is the body's
        {bytes("SET_PARAMETER x RTSP/1.0\r\nCSeq: 8\r\n\r\na\0b\r\nno colon"), 0, REQ_RTSP, true,
         "SET_PARAMETER", "x", "x", "", 8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        Message m(k.message);
        request req;
        EXPECT_EQ(request_parse(m.buf(), m.len(), &req), k.rc);
        EXPECT_EQ(req.proto, k.proto);
        EXPECT_EQ(req.rtsp_words, k.rtsp_words);
        EXPECT_EQ(request_cseq(&req), k.cseq);
        if (k.method == UNCUT) {
            EXPECT_EQ(m.bytes, k.message + '\0');
            EXPECT_EQ(req.method, nullptr);
            EXPECT_EQ(req.url, nullptr);
            continue;
        }
        EXPECT_STREQ(req.method, k.method);
        EXPECT_STREQ(req.url, k.url);
        EXPECT_EQ(text(req.path), k.path);
        EXPECT_EQ(text(req.query), k.query);
    }
}

TEST(RequestParse, HeadersAreSlicesOfTheirLines)
{
    Message m("SETUP x RTSP/1.0\r\nCSeq: 4\r\nno colon\r\n: no name\r\ntransport:\t RTP/AVP;client_port=5000-5001 \r\nRequire:\r\n"
              "Odd\rName: v\r\nTransport: second\nX:a:b\r\nContent-Length: 4\r\n\r\nbody");
    request req;
    ASSERT_EQ(request_parse(m.buf(), m.len(), &req), 0);
    EXPECT_EQ(req.header_count, 7);
    EXPECT_EQ(text(req.version), "RTSP/1.0");
    EXPECT_EQ(text(req.body), "body");
    const struct {
        const char *name;
        const char *value;  // null: no such header
    } lookups[] = {
        {"Transport", "RTP/AVP;client_port=5000-5001 "},  // the first one; blanks behind it stay
        {"REQUIRE", ""},
        {"Odd\rName", "v"},
        {"X", "a:b"},
        {"Session", nullptr},
        {"", nullptr},
        {"Transpor", nullptr},
    };
    for (const auto &k : lookups) {
        SCOPED_TRACE(k.name);
        text_slice v;
        EXPECT_EQ(request_header_value(&req, k.name, &v), k.value != nullptr);
        EXPECT_EQ(text(v), k.value ? k.value : "");
    }
}

TEST(RequestParse, CseqIsOneDecimalNumberInRange)
{
    const struct {
        const char *lines;
        int cseq;
    } cases[] = {
        {"CSeq: 2147483647\r\n", INT_MAX},
        {"CSeq: 007\r\n", 7},
        {"CSeq: 0\r\nCSeq: 9\r\n", 0},  // the first one counts
        {"", BAD},
        {"CSeq:\r\n", BAD},
        {"CSeq: -3\r\n", BAD},
        {"CSeq: 2147483648\r\n", BAD},
        {"CSeq: 99999999999999999999\r\n", BAD},
        {"CSeq: x\r\n", BAD},
        {"CSeq: +4\r\n", BAD},
        {"CSeq: 0x10\r\n", BAD},
        {"CSeq: 4 5\r\n", BAD},
        {"CSeq : 4\r\n", BAD},
        {"X-CSeq: 4\r\n", BAD},
        {"CSeq: x\r\nCSeq: 4\r\n", BAD},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.lines);
        Message m(std::string("DESCRIBE rtsp://h/x RTSP/1.0\r\n") + k.lines + "\r\nCSeq: 5\r\n");
        request req;
        ASSERT_EQ(request_parse(m.buf(), m.len(), &req), 0);
        EXPECT_EQ(request_cseq(&req), k.cseq);
    }
}

TEST(RequestParse, TheHeaderTableHoldsEveryLineAMessageCanHave)
{
    // The shortest header lines, as many as MSG_MAX bytes hold, then one more.
    std::string head = "OPTIONS x RTSP/1.0\nCSeq: 3\n";
    int lines = 1;
    for (; (int)head.size() + 4 <= MSG_MAX; lines++)
        head += "a:\n";
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits);
        Message m(head + (fits ? "\n" : "a:\n\n"));
        ASSERT_EQ(m.len() <= MSG_MAX, fits);
        request req;
        EXPECT_EQ(request_parse(m.buf(), m.len(), &req), fits ? 0 : -1);
        EXPECT_EQ(request_cseq(&req), fits ? 3 : BAD);
        EXPECT_EQ(req.header_count, fits ? lines : 0);
    }
}

}  // namespace
