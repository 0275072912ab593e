// Unit tests of service tuning: sharing and reusing demux slots, freeing a
// demux nobody uses, the busy table, zapping when the receiver lacks the
// service, and references too long to send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "client/close.h"
#include "core/loop.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "proto/stream.h"
#include "tune/tune.h"
#include "server_fixture.h"

namespace {

class TuningTest : public ServerTest {
protected:
    // The adapter, and a receiver that knows two services on demux0 and demux1.
    void serve_two(LoopbackResponder &rx)
    {
        adapter();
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
    std::string log = logged([&] { rc = OnSetTuner(b, ref.c_str(), 99, 7); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("Ref: " + ref + " (99,7) have instance, connect it\n"), std::string::npos) << log;
    EXPECT_EQ(rx.asked().size(), 1u) << "no second request to the receiver";
    EXPECT_EQ(b->ses.demux, a->ses.demux);
    EXPECT_EQ(b->pat.cc, 1);
    EXPECT_EQ(chain(a->ses.demux), (std::vector<client_info *>{a, b}));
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
    EXPECT_EQ(http->ses.demux, nullptr);
    EXPECT_EQ(demux_infos[0].fd, -1) << "the device is closed";
    EXPECT_EQ(demux_infos[0].em2_sock, -1) << "the receiver connection is closed";
    EXPECT_EQ(demux_get_free(), &demux_infos[0]);

    // A control connection that tuned and leaves before any stream partner came.
    int peer = -1;
    client_info *ctrl = add_client(CLI_CTRL, &peer);
    snprintf(ctrl->id, sizeof ctrl->id, "lonely");
    ASSERT_EQ(OnSetTuner(ctrl, good.c_str(), 16, 0), 0);
    demux_info *d = ctrl->ses.demux;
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
    demux_info *d = a->ses.demux;
    const int old_em2 = d->em2_sock;

    int rc = -9;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:20:", 32, 0); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("client have connected, and which the demux have one client only\n"), std::string::npos);
    EXPECT_NE(log.find("Close em2 socket " + std::to_string(old_em2) + "\n"), std::string::npos) << log;
    EXPECT_TRUE(rx.wait_peer_closed(0, 2000)) << "the old service's em2 connection is closed";
    EXPECT_EQ(a->ses.demux, d);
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
    demux_info *shared = a->ses.demux;
    const int shared_em2 = shared->em2_sock;

    int rc = -9;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:20:", 32, 0); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.find("Close em2 socket"), std::string::npos) << log;
    EXPECT_EQ(a->ses.demux, &demux_infos[1]);
    EXPECT_STREQ(shared->ref, "1:0:1:10:");
    EXPECT_EQ(shared->em2_sock, shared_em2);
    EXPECT_FALSE(rx.wait_peer_closed(0, 0));
    EXPECT_EQ(chain(shared), (std::vector<client_info *>{b}));
    EXPECT_EQ(chain(&demux_infos[1]), (std::vector<client_info *>{a}));
}

TEST_F(TuningTest, AllSixteenSlotsBusyRefusesAClientWithoutDemux)
{
    adapter();
    LoopbackResponder rx;
    use_receiver(rx.port());
    for (int i = 0; i < DEMUX_MAX; i++)
        fifo_demux(i, ("busy" + std::to_string(i)).c_str());
    client_info *a = add_client(CLI_RTSP);
    a->pat.cc = 5;

    int rc = 0;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:30:", 48, 0); });

    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("reach the max demux, deline\n"), std::string::npos) << log;
    EXPECT_EQ(a->ses.demux, nullptr);
    EXPECT_EQ(a->pat.cc, 5) << "the client is left untouched";
    EXPECT_TRUE(rx.asked().empty());

    // The client's own single-client demux is still taken over when all are busy.
    client_info *b = add_client(CLI_RTSP);
    attach(b, &demux_infos[5]);
    rx.serve("1:0:1:30:", "=NO STREAM\n");
    EXPECT_EQ(OnSetTuner(b, "1:0:1:30:", 48, 0), 0);
    EXPECT_EQ(b->ses.demux, &demux_infos[5]);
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
        std::vector<std::string> requests;
        const char *log;
    } cases[] = {
        {"zap allowed, service after zap", (int)TUNE_ZAP, true, 0,
         {"stream " + ref, "zap " + ref, "stream " + ref}, "demux_tune 1:0:1:40: freq: 0 failed, will zap\n"},
        {"zap allowed, never there", (int)TUNE_ZAP, false, -100,
         {"stream " + ref, "zap " + ref, "stream " + ref}, "tune faild after zap -100\n"},
        {"zap not allowed", 0, false, -100, {"stream " + ref}, "demux_tune 1:0:1:40: freq: 0 failed\n"},
    };
    settings_edit()->zap_gap_ms = 0;  // every case may zap
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LoopbackResponder rx;
        if (k.served_after_zap)
            rx.serve_after_zap(ref, "=NO STREAM\n");
        use_receiver(rx.port());
        settings_edit()->demux_option = k.option;
        client_info *c = add_client(CLI_RTSP);

