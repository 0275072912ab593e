// Unit tests of the watch table and the loop's use of it: each ready
// descriptor goes to the owner its entry names, a descriptor number reused
// within a pass is not taken as ready.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "server_fixture.h"
#include "client/client.h"
#include "client/close.h"
#include "client/input.h"
#include "client/output.h"
#include "client/table.h"
#include "core/loop.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/device_fd.h"
#include "demux/dvb_demux_8k.h"
#include "tune/tune.h"

namespace {

class WatchTest : public ServerTest {
protected:
    // Marks fd ready for reading in the current pass, as select() would.
    static void ready(int fd)
    {
        FD_ZERO(&pass_read);
        FD_ZERO(&pass_write);
        FD_SET(fd, &pass_read);
    }

    // A demux slot with an em2 socket pair and a device FIFO, both entered;
    // *peer is the receiver's end of the em2 socket, *writer the device's.
    demux_info *watched_demux(int slot, int *peer, int *writer)
    {
        demux_info *d = fifo_demux(slot, "R:", 28106, 256);
        int em2[2];
        EXPECT_TRUE(make_socket_pair(em2));
        own(em2[1]);
        d->em2_sock = em2[0];
        *peer = em2[1];
        *writer = own(fifo_writer(slot));
        watch_add(d->em2_sock, WATCH_EM2, slot);
        demux_receiver_note(d);  // a stream runs on it
        return d;
    }

