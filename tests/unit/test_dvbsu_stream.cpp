// Unit tests of the stream channel: the SETID line of a stream connection,
// its pairing with the control connection of the same id and joining that
// connection's demux.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/close.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "proto/stream.h"
#include "tune/tune.h"

#include "server_fixture.h"

namespace {

// The fixture feeds text straight into the handler, so its return value can be checked without
// running the loop.
class StreamChannelTest : public ServerTest {
protected:
    // Runs the stream channel on text; the handler's result.
    int stream(client_info *c, const std::string &text)
    {
        Message m(text);
        return OnClientDataStream(c, m.buf, m.len);
    }
};

TEST_F(StreamChannelTest, JoinsTheDemuxOfTheTunedControlConnection)
{
    // Slot 0 already carries R: through a fifo, so the control client can be tuned by hand and no
    // receiver takes part.
    demux_info *d = fifo_demux(0, "R:");
    client_info *ctrl = add_client(CLI_CTRL);
    snprintf(ctrl->id, sizeof ctrl->id, "abc");
    client_tune_to(ctrl, d);
    int peer = -1;
    client_info *s = add_client(CLI_STREAM, &peer);

    // The start value -9 is none of the handler's results here, so a 0 afterwards can only come
    // from the call.
    int rc = -9;
    std::string log = logged([&] { rc = stream(s, "SETID abc\r\n"); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_available(peer), std::string(g_STREAM_RESP, STREAM_RESP_LEN));
    EXPECT_EQ(s->pair, ctrl);
    EXPECT_EQ(ctrl->pair, s);
    // Both connections belong to the demux now, yet the chain holds the stream client alone: the
    // tuned control connection is not in it.
    EXPECT_EQ(chain(d), (std::vector<client_info *>{s}));
    EXPECT_EQ(s->pat.cc, 1);
    EXPECT_EQ(s->ses.demux, nullptr) << "the stream connection holds no demux of its own";
    EXPECT_NE(log.find("connect to ctl " + std::to_string(ctrl->sock)), std::string::npos) << log;
    EXPECT_NE(log.find("connect stream " + std::to_string(s->sock) + " to the demux " +
                       std::to_string(d->fd) + " \n"),
              std::string::npos)
        << log;
}

TEST_F(StreamChannelTest, WaitsForALaterSettunerOfItsControlConnection)
{
    demux_info *d = fifo_demux(0, "R:");  // open for R:, so the tune shares it
    int peer = -1;
    client_info *s = add_client(CLI_STREAM, &peer);
    EXPECT_EQ(stream(s, "SETID abc\r\n"), 0);
    EXPECT_EQ(read_available(peer), std::string(g_STREAM_RESP, STREAM_RESP_LEN));
    // An id without a partner is no error: the line is accepted and the header sent, and the pair
    // stays null until a control connection claims the id.
    EXPECT_EQ(s->pair, nullptr);

    client_info *ctrl = add_client(CLI_CTRL);
    snprintf(ctrl->id, sizeof ctrl->id, "abc");
    // The slot already has this reference, so the result is 0 at once instead of TUNE_PENDING.
    EXPECT_EQ(OnSetTuner(ctrl, "R:", 1, 0), 0);

    EXPECT_EQ(ctrl->pair, s);
    EXPECT_EQ(s->pair, ctrl);
    // Here the stream connection does get the demux in its own session, unlike the case where the
    // control connection was tuned before SETID came.
    EXPECT_EQ(s->ses.demux, d);
    EXPECT_EQ(s->pat.cc, 1);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{s}));
}

TEST_F(StreamChannelTest, AnythingButASetidLineIsRefused)
{
    // Accepted is upper-case SETID, exactly one space and one word without blanks or control
    // bytes. A second space, a tab as separator, a trailing space or a second word each make the
    // whole line invalid.
    for (const char *text : {"hello\r\n", "SETID\r\n", "SETID", "SETID \t \r\n", "setid abc\r\n",
                             "GET /x HTTP/1.0\r\n\r\n", "", "SETIDabc\r\n", "SETID  abc\r\n", "SETID\tq1\r\n",
                             "SETID abc def\r\n", "SETID abc \r\n", "SETID a\x01b\r\n", "SETIDENTITY x\r\n"}) {
        SCOPED_TRACE(text);
        int peer = -1;
        client_info *s = add_client(CLI_STREAM, &peer);
        // A preset id shows that a refused line leaves the field alone, even when its first word
        // alone would have been a valid id, as in "SETID abc def".
        snprintf(s->id, sizeof s->id, "keep");
        EXPECT_EQ(stream(s, text), -2);
        EXPECT_STREQ(s->id, "keep");
        EXPECT_EQ(read_available(peer), "");
        OnClientClose(s, 1);
    }
}

