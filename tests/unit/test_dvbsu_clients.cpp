// Unit tests of the server's client table: handing out and finding slots,
// pairing control and stream connections, the demux chains, closing clients
// and what that does to their partners and demux, and the watched set.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <vector>

#include "client/client.h"
#include "client/close.h"
#include "client/table.h"
#include "core/loop.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/fanout.h"

#include "server_fixture.h"

namespace {

/* ---------------------------------------------------------------------------
 * Client table and pairing
 * ------------------------------------------------------------------------- */

class ClientTableTest : public ServerTest {};

// A slot is dirtied, closed and requested again, so that reuse has to show both the right index
// and a wiped record.
TEST_F(ClientTableTest, ClosedSlotIsHandedOutAgainAndTheCountStays)
{
    for (int i = 0; i < 10; i++)
        ASSERT_NE(add_client(CLI_RTSP), nullptr);
    ASSERT_EQ(client_info_count, 10);
    // Slot 3 lies in the middle of ten used ones. Getting it back, with the count still at 10,
    // shows that a closed slot is taken before the table grows.
    client_info *old = &client_infos[3];
    // These fields get values a new connection must not inherit. Without them the checks below
    // could not tell a cleared slot from one handed out as it was.
    old->ctl.tune_rc = -7;
    old->pat.cc = 5;
    snprintf(old->id, sizeof old->id, "old");
    OnClientClose(old, 1);

    client_info *c = nullptr;
    std::string log = logged([&] { c = get_FreeClient(); });

    EXPECT_EQ(c, old);
    EXPECT_EQ(client_info_count, 10);
    EXPECT_EQ(c->flags, 0u);
    EXPECT_EQ(c->pat.cc, 0);
    EXPECT_STREQ(c->id, "");
    EXPECT_EQ(c->ctl.tune_rc, 0) << "the previous connection's failed tune is not the newcomer's";
    EXPECT_EQ(c->link.next, nullptr);
    EXPECT_EQ(c->pair, nullptr);
    EXPECT_EQ(c->ses.demux, nullptr);
    EXPECT_NE(log.find("return client info index: 3\n"), std::string::npos) << log;
}

TEST_F(ClientTableTest, SixtyFifthConnectionGetsNoSlot)
{
    for (int i = 0; i < CLIENT_MAX; i++)
        ASSERT_NE(add_client(CLI_CTRL), nullptr) << "slot " << i;
    // The count is checked before and after the refused request, because a refusal that still
    // raised it would make the table look longer than CLIENT_MAX.
    EXPECT_EQ(client_info_count, CLIENT_MAX);
    EXPECT_EQ(get_FreeClient(), nullptr);
    EXPECT_EQ(client_info_count, CLIENT_MAX);
}

TEST_F(ClientTableTest, UuidLookupTakesTheLowestOpenSlotOfAnyKind)
{
    // The order of creation fixes the slot numbers, and the expected matches depend on them. For
    // stream in slot 2 the search passes the closed slot 0, the differing id in slot 1 and the
    // asker itself, and ends at ctrl1 in slot 3. For ctrl2 in slot 4 the first match is already
    // slot 2.
    client_info *closed = add_client(CLI_CTRL);   // slot 0, closed below
    client_info *other = add_client(CLI_STREAM);  // slot 1, id differs in case
    client_info *stream = add_client(CLI_STREAM); // slot 2
    client_info *ctrl1 = add_client(CLI_CTRL);    // slot 3
    client_info *ctrl2 = add_client(CLI_CTRL);    // slot 4
    client_info *empty1 = add_client(CLI_CTRL);
    client_info *empty2 = add_client(CLI_STREAM);
    client_info *far = add_client(CLI_STREAM);  // the same id from another address
    far->peer = peer_v4(htonl(0x7F000002), 0);
    for (client_info *c : {closed, stream, ctrl1, ctrl2, far})
        snprintf(c->id, sizeof c->id, "A");
    snprintf(other->id, sizeof other->id, "a");
    OnClientClose(closed, 1);

    EXPECT_EQ(get_Client_uuid(stream), ctrl1);
    EXPECT_EQ(get_Client_uuid(ctrl2), stream) << "the lowest slot wins, whatever its kind";
    EXPECT_EQ(get_Client_uuid(other), nullptr) << "ids compare case-sensitively";
    EXPECT_EQ(get_Client_uuid(empty1), nullptr) << "an empty id never matches";
    EXPECT_EQ(get_Client_uuid(empty2), nullptr);
    EXPECT_EQ(get_Client_uuid(far), nullptr) << "an id pairs only within its address";
    EXPECT_EQ(get_Client(stream->sock), stream);
    // get_Client compares bare socket numbers, so -1 is not turned away: it matches a closed slot.
    // A caller must not take a non-null result for an open connection without looking at the
    // number it passed.
    EXPECT_EQ(get_Client(-1), closed) << "a closed slot holds -1";
    EXPECT_EQ(get_Client(999999), nullptr);
}

TEST_F(ClientTableTest, FindConnPairByKind)
{
    // From the second round on, an earlier slot already holds the id "k". Each client still gets
    // itself back, so for these kinds the id is not used to find a partner.
    for (unsigned kind : {CLI_RTSP, CLI_HTTP, CLI_STREAM}) {
        client_info *c = add_client(kind);
        snprintf(c->id, sizeof c->id, "k");
        EXPECT_EQ(FindConnPair(c), c) << "kind " << kind << " receives its own stream";
    }

    client_info *lonely = add_client(CLI_CTRL);
    snprintf(lonely->id, sizeof lonely->id, "nobody");
    // The variable starts out non-null, so the null check below proves that the call returned null
    // and not that the variable was left alone.
    client_info *found = lonely;
    std::string log = logged([&] { found = FindConnPair(lonely); });
    EXPECT_EQ(found, nullptr);
    EXPECT_NE(log.find("uuid not found\n"), std::string::npos);

    client_info *ctrl = add_client(CLI_CTRL);
    client_info *stream = add_client(CLI_STREAM);
    snprintf(ctrl->id, sizeof ctrl->id, "P");
    snprintf(stream->id, sizeof stream->id, "P");
    // Asking from the control side sets the link in both directions. The stream connection needs
    // no lookup of its own to find its partner.
    EXPECT_EQ(FindConnPair(ctrl), stream);
    EXPECT_EQ(ctrl->pair, stream);
    EXPECT_EQ(stream->pair, ctrl);

    client_info *held = add_client(CLI_CTRL);
    // No id is set on this client, so a search could not lead to lonely. The result must come from
    // the stored pointer.
    held->pair = lonely;  // an existing partner is returned without a lookup
    tables_left_unsettled();  // a one-sided pair
    EXPECT_EQ(FindConnPair(held), lonely);
}

TEST_F(ClientTableTest, ChainsAppendOnceAndHoldAClientOnlyOnce)
{
    // Only the chain links matter here, so two table entries are counted in by hand and the test
    // opens no device for them.
    demux_count = 2;
    demux_info *d0 = &demux_infos[0], *d1 = &demux_infos[1];
    client_info *a = add_client(CLI_RTSP), *b = add_client(CLI_RTSP), *c = add_client(CLI_RTSP);
    for (client_info *x : {a, b, c})
        connect_client_demux(x, d0);
    ASSERT_EQ(chain(d0), (std::vector<client_info *>{a, b, c}));

    // Attaching again to the same chain is logged and changes nothing. In particular b keeps its
    // place in the middle and is not moved to the end.
    std::string log = logged([&] { connect_client_demux(b, d0); });
    EXPECT_NE(log.find("client already added2 " + std::to_string(b->sock) + "\n"), std::string::npos);
    EXPECT_EQ(chain(d0), (std::vector<client_info *>{a, b, c}));

    // A client has a single link, so it can stand on one chain at a time and joining d1 must first
    // unhook it from d0. Moving b tests removal from the middle, where a has to be joined to c.
    // Moving a afterwards tests removal of the head, where d0 must start at c.
    connect_client_demux(b, d1);
    EXPECT_EQ(chain(d0), (std::vector<client_info *>{a, c})) << "attached elsewhere: off the old chain";
    EXPECT_EQ(chain(d1), (std::vector<client_info *>{b}));
    connect_client_demux(a, d1);
    EXPECT_EQ(chain(d0), (std::vector<client_info *>{c}));
    EXPECT_EQ(chain(d1), (std::vector<client_info *>{b, a}));
}

TEST_F(ClientTableTest, SessionNumberFromThePeerAddress)
{
    struct Case {
        const char *ip;
        int port;
        uint32_t session;
    } cases[] = {
        {"192.168.1.10", 50000, 167901571u},
        {"0.0.0.0", 0, 0u},
        {"0.0.0.0", 1, 256u},                  // the port's bytes swapped
        {"255.255.255.255", 65535, 65534u},    // modulo 2^32
        {"::ffff:192.168.1.10", 50000, 167901571u},  // mapped: as its IPv4 self
        {"::1", 1, 0x01000000u + 256u},        // IPv6: the sum of its four words
        {"fd00::1:0:0:2", 0, 0xFDu + 0x100u + 0x02000000u},
    };
    for (const Case &k : cases) {
        net_peer peer;
        ASSERT_EQ(peer_parse(k.ip, &peer), 0) << k.ip;
        // The port goes in as a plain host-order number. The swap seen in the results, such as 256
        // for port 1, is therefore made by session_from_addr.
        peer.port = (uint16_t)k.port;
        EXPECT_EQ(session_from_addr(&peer), k.session) << k.ip << ":" << k.port;
    }
}

/* ---------------------------------------------------------------------------
 * Closing clients
 * ------------------------------------------------------------------------- */

class ClientCloseTest : public ServerTest {};

// Each partner points at the other, so closing one has to reach the second without coming back to
// the first. Both starting points are tried, since the two sides hold the demux in different ways.
TEST_F(ClientCloseTest, ClosingEitherPartnerClosesBothEachOnce)
{
    for (int close_ctrl = 0; close_ctrl < 2; close_ctrl++) {
        SCOPED_TRACE(close_ctrl ? "closing the control connection" : "closing the stream connection");
        int ctrl_peer = -1, stream_peer = -1;
        client_info *ctrl = add_client(CLI_CTRL, &ctrl_peer);
        client_info *stream = add_client(CLI_STREAM, &stream_peer);
        ctrl->pair = stream;
        stream->pair = ctrl;
        // The round number also picks the demux slot, so the second round works on a fresh demux
        // and not on the one the first round closed.
        demux_info *d = fifo_demux(close_ctrl, "R:");  // tuned: the stream partner receives
        // The control connection names the demux without joining its chain, while the stream
        // connection sits on the chain. The demux may go only when neither use is left.
        client_tune_to(ctrl, d);
        attach(stream, d);
        // Closing overwrites the socket fields with -1, so the numbers are kept for the log and
        // descriptor set checks.
        const int ctrl_sock = ctrl->sock, stream_sock_nr = stream->sock;
        // The last argument is the client's slot index, obtained by subtracting the start of the
        // table from the pointer.
        watch_add(ctrl_sock, WATCH_CLIENT, (int)(ctrl - client_infos));
        watch_add(stream_sock_nr, WATCH_CLIENT, (int)(stream - client_infos));

        int rc = -9;
        // The end of the step is part of the action under test: the state is checked only after
        // both calls have run.
        std::string log = logged([&] {
            rc = OnClientClose(close_ctrl ? ctrl : stream, 1);
            OnStepEnd();
        });

        EXPECT_EQ(rc, 0);
        // Counting the lines, and not merely finding one, catches a close that runs round the pair
        // and handles the same client twice.
        EXPECT_EQ(occurrences(log, "client " + std::to_string(ctrl_sock) + " close\n"), 1) << log;
        EXPECT_EQ(occurrences(log, "client " + std::to_string(stream_sock_nr) + " close\n"), 1) << log;
        EXPECT_EQ(ctrl->sock, -1);
        EXPECT_EQ(stream->sock, -1);
        EXPECT_EQ(ctrl->pair, nullptr);
        EXPECT_EQ(stream->pair, nullptr);
        EXPECT_FALSE(FD_ISSET(ctrl_sock, &master));
        EXPECT_FALSE(FD_ISSET(stream_sock_nr, &master));
        EXPECT_TRUE(peer_closed(ctrl_peer));
        EXPECT_TRUE(peer_closed(stream_peer));
        EXPECT_EQ(d->clients, nullptr);
        // Either way the pair was all that used the demux: it is closed with them.
        EXPECT_EQ(d->fd, -1) << (close_ctrl ? "nobody uses the demux after the pair left"
                                            : "the stream connection was alone on the chain");

        std::string again = logged([&] { rc = OnClientClose(ctrl, 1); });
        EXPECT_EQ(rc, -1) << "a slot that is not open";
        EXPECT_EQ(again, "");
    }
}

// A demux goes away when nobody is left on its chain, unless the caller asks for it to stay. The
// cases vary the position of the leaving client, the close_demux argument and whether the client
// itself names the demux.
TEST_F(ClientCloseTest, DemuxIsShutDownOnlyWhenItsOnlyClientLeaves)
{
    struct Case {
        const char *name;
        int clients;        // attached in this order
        int closing;        // index of the client closed
        bool demux_link;    // the closed client names the demux itself
        int close_demux;
        bool shut;
        std::vector<int> remaining;
    } cases[] = {
        {"alone", 1, 0, true, 1, true, {}},
        {"alone, close_demux 0", 1, 0, true, 0, false, {}},
        {"first with a successor", 2, 0, true, 1, false, {1}},
        {"last of two", 2, 1, true, 1, false, {0}},
        {"middle of three", 3, 1, true, 1, false, {0, 2}},
        // Nobody else uses the demux, so it goes with the last connection on its chain.
        {"stream connection without a demux of its own", 1, 0, false, 1, true, {}},
        {"stream connection without a demux of its own, others stay", 2, 0, false, 1, false, {1}},
    };
    // Some cases leave their demux open with clients attached, so each case takes a new slot to
    // keep them apart.
    int slot = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        demux_info *d = fifo_demux(slot++, "R:");
        // One end goes to the demux as its em2 socket. The test keeps the other, where a real
        // close of the first end can be seen.
        int em2[2];
        ASSERT_TRUE(make_socket_pair(em2));
        own(em2[1]);
        d->em2_sock = em2[0];
        const int dev = d->fd;
        demux_receiver_note(d);  // a stream runs on it
        watch_add(em2[0], WATCH_EM2, (int)(d - demux_infos));
        std::vector<client_info *> cs;
        for (int i = 0; i < k.clients; i++) {
            cs.push_back(add_client(CLI_RTSP));
            attach(cs.back(), d);
        }
        client_info *victim = cs[k.closing];
        // attach leaves the client naming the demux as well as standing on its chain. Clearing the
        // name leaves just the chain membership, so the close cannot rely on ses.demux to learn
        // which demux is affected.
        if (!k.demux_link)
            client_tune_to(victim, nullptr);

        std::string log = logged([&] {
            OnClientClose(victim, k.close_demux);
            OnStepEnd();
        });

        EXPECT_EQ(victim->sock, -1);
        EXPECT_EQ(victim->ses.demux, nullptr);
        EXPECT_EQ(victim->link.next, nullptr);
        std::vector<client_info *> want;
        for (int i : k.remaining)
            want.push_back(cs[i]);
        if (k.shut) {
            EXPECT_EQ(d->fd, -1);
            EXPECT_EQ(d->em2_sock, -1);
            EXPECT_EQ(d->clients, nullptr);
            EXPECT_FALSE(FD_ISSET(dev, &master));
            EXPECT_FALSE(FD_ISSET(em2[0], &master));
            EXPECT_TRUE(peer_closed(em2[1]));
            // The demux ends in the same state on both paths, so only the log lines tell which one
            // ran.
            if (k.demux_link) {
                EXPECT_NE(log.find("have demux " + std::to_string(dev) + " 0\n"), std::string::npos) << log;
                EXPECT_NE(log.find("close em2_socket2\n"), std::string::npos) << log;
                EXPECT_NE(log.find("have one client only, close it\n"), std::string::npos) << log;
            } else {  // given back as a demux nobody uses
                EXPECT_NE(log.find("Close em2 socket " + std::to_string(em2[0]) + "\n"), std::string::npos) << log;
            }
        } else {
            // The case with close_demux 0 also ends here: its chain is empty, yet the device must
            // still be open and watched.
            EXPECT_EQ(d->fd, dev);
            EXPECT_EQ(d->em2_sock, em2[0]);
            EXPECT_TRUE(FD_ISSET(dev, &master));
            EXPECT_EQ(chain(d), want) << "the other clients stay attached";
            EXPECT_EQ(log.find("have one client only"), std::string::npos) << log;
        }
    }
}

