// Unit tests of service tuning: sharing and reusing demux slots, freeing a
// demux nobody uses, the busy table, zapping when the receiver lacks the
// service, and references too long to send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvb_demux_8k.h"
#include "server_fixture.h"

namespace {

// Drives OnSetTuner directly, with a responder playing the receiver, and checks afterwards which
// slot each client holds and what the receiver was asked.
class TuningTest : public ServerTest {
protected:
    // The adapter, and a receiver that knows two services on demux0 and demux1.
    void serve_two(LoopbackResponder &rx)
    {
        adapter();
        // The two answers name different demux devices, so a test can tell from the slot which
        // service a client ended up on.
        rx.serve("1:0:1:10:", PIDS0);
        rx.serve("1:0:1:20:", PIDS1);
        use_receiver(rx.port());
    }
};

TEST_F(TuningTest, SecondClientForTheSameReferenceSharesTheDemux)
{
    REQUIRE_FAKEDMX();
    const std::string ref = "1:0:1:10:1:1:1:0:0:0:";
    LoopbackResponder rx;
    serve_one(rx, ref);
    client_info *a = add_client(CLI_HTTP);
    client_info *b = add_client(CLI_HTTP);

    EXPECT_EQ(OnSetTuner(a, ref.c_str(), 16, 0), 0);
    int rc = -9;
    // The sid and frequency differ from those of the first client on purpose: sharing goes by the
    // reference alone, and the new values are only logged.
    std::string log = logged([&] { rc = OnSetTuner(b, ref.c_str(), 99, 7); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("Ref: " + ref + " (99,7) have instance, connect it\n"), std::string::npos) << log;
    EXPECT_EQ(rx.asked().size(), 1u) << "no second request to the receiver";
    EXPECT_EQ(b->demux, a->demux);
    EXPECT_EQ(b->pat_cc, 1);
    // The second client is appended, so the chain keeps the order of joining.
    EXPECT_EQ(chain(a->demux), (std::vector<client_info *>{a, b}));
}

// A demux that nobody uses any more gives back its device and its em2 socket
// at once, so that its slot is free for the next service.
TEST_F(TuningTest, ADemuxNobodyUsesIsFreedAtOnce)
{
    REQUIRE_FAKEDMX();
    adapter();
    const std::string good = "1:0:1:10:1:1:1:0:0:0:";
    const std::string bad = "1:0:1:11:1:1:1:0:0:0:";
    LoopbackResponder rx;
    rx.serve(good, PIDS0);
    rx.serve(bad, "+0:1f4:pmt,1f5:v\nno such line\n");  // opens demux0, then fails
    use_receiver(rx.port());

    // A tune that fails after its first line opened the device.
    client_info *http = add_client(CLI_HTTP);
    EXPECT_EQ(OnSetTuner(http, bad.c_str(), 17, 0), -1);
    EXPECT_EQ(http->demux, nullptr);
    // The first line of the answer had already opened the device when the second one failed, so
    // the failure path has to undo both the device and the connection.
    EXPECT_EQ(demux_infos[0].fd, -1) << "the device is closed";
    EXPECT_EQ(demux_infos[0].em2_sock, -1) << "the receiver connection is closed";
    EXPECT_EQ(demux_get_free(), &demux_infos[0]);

    // A control connection that tuned and leaves before any stream partner came.
    int peer = -1;
    client_info *ctrl = add_client(CLI_CTRL, &peer);
    snprintf(ctrl->id, sizeof ctrl->id, "lonely");
    // The control connection holds the demux without being in its chain, so an empty chain alone
    // does not mean that the slot is unused; it becomes free only when this connection goes.
    ASSERT_EQ(OnSetTuner(ctrl, good.c_str(), 16, 0), 0);
    // The slot is remembered before the close, because the checks after it need the demux and not
    // the client.
    demux_info *d = ctrl->demux;
    ASSERT_NE(d, nullptr);
    ASSERT_GT(d->fd, 0);
    ASSERT_GT(d->em2_sock, 0);
    OnClientClose(ctrl, 1);
    EXPECT_EQ(d->fd, -1);
    EXPECT_EQ(d->em2_sock, -1);
    EXPECT_EQ(demux_get_free(), d);
}

TEST_F(TuningTest, OwnSingleClientDemuxIsTunedAnew)
{
    REQUIRE_FAKEDMX();
    LoopbackResponder rx;
    serve_two(rx);
    client_info *a = add_client(CLI_RTSP);
    ASSERT_EQ(OnSetTuner(a, "1:0:1:10:", 16, 0), 0);
    demux_info *d = a->demux;
    // Kept for the log check, as the new tune replaces the field. The new socket may get the same
    // number again, so the test does not compare the two but watches the old connection close at
    // the receiver.
    const int old_em2 = d->em2_sock;

    int rc = -9;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:20:", 32, 0); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("client have connected, and which the demux have one client only\n"), std::string::npos);
    EXPECT_NE(log.find("Close em2 socket " + std::to_string(old_em2) + "\n"), std::string::npos) << log;
    EXPECT_TRUE(rx.wait_peer_closed(0, 2000)) << "the old service's em2 connection is closed";
    // The client is the only user, so its slot is tuned anew in place: the same demux, a new
    // reference and sid, and still one slot in use.
    EXPECT_EQ(a->demux, d);
    EXPECT_STREQ(d->ref, "1:0:1:20:");
    EXPECT_EQ(d->sid, 32);
    EXPECT_GT(d->em2_sock, 0);
    EXPECT_TRUE(FD_ISSET(d->em2_sock, &master));
    EXPECT_EQ(demux_count, 1);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{a}));
    EXPECT_EQ(rx.asked().size(), 2u);
}