    char buf_[RECV_BUF_SIZE];
};

// Every kind of descriptor the loop watches is handed to its owner by the
// entry alone: a client's bytes land in that client's input, the em2 text in
// that slot's receiver buffer, a device's block at that slot's viewers.
TEST_F(WatchTest, ReadyDescriptorsGoToTheOwnerTheirEntryNames)
{
    REQUIRE_FAKEDMX();
    int em2_peer = -1, dev_writer = -1;
    demux_info *other = watched_demux(1, &em2_peer, &dev_writer);  // not the one named below
    int em2_peer3 = -1, dev_writer3 = -1;
    demux_info *d = watched_demux(3, &em2_peer3, &dev_writer3);
    int viewer_peer = -1;
    client_info *viewer = add_client(CLI_HTTP, &viewer_peer);
    attach(viewer, d);
    watch_add(viewer->sock, WATCH_CLIENT, (int)(viewer - client_infos));
    int talker_peer = -1;
    client_info *talker = add_client(CLI_CTRL, &talker_peer);
    watch_add(talker->sock, WATCH_CLIENT, (int)(talker - client_infos));

    int quiet_peer = -1;
    client_info *quiet = add_client(CLI_CTRL, &quiet_peer);
    watch_add(quiet->sock, WATCH_CLIENT, (int)(quiet - client_infos));

    // Each case puts the same event on the named owner's descriptor and on
    // another one of the same kind; only the named one may be served.
    struct Case {
        const char *name;
        int named, other_writer, named_writer;
        std::function<void()> expect;
    };
    const std::string block(188, 'G');
    const Case cases[] = {
        {"a client's bytes", talker->sock, quiet_peer, talker_peer,
         [&] {
             EXPECT_EQ(std::string(talker->rx.in, talker->rx.in_len), block);
             EXPECT_EQ(quiet->rx.in_len, 0);
         }},
        {"the em2 text of slot 3", d->em2_sock, em2_peer, em2_peer3,
         [&] {
             EXPECT_EQ(read_available(d->em2_sock), "") << "read by slot 3's handler";
             EXPECT_EQ(read_available(other->em2_sock), block) << "slot 1's is left";
         }},
        {"slot 3's device block", d->fd, dev_writer, dev_writer3,
         [&] {
             EXPECT_NE(read_available(viewer_peer).find(block), std::string::npos) << "slot 3's viewer got it";
             char left[400];
             EXPECT_EQ(read(other->fd, left, sizeof left), (ssize_t)block.size()) << "slot 1's device is left";
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(write_all(k.other_writer, block));
        ASSERT_TRUE(write_all(k.named_writer, block));
        const int fd = k.named;
        ready(fd);
        OnPassFd(fd, buf_);
        EXPECT_FALSE(FD_ISSET(fd, &pass_read)) << "handled once";
        k.expect();
    }
}

// A descriptor closed by an earlier step of a pass and handed out again
// (accept, a new tune) within the same pass is not taken as ready: its bit
// went with the old owner, and the new one is served from the next pass on.
TEST_F(WatchTest, ADescriptorReusedWithinAPassIsNotTakenAsReady)
{
    int old_peer = -1;
    client_info *old = add_watched_client(CLI_CTRL, "x", &old_peer);
    const int fd = old->sock;
    ready(fd);
    logged([&] { OnClientClose(old, 1); });
    EXPECT_FALSE(watch_of(fd)) << "the entry goes with the close";

    int fresh[2];
    ASSERT_TRUE(make_socket_pair(fresh));
    own(fresh[1]);
    if (fresh[0] != fd) {  // the same number, as accept() would give it
        ASSERT_EQ(dup2(fresh[0], fd), fd);
        close(fresh[0]);
    }
    client_info *c = get_FreeClient();
    ASSERT_NE(c, nullptr);
    c->sock = fd;
    c->flags = CLI_CTRL;
    watch_add(fd, WATCH_CLIENT, (int)(c - client_infos));
    ASSERT_TRUE(write_all(fresh[1], "y"));

    OnPassFd(fd, buf_);
    EXPECT_EQ(c->rx.in_len, 0) << "not read in the pass that closed its predecessor";

    OnPassSetup();
    EXPECT_TRUE(FD_ISSET(fd, &pass_read)) << "watched from the next pass on";
    OnPassFd(fd, buf_);
    EXPECT_EQ(std::string(c->rx.in, c->rx.in_len), "y");
}

// The sets follow each client's state, as its handlers change it: a reply the
// socket does not take turns reading off and writing on until it is sent; a
// request that waits for a tune keeps the input shut until the tune ends. A
// pass starts from the two sets as they stand.
TEST_F(WatchTest, TheSetsFollowWhatEachClientIsDueToDo)
{
    int peer = -1;
    client_info *c = add_watched_client(CLI_RTSP, "", &peer);
    const int fd = c->sock;
    int fill = fcntl(fd, F_GETFL);
    ASSERT_EQ(fcntl(fd, F_SETFL, fill | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    size_t stuffed = 0;
    for (ssize_t n; (n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;)
        stuffed += (size_t)n;
    struct Want {
        bool read, write;
    };
    auto sets = [&](Want w, const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(FD_ISSET(fd, &master) != 0, w.read);
        EXPECT_EQ(FD_ISSET(fd, &master_write) != 0, w.write);
        OnPassSetup();
        EXPECT_EQ(FD_ISSET(fd, &pass_read) != 0, w.read) << "the pass's copy";
        EXPECT_EQ(FD_ISSET(fd, &pass_write) != 0, w.write) << "the pass's copy";
    };
    sets({true, false}, "accepted, nothing due");

    ASSERT_EQ(client_queue(c, "RTSP/1.0 200 OK\r\n\r\n", 19), 0);
    ASSERT_EQ(client_flush(c), 0);
    client_interest(c);
    sets({false, true}, "a reply the full socket did not take");

    std::string got;
    while (got.size() < stuffed + 19) {
        const std::string part = read_available(peer);
        ASSERT_FALSE(part.empty()) << "the reply never came";
        got += part;
        FD_ZERO(&pass_read);
        FD_ZERO(&pass_write);
        FD_SET(fd, &pass_write);
        OnPassFd(fd, buf_);
    }
    EXPECT_EQ(got.substr(stuffed), "RTSP/1.0 200 OK\r\n\r\n");
    sets({true, false}, "the reply sent");

}

// A request that waits for a tune shuts the client's input until the tune
// has ended and the request its answer.
TEST_F(WatchTest, ARequestWaitingForATuneShutsTheInput)
{
    REQUIRE_FAKEDMX();
    const char ref[] = "1:0:19:2B66:3F3:1:C00000:0:0:0:";
    LoopbackResponder rx;
    serve_one(rx, ref);
    int peer = -1;
    client_info *c = add_watched_client(CLI_CTRL | CLI_NEW, std::string("GET /?ref=") + ref + " HTTP/1.0\r\n\r\n", &peer);
    const int fd = c->sock;
    ready(fd);
    OnPassFd(fd, buf_);
    ASSERT_TRUE(tune_waiting(c));
    EXPECT_FALSE(FD_ISSET(fd, &master)) << "not read while its tune runs";
    std::string got;
    ASSERT_TRUE(run_passes([&] {
        got += read_available(peer);
        return !got.empty();
    }));
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_FALSE(tune_waiting(c));
    EXPECT_TRUE(FD_ISSET(fd, &master)) << "read again once answered";
}

// A handler marks a client to close; the step's end closes it once, with its
// demux slot when any mark asked for that. From the mark on the loop leaves
// its socket alone. A marked slot closed otherwise meanwhile (its partner's
// close) and taken by a new connection is not closed by the reap.
TEST_F(WatchTest, AMarkedClientIsClosedOnceAtTheEndOfTheStep)
{
    REQUIRE_FAKEDMX();
    demux_info *d = fifo_demux(0, "R:");
    watch_add(d->fd, WATCH_DEVICE, 0);
    int peer = -1;
    client_info *c = add_watched_client(CLI_HTTP, "", &peer);
    attach(c, d);
    const int fd = c->sock;
    ready(fd);

    std::string log = logged([&] {
        client_close_mark(c, 0);
        client_close_mark(c, 1);
    });
    EXPECT_EQ(log, "");
    EXPECT_EQ(c->sock, fd) << "still open until the step ends";
    EXPECT_FALSE(FD_ISSET(fd, &master) || FD_ISSET(fd, &pass_read)) << "but no longer watched";

    log = logged([&] { EXPECT_EQ(client_reap(), 1); });
    EXPECT_EQ(occurrences(log, "client " + std::to_string(fd) + " close\n"), 1) << log;
    EXPECT_NE(log.find("have one client only, close it\n"), std::string::npos) << "the demux goes with it";
    EXPECT_EQ(c->sock, -1);
    EXPECT_TRUE(peer_closed(peer));
    EXPECT_TRUE(demux_close_marked(d)) << "released after the clients' closes";
    EXPECT_EQ(demux_reap(), 1);
    EXPECT_LE(d->fd, 0);
    log = logged([&] { EXPECT_EQ(client_reap(), 0); });
    EXPECT_EQ(log, "") << "reaped once";

    int first_peer = -1, partner_peer = -1;
    client_info *first = add_watched_client(CLI_CTRL, "", &first_peer);
    client_info *partner = add_watched_client(CLI_STREAM, "", &partner_peer);
    first->pair = partner;
    partner->pair = first;
    client_close_mark(partner, 0);
    logged([&] { OnClientClose(first, 0); });  // takes its partner with it
    EXPECT_EQ(partner->sock, -1);
    int next_peer = -1;
    client_info *next = nullptr;
    for (int i = 0; i < 3 && next != partner; i++)  // the lowest free slots first
        next = add_watched_client(CLI_CTRL, "", &next_peer);
    ASSERT_EQ(next, partner) << "the freed slot is taken again";
    log = logged([&] { EXPECT_EQ(client_reap(), 0); });
    EXPECT_GT(next->sock, 0) << "the new connection in the marked slot stays";
    EXPECT_EQ(log, "");
}

// Whatever marks a slot to close (its last viewer's close, a read that finds
// nobody, the receiver closing the em2 socket of a slot with no device, a
// sweep of the slots nobody uses), from the mark on the loop watches its
// descriptors no more and no tune takes it or shares it; the step's end
// releases it: its descriptors closed with their entries, every link to it
// cleared, the slot free.
TEST_F(WatchTest, AMarkedSlotIsQuietAndTakenByNobodyUntilTheStepEnds)
{
    REQUIRE_FAKEDMX();
    enum How { LAST_VIEWER, READ_FINDS_NOBODY, EM2_GONE_NO_DEVICE, NOBODY_USES_IT };
    const struct {
        const char *name;
        How how;
    } cases[] = {
        {"its last viewer leaves", LAST_VIEWER},
        {"a read finds nobody", READ_FINDS_NOBODY},
        {"the receiver closes the em2 socket of a slot with no device", EM2_GONE_NO_DEVICE},
        {"nobody uses it", NOBODY_USES_IT},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        demux_info *d = fifo_demux(0, "R:");
        const int writer = fifo_writer(0);
        if (k.how == EM2_GONE_NO_DEVICE) {
            close(d->fd);
            d->fd = -1;
        } else {
            watch_add(d->fd, WATCH_DEVICE, 0);
        }
        int em2[2];
        ASSERT_TRUE(make_socket_pair(em2));
        own(em2[1]);
        d->em2_sock = em2[0];
        watch_add(d->em2_sock, WATCH_EM2, 0);
        int viewer_peer = -1, ctrl_peer = -1;
        client_info *viewer = add_watched_client(CLI_HTTP, "", &viewer_peer);
        client_info *ctrl = add_watched_client(CLI_CTRL, "", &ctrl_peer);  // tuned, on no chain
        if (k.how != NOBODY_USES_IT) {
            client_tune_to(ctrl, d);
            client_stream_start(ctrl);
        }
        if (k.how == LAST_VIEWER)
            attach(viewer, d);
        const int dev = d->fd, sock = d->em2_sock;

        logged([&] {
            switch (k.how) {
            case LAST_VIEWER:
                OnClientClose(viewer, 1);
                break;
            case READ_FINDS_NOBODY:
                ASSERT_TRUE(write_all(writer, std::string(188, 'G')));
                OnDemuxFd(dev, buf_);
                break;
            case EM2_GONE_NO_DEVICE:
                close(em2[1]);
                OnDemuxFd(sock, buf_);
                break;
            case NOBODY_USES_IT:
                demux_mark_unused();
                break;
            }
        });
        ASSERT_TRUE(demux_close_marked(d));
        for (int fd : {dev, d->em2_sock}) {
            if (fd <= 0)
                continue;
            EXPECT_FALSE(FD_ISSET(fd, &master)) << "fd " << fd << " is watched no more";
            EXPECT_NE(watch_of(fd), nullptr) << "but keeps its entry until it is closed";
        }
        logged([&] { demux_receiver_note(d); });
        EXPECT_FALSE(dev > 0 && FD_ISSET(dev, &master)) << "a receiver's note does not watch it again";
        EXPECT_EQ(demux_for_ref("R:", ""), nullptr) << "no request shares it";
        EXPECT_NE(demux_get_free(), d) << "no tune takes it";
        EXPECT_EQ(ctrl->ses.demux, k.how == NOBODY_USES_IT ? nullptr : d) << "its users keep it until the step ends";

        const std::string log = logged([&] { OnStepEnd(); });
        EXPECT_FALSE(demux_close_marked(d));
        EXPECT_EQ(d->fd, -1);
        EXPECT_EQ(d->em2_sock, -1);
        for (int fd : {dev, sock})
            EXPECT_FALSE(fd > 0 && watch_of(fd)) << "fd " << fd << "'s entry went with its close";
        if (dev > 0) {
            EXPECT_NE(log.find("close demux " + std::to_string(dev) + " 0\n"), std::string::npos) << log;
        }
        EXPECT_TRUE(peer_closed(em2[1]) || k.how == EM2_GONE_NO_DEVICE);
        EXPECT_EQ(ctrl->ses.demux, nullptr);
        EXPECT_EQ(d->clients, nullptr);
        EXPECT_EQ(demux_get_free(), d) << "free again";
        EXPECT_EQ(server_tables_broken(), std::string());
        logged([&] {
            OnClientClose(ctrl, 1);
            OnClientClose(viewer, 1);
            OnStepEnd();
        });
    }
}

}  // namespace

// A device's read interest follows from its slot's state, its users' among
// it: an open device is read while someone tuned to it plays or once a stream
// was started on it (the receiver's note, or a player that left: its next
// read gives it up), not while a read found only PAUSEd sessions holding it
// until a client plays again, not once it is marked to close. A device opened
// after the old one was shut waits for its own start: its players played on
// the old one.
TEST_F(WatchTest, ADeviceIsReadWhileItsSlotStateSaysSo)
{
    REQUIRE_FAKEDMX();
    demux_info *d = fifo_demux(0, "R:");
    int viewer_peer = -1, ctrl_peer = -1, late_peer = -1;
    client_info *viewer = add_watched_client(CLI_HTTP, "", &viewer_peer);
    client_info *ctrl = add_watched_client(CLI_CTRL, "", &ctrl_peer);
    client_info *late = add_watched_client(CLI_CTRL, "", &late_peer);
    client_tune_to(viewer, d);
    client_tune_to(ctrl, d);
    struct step {
        const char *what;
        std::function<void()> change;
        bool read;
    };
    const step steps[] = {
        {"opened, its users tuned, nobody plays", [] {}, false},
        {"a control connection's ADDPID makes it play", [&] { client_stream_start_logged(ctrl); }, true},
        {"it leaves, nobody plays: read once more", [&] { OnClientClose(ctrl, 0); }, true},
        {"a read found only PAUSEd sessions", [&] { demux_device_rest(d); }, false},
        {"a client tuned later plays", [&] {
             client_tune_to(late, d);
             client_stream_start(late);
         }, true},
        {"the viewer's stream starts too", [&] { client_stream_start(viewer); }, true},
        {"shut and opened anew: its players played on the old one", [&] {
             demux_device_shut(d);
             fifo_demux(0, "R:");
         }, false},
        {"the receiver's note", [&] { demux_receiver_note(d); }, true},
        {"marked to close", [&] { demux_close_mark(d); }, false},
    };
    for (const step &s : steps) {
        const int fd = d->fd;
        logged(s.change);
        EXPECT_EQ(demux_device_wanted(d), s.read) << s.what;
        EXPECT_EQ(FD_ISSET(fd, &master) != 0, s.read) << s.what;
        if (!demux_close_marked(d)) {
            EXPECT_EQ(server_tables_broken(), std::string()) << s.what;
        }
    }
    logged([] { OnStepEnd(); });
    EXPECT_FALSE(viewer->link.plays) << "released: nothing to play on";
}