TEST_F(ClientCloseTest, LastOfTheSharingClientsToLeaveShutsTheDemuxDown)
{
    demux_info *d = fifo_demux(0, "R:");
    const int dev = d->fd;
    watch_add(dev, WATCH_DEVICE, 0);
    client_info *first = add_client(CLI_HTTP);
    client_info *second = add_client(CLI_HTTP);
    attach(first, d);
    attach(second, d);

    // Both closes pass the same arguments. What differs is the chain: here second remains and
    // keeps the device open, while the next close leaves it empty.
    OnClientClose(first, 1);
    OnStepEnd();
    ASSERT_EQ(d->fd, dev);
    ASSERT_EQ(chain(d), (std::vector<client_info *>{second}));
    std::string log = logged([&] {
        OnClientClose(second, 1);
        OnStepEnd();
    });

    EXPECT_NE(log.find("have one client only, close it\n"), std::string::npos) << log;
    EXPECT_EQ(d->fd, -1);
    EXPECT_FALSE(FD_ISSET(dev, &master));
}

TEST_F(ClientCloseTest, ReusedSlotReceivesNothingOfTheOldDemux)
{
    demux_info *d = fifo_demux(0, "R:", 1, 0);
    int pa = -1, pb = -1, pc = -1, pd = -1;
    client_info *a = add_client(CLI_HTTP, &pa);
    client_info *b = add_client(CLI_HTTP, &pb);
    client_info *c = add_client(CLI_HTTP, &pc);
    for (client_info *x : {a, b, c})
        attach(x, d);
    // The slot is closed and reused while the demux keeps running, with a and c still on the chain
    // around it. A stale link to the slot would send the old stream to the new connection.
    OnClientClose(b, 1);
    client_info *fresh = add_client(CLI_HTTP, &pd);
    // The rest proves something only if the slot really is the same one, so the test stops here
    // otherwise.
    ASSERT_EQ(fresh, b) << "the closed slot is handed out again";

    const std::string block = pattern(188, 3);
    // One 188-byte block, the size of a transport stream packet, goes through the FIFO. A single
    // read must pass it to every client on the chain.
    ASSERT_TRUE(write_all(fifo_writer(0), block));
    EXPECT_EQ(OnDemuxRead(d), 188);

    EXPECT_EQ(read_available(pa), block);
    EXPECT_EQ(read_available(pc), block) << "the client behind the closed one stays attached";
    EXPECT_EQ(read_available(pd), "") << "the new connection in the old slot";
    EXPECT_EQ(chain(d), (std::vector<client_info *>{a, c}));
}

