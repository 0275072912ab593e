// Unit tests of service tuning: sharing and reusing demux slots, freeing a
// demux nobody uses, the busy table, zapping when the receiver lacks the
// service, and references too long to send.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/close.h"
#include "core/loop.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "proto/stream.h"
#include "tune/tune.h"
#include "server_fixture.h"

namespace {

// The helper gives the tests two services on different devices, so that a change of service is
// also a change of demux device.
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

    EXPECT_EQ(tune(a, ref, 16, 0), 0);
    int rc = -9;
    // The service id and frequency differ from the first tune (99 and 7 against 16 and 0), which
    // shows that sharing goes by the reference and not by these numbers.
    std::string log = logged([&] { rc = tune(b, ref, 99, 7); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("Ref: " + ref + " (99,7) have instance, connect it\n"), std::string::npos) << log;
    EXPECT_EQ(rx.asked().size(), 1u) << "no second request to the receiver";
    EXPECT_EQ(b->ses.demux, a->ses.demux);
    EXPECT_EQ(b->pat.cc, 1);
    // The chain keeps the order in which the clients joined.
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
    // The device is opened while the answer is still being read line by line, so a later bad line
    // has to undo what the first one did.
    EXPECT_EQ(tune(http, bad, 17, 0), -1);
    EXPECT_EQ(http->ses.demux, nullptr);
    EXPECT_EQ(demux_infos[0].fd, -1) << "the device is closed";
    EXPECT_EQ(demux_infos[0].em2_sock, -1) << "the receiver connection is closed";
    // Slot 0 is the first to be handed out again, so a failed tune costs no slot.
    EXPECT_EQ(demux_get_free(), &demux_infos[0]);

    // A control connection that tuned and leaves before any stream partner came.
    int peer = -1;
    client_info *ctrl = add_client(CLI_CTRL, &peer);
    snprintf(ctrl->id, sizeof ctrl->id, "lonely");
    ASSERT_EQ(tune(ctrl, good, 16, 0), 0);
    // The slot is remembered here because it has to be inspected after its client is closed.
    demux_info *d = ctrl->ses.demux;
    ASSERT_NE(d, nullptr);
    ASSERT_GT(d->fd, 0);
    ASSERT_GT(d->em2_sock, 0);
    OnClientClose(ctrl, 1);
    // The checks follow both the close and the end of the step, so it does not matter here which
    // of the two releases the device and the socket.
    OnStepEnd();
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
    ASSERT_EQ(tune(a, "1:0:1:10:", 16, 0), 0);
    demux_info *d = a->ses.demux;
    // The number of the old socket is kept for the log check. It is not compared with the new one,
    // since the system may hand out the same number again after the close.
    const int old_em2 = d->em2_sock;

    int rc = -9;
    // The client is the only one on its demux, so the slot can be retuned in place: the old em2
    // connection is closed and the slot gets the new reference, service id and socket.
    std::string log = logged([&] { rc = tune(a, "1:0:1:20:", 32, 0); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("client have connected, and which the demux have one client only\n"), std::string::npos);
    EXPECT_NE(log.find("Close em2 socket " + std::to_string(old_em2) + "\n"), std::string::npos) << log;
    EXPECT_TRUE(rx.wait_peer_closed(0, 2000)) << "the old service's em2 connection is closed";
    EXPECT_EQ(a->ses.demux, d);
    EXPECT_STREQ(d->ref, "1:0:1:20:");
    EXPECT_EQ(d->sid, 32);
    EXPECT_GT(d->em2_sock, 0);
    // The new socket must be in the master set, or the loop would not watch it for the lines the
    // receiver sends later.
    EXPECT_TRUE(FD_ISSET(d->em2_sock, &master));
    // Retuning in place takes no second slot.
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
    ASSERT_EQ(tune(a, "1:0:1:10:", 16, 0), 0);
    // A second client on the slot makes it shared, and retuning it for one of them would take the
    // service away from the other.
    ASSERT_EQ(tune(b, "1:0:1:10:", 16, 0), 0);
    demux_info *shared = a->ses.demux;
    const int shared_em2 = shared->em2_sock;

    int rc = -9;
    std::string log = logged([&] { rc = tune(a, "1:0:1:20:", 32, 0); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.find("Close em2 socket"), std::string::npos) << log;
    // The client moves to slot 1 and leaves the chain of slot 0, where b goes on with the same
    // reference and the same em2 socket.
    EXPECT_EQ(a->ses.demux, &demux_infos[1]);
    EXPECT_STREQ(shared->ref, "1:0:1:10:");
    EXPECT_EQ(shared->em2_sock, shared_em2);
    // A wait of 0 ms only looks at the present state: the first connection to the receiver is
    // still open.
    EXPECT_FALSE(rx.wait_peer_closed(0, 0));
    EXPECT_EQ(chain(shared), (std::vector<client_info *>{b}));
    EXPECT_EQ(chain(&demux_infos[1]), (std::vector<client_info *>{a}));
}

TEST_F(TuningTest, AllSixteenSlotsBusyRefusesAClientWithoutDemux)
{
    adapter();
    LoopbackResponder rx;
    use_receiver(rx.port());
    // Every slot gets a reference of its own, from busy0 to busy15, so the requested service can
    // neither share a slot nor find a free one.
    for (int i = 0; i < DEMUX_MAX; i++)
        fifo_demux(i, ("busy" + std::to_string(i)).c_str());
    client_info *a = add_client(CLI_RTSP);
    // The odd value 5 serves as a marker: any reset of the client's stream state before the
    // refusal would change it.
    a->pat.cc = 5;

    int rc = 0;
    std::string log = logged([&] { rc = tune(a, "1:0:1:30:", 48, 0); });

    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("reach the max demux, deline\n"), std::string::npos) << log;
    EXPECT_EQ(a->ses.demux, nullptr);
    EXPECT_EQ(a->pat.cc, 5) << "the client is left untouched";
    // The refusal comes before the receiver is contacted, so a full table costs no request.
    EXPECT_TRUE(rx.asked().empty());

    // The client's own single-client demux is still taken over when all are busy.
    client_info *b = add_client(CLI_RTSP);
    // As the single client of slot 5, b may retune that slot, so a full table does not stop it the
    // way it stopped a.
    attach(b, &demux_infos[5]);
    // The answer =NO STREAM carries no PID line, so the tune succeeds without opening a device.
    rx.serve("1:0:1:30:", "=NO STREAM\n");
    EXPECT_EQ(tune(b, "1:0:1:30:", 48, 0), 0);
    EXPECT_EQ(b->ses.demux, &demux_infos[5]);
    EXPECT_STREQ(demux_infos[5].ref, "1:0:1:30:");
}

TEST_F(TuningTest, ZapAndRetryOnlyWhenTheServiceIsMissing)
{
    const std::string ref = "1:0:1:40:";
    // Each case lists the exact sequence of requests: a successful retry and a failed one both
    // take three, and without TUNE_ZAP the first refusal ends the tune after one.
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
        // Without this entry the receiver does not know the service at all, so the request after
        // the zap is refused just as the first one was.
        if (k.served_after_zap)
            rx.serve_after_zap(ref, "=NO STREAM\n");
        use_receiver(rx.port());
        settings_edit()->demux_option = k.option;
        client_info *c = add_client(CLI_RTSP);

        int rc = 1;
        std::string log = logged([&] { rc = tune(c, ref, 64, 0); });

        EXPECT_EQ(rc, k.result);
        EXPECT_EQ(rx.asked(), k.requests);
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        // The client holds a demux exactly when the tune succeeded, so a failed retry must not
        // leave it attached to the slot.
        EXPECT_EQ(c->ses.demux != nullptr, k.result == 0);
        OnClientClose(c, 1);
    }
    settings_edit()->zap_gap_ms = ZAP_GAP_MS_DEFAULT;
}

TEST_F(TuningTest, ReferencesLongerThan63CharactersAreRefused)
{
    LoopbackResponder rx;
    use_receiver(rx.port());
    // Without zapping, the reference that is just short enough causes a single request, and the
    // receiver's refusal is the final result.
    settings_edit()->demux_option = 0;
    // The two lengths sit on either side of the limit: 63 characters pass and 64 do not.
    const std::string longest(63, 'F');
    const std::string too_long(64, 'F');
    client_info *c = add_client(CLI_RTSP);

    int rc = 0;
    std::string log = logged([&] { rc = tune(c, too_long, 1, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("service reference longer than 63 characters, tune refused\n"), std::string::npos) << log;
    EXPECT_TRUE(rx.asked().empty());

    // The receiver does not know this service, so -100 is its answer, while the -1 above came from
    // the length check before any request.
    EXPECT_EQ(tune(c, longest, 1, 0), -100) << "63 characters go to the receiver";
    EXPECT_EQ(rx.asked(), (std::vector<std::string>{"stream " + longest}));
}

// ---------------------------------------------------------------- tunes in the loop

// The four kinds of request that tune, each for ref on a connection of its own.
struct TuneRequest {
    const char *kind;
    std::string request;
    std::string success, failure;  // the start of the reply to a tuned and to a refused service
};

// The ref argument goes into the HTTP and RTSP requests, but the SETTUNER numbers are fixed. The
// four entries therefore ask for the same service only when ref is SETTUNER_REF.
std::vector<TuneRequest> tune_requests(const std::string &ref)
{
    const std::string header(g_STREAM_RESP, STREAM_RESP_LEN);
    // SETTUNER's numbers name ref: 1:0:3:6D66:14F:B180:A76778:0:0:0:
    const std::string settuner = "SETTUNER 1\t10971000\t22000000\t67\t0\t0\t0\t0\t0\t0\t0\t28006\r\n";
    // The tuner control entry sends two lines and so gets two replies: SETID succeeds in both
    // outcomes, and only the second reply tells whether the tune worked. The two RTSP forms differ
    // in the error they give, 500 or 404.
    return {
        {"HTTP", "GET /?ref=" + ref + " HTTP/1.0\r\n\r\n", header, "HTTP/1.0 404 Not Found\r\n"},
        {"dialect RTSP", "DESCRIBE rtsp://h/?ref=" + ref + " RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 200 OK\r\n",
         "RTSP/1.0 500 "},
        {"standard RTSP", "DESCRIBE rtsp://h/rtp/?ref=" + ref + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
         "RTSP/1.0 200 OK\r\n", "RTSP/1.0 404 "},
        {"tuner control", "SETID box\r\n" + settuner, "OK.\r\nOK.\r\n", "OK.\r\nFAILED.\r\n"},
    };
}

// The fields are the SETTUNER numbers in hexadecimal: 28006 is 6D66, 10971000 is A76778, and
// 22000000 is 14FB180, which is split into 14F and B180. A change to one of these numbers needs
// the matching change here.
constexpr char SETTUNER_REF[] = "1:0:3:6D66:14F:B180:A76778:0:0:0:";

// Requests of every kind that come while a tune for their service runs wait
// for it and get its one result: one receiver request and one device for all
// when it succeeds, every one its own refusal when it fails.
TEST_F(TuningTest, RequestsDuringATuneWaitForItAndShareItsResult)
{
    REQUIRE_FAKEDMX();
    // Both outcomes run with the same requests, since the waiting clients have to be released by a
    // failure as well as by a success.
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served ? "tuned" : "no such service");
        // The tables and the counters start afresh in each round, so the checks on slot 0 and on
        // the statistics see this round alone.
        reset_server_state();
        memset(&stats, 0, sizeof stats);
        settings_edit()->demux_option = 0;  // no zap: a missing service fails at once
        adapter();
        setenv("FAKEDMX_LOG", dmx_log_path().c_str(), 1);
        // The log of the device calls is removed too, or the second round would count the device
        // opened in the first.
        unlink(dmx_log_path().c_str());
        LoopbackResponder rx;
        if (served)
            rx.serve(SETTUNER_REF, PIDS0);
        use_receiver(rx.port());
        const std::vector<TuneRequest> kinds = tune_requests(SETTUNER_REF);
        // The vector has its full size before the loop, because pointers to its elements are
        // handed out and growing it would move them.
        std::vector<int> peers(kinds.size());
        std::vector<client_info *> clients;
        // The connections all start with the same flags, so only the text they send makes one an
        // HTTP client and another a tuner control.
        for (size_t i = 0; i < kinds.size(); i++)
            clients.push_back(add_watched_client(CLI_CTRL | CLI_NEW, kinds[i].request, &peers[i]));

        std::vector<std::string> got(kinds.size());
        const bool answered = run_passes([&] {
            bool all = true;
            for (size_t i = 0; i < kinds.size(); i++) {
                // A reply may arrive in several pieces over several passes, so the text is
                // collected and not replaced.
                got[i] += read_available(peers[i]);
                // Waiting for the shorter of the two possible replies lets the loop end on an
                // unexpected outcome too. For dialect RTSP that is 13 bytes, the length of
                // "RTSP/1.0 500 ", against 17 for the success line.
                all = all && got[i].size() >= std::min(kinds[i].success.size(), kinds[i].failure.size());
            }
            return all;
        });

        EXPECT_TRUE(answered);
        EXPECT_EQ(rx.asked(), (std::vector<std::string>{std::string("stream ") + SETTUNER_REF}));
        const std::string ioctls = read_file(dmx_log_path());
        // The buffer size is set once for an opened device, so the count shows how many were
        // opened: one for all four clients, or none when the service is missing.
        EXPECT_EQ(occurrences(ioctls, "SET_BUFFER_SIZE"), served ? 1 : 0) << ioctls;
        for (size_t i = 0; i < kinds.size(); i++) {
            SCOPED_TRACE(kinds[i].kind);
            const std::string &want = served ? kinds[i].success : kinds[i].failure;
            EXPECT_EQ(got[i].substr(0, want.size()), want) << got[i];
            // The result has to clear the wait link of each client, not only that of the client
            // that started the tune.
            EXPECT_EQ(clients[i]->tn.wait, nullptr);
            EXPECT_EQ(clients[i]->ses.demux, served ? &demux_infos[0] : nullptr);
        }
        EXPECT_FALSE(tune_busy(&demux_infos[0]));
        EXPECT_EQ(tune_of(&demux_infos[0])->waiters, 0);
        // The statistics count tunes and not requests, so four clients that share one tune add 1,
        // and one failure at most.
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
    // Passes run only until both clients are waiting, which leaves the tune unfinished for the
    // close that follows.
    ASSERT_TRUE(run_passes([&] { return a->tn.wait && b->tn.wait; }));
    demux_info *d = a->tn.wait;
    EXPECT_EQ(b->tn.wait, d);
    EXPECT_EQ(tune_of(d)->owner, a);

    // Closing the owner hands the tune to b. Ending it here would leave b waiting for a result
    // that never comes.
    OnClientClose(a, 1);
    EXPECT_TRUE(tune_busy(d)) << "b still waits";
    EXPECT_EQ(tune_of(d)->owner, b);
    EXPECT_EQ(server_tables_broken(), "");
    std::string got;
    ASSERT_TRUE(run_passes([&] {
        got += read_available(pb);
        return got.size() >= (size_t)STREAM_RESP_LEN;
    }));
    EXPECT_EQ(got, std::string(g_STREAM_RESP, STREAM_RESP_LEN));
    EXPECT_EQ(b->ses.demux, d);
    // The handover does not repeat the request: the exchange that a started is the one that serves
    // b.
    EXPECT_EQ(rx.asked().size(), 1u);

    // A tune whose waiters all leave is given up at once.
    const std::string other = "1:0:1:20:1:1:1:0:0:0:";
    client_info *c = add_watched_client(CLI_CTRL | CLI_NEW, "GET /?ref=" + other + " HTTP/1.0\r\n\r\n", &pc);
    ASSERT_TRUE(run_passes([&] { return c->tn.wait != nullptr; }));
    demux_info *e = c->tn.wait;
    // This client waits alone, so its close has nobody to hand the tune to. The exchange is
    // dropped and its socket is gone at once.
    OnClientClose(c, 1);
    EXPECT_FALSE(tune_busy(e));
    EXPECT_EQ(tune_exchange_fd(e), -1);
}

// The receiver's service error counts under any status: under 500 the
// receiver is zapped and the service asked for again.
TEST_F(TuningTest, TheServiceErrorUnderAnotherStatusZapsAndRetries)
{
    REQUIRE_FAKEDMX();
    adapter();
    const std::string ref = "1:0:1:10:1:1:1:0:0:0:";
    // Three requests mean stream, zap and stream again. PID lines under 500 are no service error,
    // so that case ends after one request with 503 for the client.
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
        // The script is the same for each case, and the last case uses only its first answer. The
        // final answer keeps its connection open, because a successful tune goes on using it as
        // the em2 socket.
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
    // The receiver below serves watched from the start, there and next only after a zap to them,
    // and missing not at all.
    const std::string there = "1:0:1:30:2:1:1:0:0:0:", next = "1:0:1:31:3:1:1:0:0:0:";
    const std::string missing = "1:0:1:32:4:1:1:0:0:0:", watched = "1:0:1:10:1:1:1:0:0:0:";
    // The cases vary one condition at a time. At 1000 ms the gap has not passed, so the other two
    // conditions decide. At 5000 ms it has, and the zap goes ahead despite them.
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
        clock_to(0);
        LoopbackResponder rx;
        rx.serve(watched, PIDS1);
        rx.serve_after_zap(there, PIDS0);
        rx.serve_after_zap(next, PIDS0);
        use_receiver(rx.port());
        client_info *viewer = k.viewer ? add_client(CLI_HTTP) : nullptr;
        // The viewer's service is available without a zap, so this tune leaves the zap record for
        // the next one to fill.
        if (viewer) {
            ASSERT_EQ(tune(viewer, watched, 0x10, 0), 0);
        }
        client_info *zapper = add_client(CLI_HTTP);
        // The result is ignored because the tune to the missing service is meant to fail. What
        // matters is that a zap took place, which the next line makes sure of.
        tune(zapper, k.first, 0x30, 0);
        ASSERT_TRUE(last_zap.any);
        // The time is counted from the recorded zap and not from 0, since the clock may have moved
        // on before that zap was made.
        clock_to(last_zap.at_ms + k.at_ms);
        int rc = 1;
        const std::string log = logged([&] { rc = tune(zapper, next, 0x31, 0); });
        // The service is only there after a zap, so a refused zap also makes the tune fail, and
        // the result shows whether the zap was made.
        EXPECT_EQ(rc >= 0, k.zaps) << log;
        EXPECT_EQ(occurrences(log, "zap to " + next + "\n"), k.zaps ? 1 : 0) << log;
        const std::string refused = "zap to " + next + " refused: last zap ";
        const size_t at = log.find(refused);
        // Exactly one of the two log lines may appear: either the zap or its refusal.
        ASSERT_EQ(at != std::string::npos, !k.zaps) << log;
        if (at != std::string::npos) {
            // the loop's clock ran on a little while the receiver answered
            const long ago = strtol(log.c_str() + at + refused.size(), nullptr, 10);
            // The logged age must lie between the requested distance and the gap: for a case at
            // 1000 ms it is at least 1000 and still below zap_gap_ms.
            EXPECT_GE(ago, k.at_ms) << log;
            EXPECT_LT(ago, cfg.zap_gap_ms) << log;
        }
        OnClientClose(zapper, 1);
        if (viewer)
            OnClientClose(viewer, 1);
    }
}

// ---------------------------------------------------------------- the exchange with the receiver

const char *const REF = "1:0:1:445D:453:1:C00000:0:0:0:";
const std::string HDR = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// Builds the whole request as the receiver should see it, for an exact comparison. The reference
// goes in unchanged, so a caller that expects encoding passes the encoded form.
std::string stream_request(const std::string &ref)
{
    return "GET /web/stream?StreamService=" + ref + " HTTP/1.0\r\n\r\n";
}

// The counterpart for a zap, which has its own path and passes the reference as sRef.
std::string zap_request(const std::string &ref)
{
    return "GET /web/zap?sRef=" + ref + " HTTP/1.0\r\n\r\n";
}

// The fixture turns zapping off by default, so that a test sees the result of a single stream
// request. It also keeps the receiver time limit, which a test may shorten, and puts it back
// afterwards.
class ExchangeTest : public TuningTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, so that the option set below has the last word.
        TuningTest::SetUp();
        saved_timeout_ = cfg.http_timeout_ms;
        settings_edit()->demux_option = 0;  // no zap unless a test asks for one
    }
    void TearDown() override
    {
        // The time limit is restored before the base class tears down.
        settings_edit()->http_timeout_ms = saved_timeout_;
        TuningTest::TearDown();
    }
    int saved_timeout_ = 0;
};