TEST_F(TuningTest, SharedDemuxIsLeftAloneAndAFreeSlotTuned)
{
    REQUIRE_FAKEDMX();
    LoopbackResponder rx;
    serve_two(rx);
    client_info *a = add_client(CLI_RTSP);
    client_info *b = add_client(CLI_RTSP);
    ASSERT_EQ(OnSetTuner(a, "1:0:1:10:", 16, 0), 0);
    ASSERT_EQ(OnSetTuner(b, "1:0:1:10:", 16, 0), 0);
    // Taken now, because a->demux points to another slot after the second tune.
    demux_info *shared = a->demux;
    const int shared_em2 = shared->em2_sock;

    int rc = -9;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:20:", 32, 0); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.find("Close em2 socket"), std::string::npos) << log;
    // Client b still watches the old service, so a has to move to the next free slot, and the
    // shared one keeps its reference and its connection.
    EXPECT_EQ(a->demux, &demux_infos[1]);
    EXPECT_STREQ(shared->ref, "1:0:1:10:");
    EXPECT_EQ(shared->em2_sock, shared_em2);
    // A wait of 0 only looks at the present state: the shared connection must still be open.
    EXPECT_FALSE(rx.wait_peer_closed(0, 0));
    EXPECT_EQ(chain(shared), (std::vector<client_info *>{b}));
    EXPECT_EQ(chain(&demux_infos[1]), (std::vector<client_info *>{a}));
}