/* ---------------------------------------------------------------------------
 * Watched descriptor set
 * ------------------------------------------------------------------------- */

// The timers leave the pass due at the nearest deadline of every open client
// (an idle limit, a send limit while a viewer waits), also in a pass in which
// one of them was closed.
TEST_F(ClientCloseTest, TimersLeaveTheNearestDeadlineOfTheClientsLeft)
{
    // The old limits are copied when saved is constructed, so it has to stand before the edits
    // below. The destructor puts them back even if a failed assertion leaves the test early.
    struct restore {
        int admit = cfg.admit_first_ms, send = cfg.client_send_limit_ms;
        ~restore()
        {
            settings_edit()->admit_first_ms = admit;
            settings_edit()->client_send_limit_ms = send;
        }
    } saved;
    settings_edit()->admit_first_ms = 1000;
    settings_edit()->client_send_limit_ms = 500;
    client_info *idle = add_client(CLI_HTTP);
    client_info *viewer = add_client(CLI_HTTP);
    client_info *early = add_client(CLI_HTTP);
    idle->since_ms = 100;                 // idle until 1100
    viewer->link.chain = &demux_infos[0];  // holds a stream: never idle
    viewer->tx.waiting = true;
    viewer->tx.progress_ms = 300;         // its socket took nothing since: closed at 800
    early->since_ms = 0;                  // idle until 1000
    // At 700 the waiting viewer is due first, at 300 + 500 = 800. At 750 it no longer waits, so
    // early is next at 0 + 1000. At 1000 early has reached its limit and is closed in that same
    // pass, which must leave 1100 from idle and not the deadline of the client just closed.
    const struct {
        int64_t now;
        bool waits;
        int64_t due;
        bool early_open;
    } steps[] = {{700, true, 800, true}, {750, false, 1000, true}, {1000, false, 1100, false}};
    for (const auto &k : steps) {
        viewer->tx.waiting = k.waits;
        OnTimers(k.now);
        EXPECT_EQ(clients_due_ms, k.due) << "at " << k.now;
        EXPECT_EQ(early->sock > 0, k.early_open) << "at " << k.now;
    }
    // The viewer was never linked into this demux's chain; only the pointer was set. It is taken
    // back before the fixture cleans up.
    viewer->link.chain = nullptr;
}