        int rc = 1;
        std::string log = logged([&] { rc = OnSetTuner(c, ref.c_str(), 64, 0); });

        EXPECT_EQ(rc, k.result);
        EXPECT_EQ(rx.asked(), k.requests);
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        EXPECT_EQ(c->ses.demux != nullptr, k.result == 0);
        OnClientClose(c, 1);
    }
    settings_edit()->zap_gap_ms = ZAP_GAP_MS_DEFAULT;
}

TEST_F(TuningTest, ReferencesLongerThan63CharactersAreRefused)
{
    LoopbackResponder rx;
    use_receiver(rx.port());
    settings_edit()->demux_option = 0;
    const std::string longest(63, 'F');
    const std::string too_long(64, 'F');
    client_info *c = add_client(CLI_RTSP);

    int rc = 0;
    std::string log = logged([&] { rc = OnSetTuner(c, too_long.c_str(), 1, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("service reference longer than 63 characters, tune refused\n"), std::string::npos) << log;
    EXPECT_TRUE(rx.asked().empty());

    EXPECT_EQ(OnSetTuner(c, longest.c_str(), 1, 0), -100) << "63 characters go to the receiver";
    EXPECT_EQ(rx.asked(), (std::vector<std::string>{"stream " + longest}));
}

// ---------------------------------------------------------------- tunes in the loop

// The four kinds of request that tune, each for ref on a connection of its own.
struct TuneRequest {
    const char *kind;
    std::string request;
    std::string success, failure;  // the start of the reply to a tuned and to a refused service
};

std::vector<TuneRequest> tune_requests(const std::string &ref)
{
    const std::string header(g_STREAM_RESP, STREAM_RESP_LEN);
    // SETTUNER's numbers name ref: 1:0:3:6D66:14F:B180:A76778:0:0:0:
    const std::string settuner = "SETTUNER 1\t10971000\t22000000\t67\t0\t0\t0\t0\t0\t0\t0\t28006\r\n";
    return {
        {"HTTP", "GET /?ref=" + ref + " HTTP/1.0\r\n\r\n", header, "HTTP/1.0 404 Not Found\r\n"},
        {"dialect RTSP", "DESCRIBE rtsp://h/?ref=" + ref + " RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 200 OK\r\n",
         "RTSP/1.0 500 "},
        {"standard RTSP", "DESCRIBE rtsp://h/rtp/?ref=" + ref + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
         "RTSP/1.0 200 OK\r\n", "RTSP/1.0 404 "},
        {"tuner control", "SETID box\r\n" + settuner, "OK.\r\nOK.\r\n", "OK.\r\nFAILED.\r\n"},
    };
}

constexpr char SETTUNER_REF[] = "1:0:3:6D66:14F:B180:A76778:0:0:0:";

// Requests of every kind that come while a tune for their service runs wait
// for it and get its one result: one receiver request and one device for all
// when it succeeds, every one its own refusal when it fails.
TEST_F(TuningTest, RequestsDuringATuneWaitForItAndShareItsResult)
{
    REQUIRE_FAKEDMX();
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served ? "tuned" : "no such service");
        reset_server_state();
        memset(&stats, 0, sizeof stats);
        settings_edit()->demux_option = 0;  // no zap: a missing service fails at once
        adapter();
        setenv("FAKEDMX_LOG", dmx_log_path().c_str(), 1);
        unlink(dmx_log_path().c_str());
        LoopbackResponder rx;
        if (served)
            rx.serve(SETTUNER_REF, PIDS0);
        use_receiver(rx.port());
        const std::vector<TuneRequest> kinds = tune_requests(SETTUNER_REF);
        std::vector<int> peers(kinds.size());
        std::vector<client_info *> clients;
        for (size_t i = 0; i < kinds.size(); i++)
            clients.push_back(add_watched_client(CLI_CTRL | CLI_NEW, kinds[i].request, &peers[i]));

        std::vector<std::string> got(kinds.size());
        const bool answered = run_passes([&] {
            bool all = true;
            for (size_t i = 0; i < kinds.size(); i++) {
                got[i] += read_available(peers[i]);
                all = all && got[i].size() >= std::min(kinds[i].success.size(), kinds[i].failure.size());
            }
            return all;
        });

        EXPECT_TRUE(answered);
        EXPECT_EQ(rx.asked(), (std::vector<std::string>{std::string("stream ") + SETTUNER_REF}));
        const std::string ioctls = read_file(dmx_log_path());
        EXPECT_EQ(occurrences(ioctls, "SET_BUFFER_SIZE"), served ? 1 : 0) << ioctls;
        for (size_t i = 0; i < kinds.size(); i++) {
            SCOPED_TRACE(kinds[i].kind);
            const std::string &want = served ? kinds[i].success : kinds[i].failure;
            EXPECT_EQ(got[i].substr(0, want.size()), want) << got[i];
            EXPECT_EQ(clients[i]->ses.tune_wait, nullptr);
            EXPECT_EQ(clients[i]->ses.demux, served ? &demux_infos[0] : nullptr);
        }
        EXPECT_FALSE(demux_infos[0].tuning);
        EXPECT_EQ(demux_infos[0].tune_waiters, 0);
        EXPECT_EQ(stats.tunes, 1u);
        EXPECT_EQ(stats.tune_failures, served ? 0u : 1u);
        EXPECT_EQ(server_tables_broken(), "");
        for (client_info *c : clients)
            OnClientClose(c, 1);
    }
}