TEST_F(TuningTest, AllSixteenSlotsBusyRefusesAClientWithoutDemux)
{
    adapter();
    LoopbackResponder rx;
    use_receiver(rx.port());
    // Each slot gets a reference of its own, so the request below cannot join one of them and
    // really needs a free slot.
    for (int i = 0; i < DEMUX_MAX; i++)
        fifo_demux(i, ("busy" + std::to_string(i)).c_str());
    client_info *a = add_client(CLI_RTSP);
    // An arbitrary marker: joining a demux sets this counter to 1, so 5 surviving shows that the
    // refusal came before any change to the client.
    a->pat_cc = 5;

    int rc = 0;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:30:", 48, 0); });

    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("reach the max demux, deline\n"), std::string::npos) << log;
    EXPECT_EQ(a->demux, nullptr);
    EXPECT_EQ(a->pat_cc, 5) << "the client is left untouched";
    EXPECT_TRUE(rx.asked().empty());

    // The client's own single-client demux is still taken over when all are busy.
    client_info *b = add_client(CLI_RTSP);
    attach(b, &demux_infos[5]);
    // An answer of "=NO STREAM" counts as a successful tune although it names no pids, so no
    // device is needed here.
    rx.serve("1:0:1:30:", "=NO STREAM\n");
    // Client b is alone on slot 5, so the slot is reused and the full table does not matter.
    EXPECT_EQ(OnSetTuner(b, "1:0:1:30:", 48, 0), 0);
    EXPECT_EQ(b->demux, &demux_infos[5]);
    EXPECT_STREQ(demux_infos[5].ref, "1:0:1:30:");
}

TEST_F(TuningTest, ZapAndRetryOnlyWhenTheServiceIsMissing)
{
    const std::string ref = "1:0:1:40:";
    struct Case {
        const char *name;
        int option;
        bool served_after_zap;
        int result;
        // The full order of requests is compared: one zap at most, between two stream requests,
        // and with zapping off a single request.
        std::vector<std::string> requests;
        const char *log;
    } cases[] = {
        {"zap allowed, service after zap", (int)TUNE_ZAP, true, 0,
         {"stream " + ref, "zap " + ref, "stream " + ref}, "demux_tune 1:0:1:40: freq: 0 failed, will zap\n"},
        {"zap allowed, never there", (int)TUNE_ZAP, false, -100,
         {"stream " + ref, "zap " + ref, "stream " + ref}, "tune faild after zap -100\n"},
        {"zap not allowed", 0, false, -100, {"stream " + ref}, "demux_tune 1:0:1:40: freq: 0 failed\n"},
    };
    // With the normal gap, the zap of the first row would keep the second row from zapping.
    zap_gap_ms = 0;  // every case may zap
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A new responder for each row starts with an empty request list, so the comparison sees
        // only this row's requests.
        LoopbackResponder rx;
        if (k.served_after_zap)
            rx.serve_after_zap(ref, "=NO STREAM\n");
        use_receiver(rx.port());
        demux_option = k.option;
        client_info *c = add_client(CLI_RTSP);

        int rc = 1;
        std::string log = logged([&] { rc = OnSetTuner(c, ref.c_str(), 64, 0); });

        EXPECT_EQ(rc, k.result);
        EXPECT_EQ(rx.asked(), k.requests);
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        // The client holds a demux exactly when the tune succeeded; a failed one leaves it
        // without.
        EXPECT_EQ(c->demux != nullptr, k.result == 0);
        OnClientClose(c, 1);
    }
    // The gap is global, so it is set back for the tests that run after this one.
    zap_gap_ms = ZAP_GAP_MS_DEFAULT;
}

TEST_F(TuningTest, ReferencesLongerThan63CharactersAreRefused)
{
    LoopbackResponder rx;
    use_receiver(rx.port());
    // Without zapping, the accepted reference leads to exactly one request, and its -100 is the
    // receiver's missing service, clearly different from the -1 of the length check.
    demux_option = 0;
    const std::string longest(63, 'F');
    const std::string too_long(64, 'F');
    client_info *c = add_client(CLI_RTSP);

    int rc = 0;
    std::string log = logged([&] { rc = OnSetTuner(c, too_long.c_str(), 1, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("service reference longer than 63 characters, tune refused\n"), std::string::npos) << log;
    EXPECT_TRUE(rx.asked().empty());

    // The same client is used again, which also shows that the refused tune left it usable.
    EXPECT_EQ(OnSetTuner(c, longest.c_str(), 1, 0), -100) << "63 characters go to the receiver";
    EXPECT_EQ(rx.asked(), (std::vector<std::string>{"stream " + longest}));
}

}  // namespace