TEST_F(StreamChannelTest, TheIdIsTheOneWordAfterSetid)
{
    const std::string long_id(50, 'z');
    // The line end is optional and bytes above 0x7f are kept. An id of 50 characters is cut to its
    // first 39, not refused.
    struct Case {
        std::string text;
        std::string id;
    } cases[] = {
        {"SETID abc\r\n", "abc"},
        {"SETID x", "x"},
        {"SETID caf\xc3\xa9\r\n", "caf\xc3\xa9"},
        {"SETID " + long_id + "\r\n", long_id.substr(0, 39)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        client_info *s = add_client(CLI_STREAM);
        EXPECT_EQ(stream(s, k.text), 0);
        EXPECT_EQ(s->id, k.id);
        OnClientClose(s, 1);
    }
}

TEST_F(StreamChannelTest, LongIdsAreCutAlikeSoPartnersStillMatch)
{
    // The two ids agree in their first 39 characters and differ after them, so they match only if
    // the control and the stream side cut at the same length.
    const std::string id = std::string(39, 'i') + "-control-only-tail";
    const std::string id2 = std::string(39, 'i') + "-another-tail";
    int ctrl_peer = -1;
    client_info *ctrl = add_client(CLI_CTRL, &ctrl_peer);
    EXPECT_EQ(control(ctrl, ctrl_peer, "SETID " + id + "\r\n"), "OK.\r\n");
    client_info *s = add_client(CLI_STREAM);
    EXPECT_EQ(stream(s, "SETID " + id2 + "\r\n"), 0);
    EXPECT_EQ(strlen(ctrl->id), 39u);
    EXPECT_EQ(s->pair, ctrl);
    EXPECT_EQ(ctrl->pair, s);
}

TEST_F(StreamChannelTest, FailedHeaderSendGivesMinusOne)
{
    int peer = -1;
    client_info *s = add_client(CLI_STREAM, &peer);
    // With the peer gone the header cannot be sent, and the send fails with EPIPE.
    drop(peer);
    tables_left_unsettled();  // the failed client is the loop's to close
    int rc = 0;
    std::string log = logged([&] { rc = stream(s, "SETID abc\r\n"); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("Send to dvb stream failed " + std::to_string(EPIPE) + "\n"), std::string::npos) << log;
}

TEST_F(StreamChannelTest, OnlyControlAndStreamPairAndAPairedIdIsRefused)
{
    // The order of creation sets the slots: the partner search for s1 in slot 0 has to reach the
    // control connection in slot 2 and pass over s2, which is a stream connection.
    client_info *s1 = add_client(CLI_STREAM);  // slot 0
    client_info *s2 = add_client(CLI_STREAM);  // slot 1
    int ctrl_peer = -1, ctrl2_peer = -1;
    client_info *ctrl = add_client(CLI_CTRL, &ctrl_peer);  // slot 2, above the first stream connection
    EXPECT_EQ(control(ctrl, ctrl_peer, "SETID abc\r\n"), "OK.\r\n");

    EXPECT_EQ(stream(s1, "SETID abc\r\n"), 0);
    ASSERT_EQ(s1->pair, ctrl);
    EXPECT_EQ(ctrl->pair, s1);
    int rc = 0;
    // The refusal is the same -2 that a malformed line gets, and the log line tells the two apart.
    std::string log = logged([&] { rc = stream(s2, "SETID abc\r\n"); });
    EXPECT_EQ(rc, -2) << "a second stream connection may not take a paired id";
    EXPECT_NE(log.find("id abc is paired already, refused\n"), std::string::npos) << log;
    EXPECT_EQ(s2->pair, nullptr);
    EXPECT_EQ(s1->pair, ctrl) << "the pair stays as it is";
    client_info *ctrl2 = add_client(CLI_CTRL, &ctrl2_peer);
    EXPECT_EQ(control(ctrl2, ctrl2_peer, "SETID abc\r\n"), "FAILED.\r\n");
    // The id stays empty after the refusal, so this connection cannot be found later as a partner
    // for abc.
    EXPECT_STREQ(ctrl2->id, "");

    // Closing one half of a pair closes the other as well, while s2 and ctrl2, which were refused
    // the id, have no link to it and stay open.
    OnClientClose(ctrl, 1);
    EXPECT_EQ(s1->sock, -1) << "a connection's partner goes with it";
    EXPECT_GT(s2->sock, 0);
    EXPECT_GT(ctrl2->sock, 0);

    // A refused stream connection may send another SETID. Nobody holds this id, so the call
    // succeeds without a pair.
    EXPECT_EQ(stream(s2, "SETID other\r\n"), 0);  // no partner under the new id
    EXPECT_EQ(s2->pair, nullptr);
    OnClientClose(s2, 1);
    EXPECT_GT(ctrl2->sock, 0) << "only a partner is closed";
}

}  // namespace