// The client that started a tune may leave while others wait for it: the
// tune goes on for them. When the last waiter leaves, the tune is given up.
TEST_F(TuningTest, ATuneGoesOnWhileAnyoneWaitsForIt)
{
    REQUIRE_FAKEDMX();
    const std::string ref = "1:0:1:10:1:1:1:0:0:0:";
    LoopbackResponder rx;
    serve_one(rx, ref);
    const std::string get = "GET /?ref=" + ref + " HTTP/1.0\r\n\r\n";
    int pa = -1, pb = -1, pc = -1;
    client_info *a = add_watched_client(CLI_CTRL | CLI_NEW, get, &pa);
    client_info *b = add_watched_client(CLI_CTRL | CLI_NEW, get, &pb);
    ASSERT_TRUE(run_passes([&] { return a->ses.tune_wait && b->ses.tune_wait; }));
    demux_info *d = a->ses.tune_wait;
    EXPECT_EQ(b->ses.tune_wait, d);
    EXPECT_EQ(d->tune_owner, a);

    OnClientClose(a, 1);
    EXPECT_TRUE(d->tuning) << "b still waits";
    EXPECT_EQ(d->tune_owner, b);
    EXPECT_EQ(server_tables_broken(), "");
    std::string got;
    ASSERT_TRUE(run_passes([&] {
        got += read_available(pb);
        return got.size() >= (size_t)STREAM_RESP_LEN;
    }));
    EXPECT_EQ(got, std::string(g_STREAM_RESP, STREAM_RESP_LEN));
    EXPECT_EQ(b->ses.demux, d);
    EXPECT_EQ(rx.asked().size(), 1u);

    // A tune whose waiters all leave is given up at once.
    const std::string other = "1:0:1:20:1:1:1:0:0:0:";
    client_info *c = add_watched_client(CLI_CTRL | CLI_NEW, "GET /?ref=" + other + " HTTP/1.0\r\n\r\n", &pc);
    ASSERT_TRUE(run_passes([&] { return c->ses.tune_wait != nullptr; }));
    demux_info *e = c->ses.tune_wait;
    OnClientClose(c, 1);
    EXPECT_FALSE(e->tuning);
    EXPECT_EQ(e->tune_x.sock, -1);
}