class WatchedSetTest : public ServerTest {
protected:
    // master with bits 3 and 5 and the bounds 3..5.
    void three_to_five()
    {
        tables_left_unsettled();  // descriptors the test does not hold
        // The bits and bounds are written directly, so the starting state does not depend on
        // addToMaster, which the tests are about. Descriptor 4 is left out as a gap between the
        // bounds.
        FD_SET(3, &master);
        FD_SET(5, &master);
        fdmin = 3;
        fdmax = 5;
    }
};

TEST_F(WatchedSetTest, DescriptorsOutsideTheSetAreRefused)
{
    three_to_five();
    const fd_set before = master;
    // FD_SETSIZE is the first number without a bit in an fd_set, and FD_SET on it would write
    // outside the set. Descriptor 0 is refused as well, although select itself could watch it.
    for (int fd : {0, -1, INT_MIN, FD_SETSIZE, FD_SETSIZE + 7, INT_MAX}) {
        std::string log = logged([&] { addToMaster(fd); });
        EXPECT_EQ(log, "wrong FD " + std::to_string(fd) + " addToMaster\n");
        EXPECT_EQ(memcmp(&master, &before, sizeof master), 0) << fd;
        EXPECT_EQ(fdmin, 3);
        EXPECT_EQ(fdmax, 5);
    }
}