// The answer to the stream request decides the tune: the service error under
// any status is "no such service", PID lines count only under 200 and make
// the answer's connection the slot's em2 socket, anything else fails.
TEST_F(ExchangeTest, TheStreamAnswerDecidesTheTune)
{
    REQUIRE_FAKEDMX();
    adapter();
    setenv("FAKEDMX_LOG", dmx_log_path().c_str(), 1);
    // A kept connection goes with result 0 and a closed one with a negative result. The negative
    // values differ: TUNE_NO_SERVICE for the service error, -3 for a device that cannot be opened
    // and -1 for the rest. =NO STREAM counts as success although it names no PIDs yet.
    struct Case {
        const char *name;
        LoopbackResponder::Reply reply;
        int result;
        bool kept;        // the connection stays open as the em2 socket
        const char *log;  // a line the tune logs
    } cases[] = {
        {"service error under 200", {HDR + "-SERVICE ERROR:-257\n", true}, TUNE_NO_SERVICE, false, "no service "},
        {"service error under 500", {"HTTP/1.0 500 Internal Server Error\r\n\r\n-SERVICE ERROR:-257\n", true},
         TUNE_NO_SERVICE, false, "no service "},
        {"service error under 404", {"HTTP/1.0 404 Not Found\r\n\r\n-SERVICE ERROR:-257\n", true},
         TUNE_NO_SERVICE, false, "no service "},
        {"PID lines under 404", {std::string("HTTP/1.0 404 Not Found\r\n\r\n") + PIDS0, true}, -1, false,
         "close http socket "},
        {"no stream yet", {HDR + "=NO STREAM\n", true}, 0, true, "no stream\n"},
        {"PID lines", {HDR + "+1:1f4:pmt,1f5:a,1f6:b\n", true}, 0, true, "line: '+1:1f4:pmt,1f5:a,1f6:b'\n"},
        {"a device that is missing", {HDR + "+20:1f4:pmt,1f5:v\n", true}, -3, false, "Can't dm 20\n"},
        {"a line of neither form", {HDR + "hello\n", true}, -1, false, "line: 'hello'\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        reset_server_state();
        // The option is set again after the reset, so no case can zap, whatever the reset does to
        // the settings.
        settings_edit()->demux_option = 0;
        unlink(dmx_log_path().c_str());
        // The script holds one answer, and the check on the requests below makes sure that no
        // second one was sent.
        LoopbackResponder rx({k.reply});
        use_receiver(rx.port());
        client_info *c = add_client(CLI_RTSP);
        int rc = 1;
        const std::string log = logged([&] { rc = tune(c, REF, 0x445D, 11778); });
        EXPECT_EQ(rc, k.result) << log;
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        EXPECT_EQ(rx.requests(), std::vector<std::string>{stream_request(REF)});
        // The tables are empty after the reset, so the tune takes slot 0. It can be inspected
        // there even when the client ends up without a demux.
        demux_info *d = &demux_infos[0];
        if (k.kept) {
            ASSERT_EQ(c->ses.demux, d);
            EXPECT_STREQ(d->ref, REF);
            // The service id and the frequency come from the caller's arguments and are stored
            // with the slot.
            EXPECT_EQ(d->sid, 0x445D);
            EXPECT_EQ(d->freq, 11778);
            ASSERT_GT(d->em2_sock, 0);
            EXPECT_TRUE(FD_ISSET(d->em2_sock, &master));
            EXPECT_FALSE(rx.wait_peer_closed(0, 0)) << "it stays open";
        } else {
            EXPECT_EQ(c->ses.demux, nullptr);
            // The receiver's side may notice the close a little later, so this check waits up to 5
            // seconds, while the check for an open connection looks only once.
            EXPECT_TRUE(rx.wait_peer_closed(0, 5000)) << "the connection is closed";
            EXPECT_EQ(demux_get_free(), d) << "the slot is free again";
        }
        OnClientClose(c, 1);
    }
}

// The PID lines of a 200 answer open the device they name and put their
// PIDs on it, the PMT's first.
TEST_F(ExchangeTest, PidLinesOpenTheDeviceTheyName)
{
    REQUIRE_FAKEDMX();
    adapter();
    setenv("FAKEDMX_LOG", dmx_log_path().c_str(), 1);
    // The number after the plus sign names the device, here demux1, and the PIDs are hexadecimal:
    // 1f4 is 500, 1f5 is 501 and 1f6 is 502.
    LoopbackResponder rx({{HDR + "+1:1f4:pmt,1f5:a,1f6:b\n", true}});
    use_receiver(rx.port());
    client_info *c = add_client(CLI_RTSP);
    ASSERT_EQ(tune(c, REF, 1, 0), 0);
    demux_info *d = c->ses.demux;
    ASSERT_NE(d, nullptr);
    EXPECT_GT(d->fd, 0);
    EXPECT_EQ(d->pmt, 500);
    EXPECT_EQ(std::vector<int16_t>(d->pids, d->pids + d->pid_count), (std::vector<int16_t>{500, 501, 502}));
    // The device log shows the PID arriving at demux1 itself, beyond what the slot has noted about
    // it.
    EXPECT_NE(read_file(dmx_log_path()).find("ADD_PID dev=demux1 pid=502"), std::string::npos);
}

// Answers that never bring a body behind a whole head fail the tune, by
// their end or by the receiver time limit, and leave nothing open.
TEST_F(ExchangeTest, AnswersWithoutABodyFailTheTune)
{
    // Several cases end only by the time limit, and 300 ms keeps them short.
    settings_edit()->http_timeout_ms = 300;
    // The log tells how an answer ended: a read result of 0 is a connection closed before anything
    // came, and -1 is the time limit running out on one that stays open. The close of the socket
    // is logged in each case.
    struct Case {
        const char *name;
        LoopbackResponder::Reply reply;
        const char *log;
    } cases[] = {
        {"header only", {HDR, false}, "close http socket "},
        {"header only, kept open", {HDR, true}, "http read failed -1\n"},
        {"no end of header", {"HTTP/1.0 200 OK\r\nContent-Ty", true}, "http read failed -1\n"},
        {"closed at once", {"", false}, "http read failed 0\n"},
        {"never answers", {"", true}, "http read failed -1\n"},
        {"a head longer than the answer buffer", {"HTTP/1.0 200 OK\r\nX: " + std::string(3000, 'x'), true},
         "close http socket "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LoopbackResponder rx({k.reply});
        use_receiver(rx.port());
        client_info *c = add_client(CLI_RTSP);
        int rc = 1;
        const std::string log = logged([&] { rc = tune(c, REF, 1, 0); });
        EXPECT_EQ(rc, -1);
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        EXPECT_NE(log.find("close http socket "), std::string::npos) << log;
        // A broken answer is not asked for again: one connection is made and the tune ends.
        EXPECT_EQ(rx.connections(), 1u);
        // Only where the receiver keeps its side open does a close show that the tune gave the
        // connection up. In the other cases the receiver ends it itself.
        if (k.reply.keep_open) {
            EXPECT_TRUE(rx.wait_peer_closed(0, 5000)) << "the connection is given up";
        }
        EXPECT_EQ(c->ses.demux, nullptr);
        // Both 0 and -1 stand for a slot without an em2 socket, so either value passes.
        EXPECT_LE(demux_infos[0].em2_sock, 0);
        OnClientClose(c, 1);
    }
}

TEST_F(ExchangeTest, AReceiverThatRefusesTheConnectionFailsTheTune)
{
    int port = 0;
    own(refused_loopback_port(&port));
    use_receiver(port);
    client_info *c = add_client(CLI_RTSP);
    // The connect error is written to standard error and not to the log, so descriptor 2 is
    // captured instead of using logged().
    OutputCapture err(2);
    err.start();
    EXPECT_EQ(tune(c, REF, 1, 0), -1);
    EXPECT_EQ(err.stop(), "cannot connect to the server 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(c->ses.demux, nullptr);
}

// The request and the answer are logged from -v 11 and 10 on; what the
// answer's body says always.
TEST_F(ExchangeTest, TheExchangeIsLoggedByLevel)
{
    // The levels sit on the two thresholds: 11 logs both lines, 10 drops the request but keeps the
    // answer, and 9 drops both.
    const struct {
        int verbose;
        bool request_line, answer_line;
    } cases[] = {{11, true, true}, {10, false, true}, {9, false, false}, {0, false, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.verbose);
        reset_server_state();
        settings_edit()->demux_option = 0;
        LoopbackResponder rx({{HDR + "=NO STREAM\n", true}});
        use_receiver(rx.port());
        // The level is set after the reset and only for the tune itself, then goes back to 16
        // before the checks.
        settings_edit()->verbose = k.verbose;
        client_info *c = add_client(CLI_RTSP);
        int rc = 1;
        const std::string log = logged([&] { rc = tune(c, REF, 1, 0); });
        settings_edit()->verbose = 16;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(log.find(" >>GET /web/stream?StreamService=") != std::string::npos, k.request_line) << log;
        EXPECT_EQ(log.find("<<HTTP/1.0 200 OK") != std::string::npos, k.answer_line) << log;
        // The body =NO STREAM with its line feed has 11 bytes. The header has 45, so the logged
        // pair is 11 for the body and 56 for the whole answer. This line has to appear at level 0
        // too.
        const std::string total = std::to_string(HDR.size() + 11);
        EXPECT_NE(log.find("recv resp (11," + total + ") '=NO STREAM\n'\n"), std::string::npos) << log;
        OnClientClose(c, 1);
    }
}

// On "no such service" the receiver is zapped to it, and asked again after
// the zap pause; the reference goes out percent-encoded in both requests
// and is kept as it was given.
TEST_F(ExchangeTest, AZapComesBetweenTwoStreamRequestsWithItsPause)
{
    REQUIRE_FAKEDMX();
    const std::string ref = "1:0:1:2:3:4:5:0:0:0:my film";
    const std::string enc = "1:0:1:2:3:4:5:0:0:0:my%20film";
    settings_edit()->zap_gap_ms = 0;
    settings_edit()->demux_option = TUNE_ZAP;
    // The three answers belong to the refused stream request, the zap and the repeated stream
    // request, in that order. The last one stays open to become the em2 socket.
    LoopbackResponder rx({{HDR + "-SERVICE ERROR:-257\n", true},
                          {"HTTP/1.0 200 OK\r\n\r\nOK\n", false},
                          {HDR + "=NO STREAM\n", true}});
    use_receiver(rx.port());
    client_info *c = add_client(CLI_RTSP);
    int rc = 1;
    const std::string log = logged([&] { rc = tune(c, ref, 1, 0); });
    settings_edit()->zap_gap_ms = ZAP_GAP_MS_DEFAULT;
    EXPECT_EQ(rc, 0) << log;
    EXPECT_EQ(rx.requests(), (std::vector<std::string>{stream_request(enc), zap_request(enc), stream_request(enc)}));
    // The indexes count from 0, so this is the time from the answer to the zap to the second
    // stream request. The receiver gets this time to change over before it is asked again.
    EXPECT_GE(rx.ms_from_answer_to_request(1, 2), 450) << "the zap pause";
    // The log has the reference with its space, as the caller gave it, and only the requests carry
    // %20.
    EXPECT_NE(log.find("zap to " + ref + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("close zap socket "), std::string::npos) << log;
    ASSERT_NE(c->ses.demux, nullptr);
    EXPECT_STREQ(c->ses.demux->ref, ref.c_str()) << "the reference is stored as given";
}

// A zap answered without a body fails the tune: no stream request follows.
TEST_F(ExchangeTest, AZapWithoutABodyFailsTheTune)
{
    settings_edit()->zap_gap_ms = 0;
    settings_edit()->demux_option = TUNE_ZAP;
    // The second answer has a complete head but no body. The third would let the tune succeed, so
    // the failure comes from the zap and not from a script that ran out.
    LoopbackResponder rx({{HDR + "-SERVICE ERROR:-257\n", true},
                          {"HTTP/1.0 200 OK\r\n\r\n", false},
                          {HDR + "=NO STREAM\n", true}});
    use_receiver(rx.port());
    client_info *c = add_client(CLI_RTSP);
    int rc = 1;
    const std::string log = logged([&] { rc = tune(c, REF, 1, 0); });
    settings_edit()->zap_gap_ms = ZAP_GAP_MS_DEFAULT;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(rx.requests(), (std::vector<std::string>{stream_request(REF), zap_request(REF)}));
    // The 0 says that the connection ended without a body, as opposed to -1 for a read that
    // failed.
    EXPECT_NE(log.find("zap failed 0\n"), std::string::npos) << log;
    EXPECT_EQ(c->ses.demux, nullptr);
}

TEST_F(ExchangeTest, TheReferenceGoesOutPercentEncoded)
{
    // Blanks, control bytes, &, # and bytes from 0x7f up are encoded with upper-case digits. A
    // percent sign passes unchanged, so a reference that is already encoded is not encoded twice,
    // and the other punctuation in the table stays as it is.
    const struct {
        std::string ref, sent;
    } cases[] = {
        {REF, REF},
        {"1:0:19:2B66:3F3:1:C00000:0:0:0:", "1:0:19:2B66:3F3:1:C00000:0:0:0:"},
        {"1:0:1:0:0:0:0:0:0:0:/media/a b.ts", "1:0:1:0:0:0:0:0:0:0:/media/a%20b.ts"},
        {"1:0:1:0:0:0:0:0:0:0:a&b=c", "1:0:1:0:0:0:0:0:0:0:a%26b=c"},
        {"1:0:1:0:0:0:0:0:0:0:x#y", "1:0:1:0:0:0:0:0:0:0:x%23y"},
        {"a\r\nHost: evil\tz", "a%0D%0AHost:%20evil%09z"},
        {"del\x7f", "del%7F"},
        {"caf\xc3\xa9 \xff", "caf%C3%A9%20%FF"},
        {"already%20encoded%41%2b", "already%20encoded%41%2b"},
        {"?=/:;,+!*'()~-._", "?=/:;,+!*'()~-._"},
        {std::string(63, '&'), [] {
             // The longest reference of 63 characters grows to 189 when each & becomes %26, so the
             // length limit applies to the text before encoding and the request must have room for
             // three times as much.
             std::string s;
             for (int i = 0; i < 63; i++)
                 s += "%26";
             return s;
         }()},
    };
    std::vector<LoopbackResponder::Reply> script;
    // A service error for each reference ends the tune after one request and leaves no demux
    // behind, so one client can go through all the cases.
    for (size_t i = 0; i < std::size(cases); i++)
        script.push_back({HDR + "-SERVICE ERROR:-257\n", false});
    LoopbackResponder rx(script);
    use_receiver(rx.port());
    client_info *c = add_client(CLI_RTSP);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tune(c, cases[i].ref, 1, 0), TUNE_NO_SERVICE);
        const std::vector<std::string> sent = rx.requests();
        // The list of requests grows by one per case, and the size has to be right before the
        // entry of this case is read.
        ASSERT_EQ(sent.size(), i + 1);
        EXPECT_EQ(sent[i], stream_request(cases[i].sent));
    }
}

// A request for a service finds the slot whose tune to it runs, at every
// step of the tune; not once the tune ended without carrying it, and not a
// slot tuned anew away from it.
TEST_F(ExchangeTest, ARunningTuneIsFoundByItsServiceAtEveryStep)
{
    REQUIRE_FAKEDMX();
    adapter();
    const LoopbackResponder::Reply no_service = {HDR + "-SERVICE ERROR:-257\n", true};
    // A receiver that keeps the connection open and says nothing holds the tune at its present
    // step.
    const LoopbackResponder::Reply silent = {"", true};
    // Each script stops the tune at the wanted step: silence holds a request open, a zap answered
    // with OK leads into the pause, and a zap without a body ends the tune.
    struct Case {
        const char *name;
        std::vector<LoopbackResponder::Reply> script;
        int step;  // the tune's step when the request comes
    } cases[] = {
        {"stream request running", {silent}, TUNE_STEP_STREAM},
        {"zap running", {no_service, silent}, TUNE_STEP_ZAP},
        {"pause after the zap", {no_service, {"HTTP/1.0 200 OK\r\n\r\nOK\n", false}}, TUNE_STEP_PAUSE},
        {"tune ended, nothing carried", {no_service, {"HTTP/1.0 200 OK\r\n\r\n", false}}, TUNE_STEP_DONE},
    };
    settings_edit()->zap_gap_ms = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        reset_server_state();
        settings_edit()->demux_option = TUNE_ZAP;
        LoopbackResponder rx(k.script);
        use_receiver(rx.port());
        client_info *c = add_client(CLI_RTSP);
        // The tune is started directly and returns while it is still pending. The checks need it
        // unfinished, so they cannot use the tune() helper, which returns the final result.
        ASSERT_EQ(OnSetTuner(c, REF, 1, 0), TUNE_PENDING);
        // The slot is remembered while the client waits on it, since the last case looks at it
        // after the tune has ended.
        demux_info *d = c->tn.wait;
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(run_passes([&] { return tune_of(d)->step == k.step; }));
        // A slot that still holds the reference after a failed tune must not be offered, or a new
        // client would join a demux without a service.
        EXPECT_EQ(demux_for_ref(REF, ""), k.step == TUNE_STEP_DONE ? nullptr : d);
        EXPECT_EQ(demux_for_ref(REF, "1,2,3&4"), nullptr) << "the key must match too";
        OnClientClose(c, 1);
    }
    settings_edit()->zap_gap_ms = ZAP_GAP_MS_DEFAULT;

    const std::string other = "1:0:1:1:1:1:C00000:0:0:0:";
    // The first answer completes the tune to REF, and the silent second one leaves the tune to the
    // other service running.
    LoopbackResponder rx({{HDR + PIDS0, true}, silent});
    use_receiver(rx.port());
    client_info *a = add_client(CLI_RTSP);
    ASSERT_EQ(tune(a, REF, 1, 0), 0);
    demux_info *d = a->ses.demux;
    EXPECT_EQ(demux_for_ref(REF, ""), d);
    ASSERT_EQ(OnSetTuner(a, other.c_str(), 2, 0), TUNE_PENDING);
    // The client is alone on its slot, so that slot is tuned anew.
    EXPECT_EQ(a->tn.wait, d) << "its own slot, tuned anew";
    // The slot stops standing for the old service as soon as the new tune starts, not when it
    // succeeds. A client asking for REF now must not join a slot that is moving away from it.
    EXPECT_EQ(demux_for_ref(REF, ""), nullptr);
    EXPECT_EQ(demux_for_ref(other.c_str(), ""), d);
    // The tune is still running, and closing its only waiter gives it up before the receiver goes
    // away.
    OnClientClose(a, 1);
}

}  // namespace