// The receiver's service error counts under any status: under 500 the
// receiver is zapped and the service asked for again.
TEST_F(TuningTest, TheServiceErrorUnderAnotherStatusZapsAndRetries)
{
    REQUIRE_FAKEDMX();
    adapter();
    const std::string ref = "1:0:1:10:1:1:1:0:0:0:";
    struct Case {
        const char *name;
        std::string first;  // the answer to the first stream request
        std::string reply;  // what the client gets
        size_t asked;       // requests the receiver got
    } cases[] = {
        {"service error under 500", "HTTP/1.0 500 Internal Server Error\r\n\r\n-SERVICE ERROR:-257\n",
         std::string(g_STREAM_RESP, STREAM_RESP_LEN), 3},
        {"service error under 404", "HTTP/1.0 404 Not Found\r\n\r\n-SERVICE ERROR:-257\n",
         std::string(g_STREAM_RESP, STREAM_RESP_LEN), 3},
        {"PID lines under 500", std::string("HTTP/1.0 500 Internal Server Error\r\n\r\n") + PIDS0,
         "HTTP/1.0 503 Service Unavailable\r\n\r\n", 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        reset_server_state();
        const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
        LoopbackResponder rx({{k.first, true}, {ok + "OK\n", false}, {ok + PIDS0, true}});
        use_receiver(rx.port());
        int peer = -1;
        client_info *c = add_watched_client(CLI_CTRL | CLI_NEW, "GET /?ref=" + ref + " HTTP/1.0\r\n\r\n", &peer);
        std::string got;
        EXPECT_TRUE(run_passes([&] {
            got += read_available(peer);
            return got.size() >= k.reply.size();
        }));
        EXPECT_EQ(got, k.reply);
        EXPECT_EQ(rx.requests().size(), k.asked);
        OnClientClose(c, 1);
    }
}

// When the receiver may be zapped: at once when the zap moves nobody else's
// service and the last zap found its service; else once per zap gap.
TEST_F(TuningTest, AZapWaitsForTheGapOnlyWhenItWouldMoveOthersOrTheLastOneFoundNothing)
{
    REQUIRE_FAKEDMX();
    adapter();
    const std::string there = "1:0:1:30:2:1:1:0:0:0:", next = "1:0:1:31:3:1:1:0:0:0:";
    const std::string missing = "1:0:1:32:4:1:1:0:0:0:", watched = "1:0:1:10:1:1:1:0:0:0:";
    struct Case {
        const char *name;
        const std::string &first;  // zapped to at 0 s
        bool viewer;               // someone else watches another service
        int64_t at_ms;             // when the next zap is asked for
        bool zaps;
    } cases[] = {
        {"alone, the last zap found its service", there, false, 1000, true},
        {"alone, the last zap found nothing", missing, false, 1000, false},
        {"alone, the last zap found nothing, gap passed", missing, false, 5000, true},
        {"another viewer is moved", there, true, 1000, false},
        {"another viewer, gap passed", there, true, 5000, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        reset_server_state();
        OnTimers(0);
        LoopbackResponder rx;
        rx.serve(watched, PIDS1);
        rx.serve_after_zap(there, PIDS0);
        rx.serve_after_zap(next, PIDS0);
        use_receiver(rx.port());
        client_info *viewer = k.viewer ? add_client(CLI_HTTP) : nullptr;
        if (viewer) {
            ASSERT_EQ(OnSetTuner(viewer, watched.c_str(), 0x10, 0), 0);
        }
        client_info *zapper = add_client(CLI_HTTP);
        OnSetTuner(zapper, k.first.c_str(), 0x30, 0);
        OnTimers(k.at_ms);
        int rc = 1;
        const std::string log = logged([&] { rc = OnSetTuner(zapper, next.c_str(), 0x31, 0); });
        EXPECT_EQ(rc >= 0, k.zaps) << log;
        EXPECT_EQ(occurrences(log, "zap to " + next + "\n"), k.zaps ? 1 : 0) << log;
        EXPECT_EQ(occurrences(log, "zap to " + next + " refused: last zap " + std::to_string(k.at_ms) + " ms ago\n"),
                  k.zaps ? 0 : 1) << log;
        OnClientClose(zapper, 1);
        if (viewer)
            OnClientClose(viewer, 1);
    }
}

}  // namespace