TEST_F(WatchedSetTest, TheFirstDescriptorWatchedSetsBothBounds)
{
    tables_left_unsettled();
    watch_reset();
    addToMaster(7);
    EXPECT_EQ(fdmin, 7);
    EXPECT_EQ(fdmax, 7);
    // 4 lowers just the lower bound, and 6 lies between 4 and 7 and moves neither.
    addToMaster(4);
    addToMaster(6);
    EXPECT_EQ(fdmin, 4);
    EXPECT_EQ(fdmax, 7);
}

TEST_F(WatchedSetTest, BoundsOnlyWiden)
{
    three_to_five();
    // Later calls move the upper bound again, so the values are noted inside the lambda right
    // after the call that should have changed them.
    int max_after_9 = 0, min_after_2 = 0;
    std::string log = logged([&] {
        addToMaster(9);
        max_after_9 = fdmax;
        addToMaster(2);
        min_after_2 = fdmin;
        addToMaster(4);
        addToMaster(9);
        removeFromMaster(9);
        // This is the highest descriptor the set can hold, one below the first number the refusal
        // test expects to be turned away.
        addToMaster(FD_SETSIZE - 1);
    });
    EXPECT_EQ(log, "");
    EXPECT_EQ(max_after_9, 9);
    EXPECT_EQ(min_after_2, 2);
    EXPECT_EQ(fdmin, 2);
    EXPECT_EQ(fdmax, FD_SETSIZE - 1);
    EXPECT_FALSE(FD_ISSET(9, &master)) << "cleared, bound left as it was";
    for (int fd : {2, 3, 4, 5, FD_SETSIZE - 1})
        EXPECT_TRUE(FD_ISSET(fd, &master)) << fd;
}

}  // namespace
