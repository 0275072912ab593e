/*
 * Drives the server's handlers and timers inside the test's own process. A client is a table slot
 * on one end of a socket pair, a demux device is a FIFO opened into a demux slot, and run_passes()
 * stands in for the server's loop. When a handler answers TUNE_PENDING, control() and handled()
 * run passes through settle_tune() and hand the request on again. clock_to() and run_passes()
 * share loop_ms_, so time goes on between calls. TearDown closes the descriptors of the slots and
 * of owned_ before it clears the tables.
 */
#include "server_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/client.h"
#include "client/input.h"
#include "client/pat.h"
#include "client/table.h"
#include "core/clock.h"
#include "core/loop.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "proto/control.h"
#include "ts/tschangepat.h"
#include "tune/tune.h"

int occurrences(const std::string &hay, const std::string &needle)
{
    int n = 0;
    // The search goes on one character after the last match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

bool peer_closed(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char c;
    // Unread data in front of the close makes this 1, not 0, so a test has to read the replies
    // before it asks.
    return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

std::string pattern(int len, int seed)
{
    std::string s(len, '\0');
    for (int i = 0; i < len; i++)
        s[i] = (char)((i * 31 + seed * 7 + 1) & 0xFF);
    return s;
}

std::string pat_burst(int first_cc, int sid, int pmt)
{
    std::string out;
    uint8_t pkt[TS_PACKET_SIZE];
    for (int i = 0; i < PAT_BURST; i++) {
        createPatTs(pkt, (uint16_t)(first_cc + i), 4, (uint16_t)sid, (uint16_t)pmt);
        out.append((const char *)pkt, sizeof pkt);
    }
    return out;
}

std::vector<client_info *> chain(const demux_info *demux)
{
    std::vector<client_info *> out;
    // The size test ends the walk on a chain that runs in a circle; the result then has CLIENT_MAX
    // + 1 entries.
    for (client_info *c = demux->clients; c && out.size() <= CLIENT_MAX; c = c->link.next)
        out.push_back(c);
    return out;
}

void ServerTest::SetUp()
{
    signal(SIGPIPE, SIG_IGN);  // the server sends without MSG_NOSIGNAL
    reset_server_state();
    // The loop's clock back to 0, where it starts: a test that ran the timers
    // late would otherwise leave every later client's admission time run out.
    // On the empty tables OnTimers does nothing else.
    OnTimers(0);
    saved_recv_port_ = cfg.recv_port;
    memcpy(saved_recv_host_, cfg.recv_host, sizeof saved_recv_host_);
    memcpy(saved_adapter_, cfg.demux_adapter_dir, sizeof saved_adapter_);
    saved_www_ = cfg.www_root;
    snprintf(settings_edit()->recv_host, sizeof settings_edit()->recv_host, "127.0.0.1");
}

void ServerTest::TearDown()
{
    // Has to come before the closing below, because the check compares the tables with the open
    // descriptors.
    if (check_tables_) {
        logged([] { OnStepEnd(); });  // a test may end inside a step: the loop would end it next
        EXPECT_EQ(server_tables_broken(), "") << "the server's tables at the end of the test";
    }
    for (client_info &c : client_infos)
        if (c.sock > 0)
            close(c.sock);
    for (demux_info &d : demux_infos) {
        if (d.fd > 0)
            close(d.fd);
        if (d.em2_sock > 0)
            close(d.em2_sock);
        if (tune_exchange_fd(&d) > 0)
            close(tune_exchange_fd(&d));
    }
    // A descriptor that a slot holds as well would be closed twice, so own() is for those no slot
    // has.
    for (int fd : owned_)
        if (fd >= 0)
            close(fd);
    reset_server_state();
    settings_edit()->recv_port = saved_recv_port_;
    snprintf(settings_edit()->recv_host, sizeof settings_edit()->recv_host, "%s", saved_recv_host_);
    snprintf(settings_edit()->demux_adapter_dir, sizeof settings_edit()->demux_adapter_dir, "%s", saved_adapter_);
    settings_edit()->www_root = saved_www_;
    unsetenv("FAKEDMX_LOG");
    if (!adapter_.empty()) {
        unlink(dmx_log_path().c_str());
        remove_adapter(adapter_);
    }
}

int ServerTest::own(int fd)
{
    owned_.push_back(fd);
    return fd;
}

void ServerTest::drop(int fd)
{
    for (int &o : owned_)
        if (o == fd) {
            close(o);
            // Keeps TearDown from closing the number again, which may belong to another file by
            // then.
            o = -1;
        }
}

client_info *ServerTest::add_client(unsigned flags, int *peer)
{
    int fds[2];
    if (!make_socket_pair(fds)) {
        ADD_FAILURE() << "socketpair failed";
        return nullptr;
    }
    client_info *c = get_FreeClient();
    if (!c) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    c->sock = fds[0];
    c->flags = flags;
    c->session = SESSION;
    own(fds[1]);
    if (peer)
        *peer = fds[1];
    return c;
}

const std::string &ServerTest::adapter()
{
    if (adapter_.empty())
        adapter_ = make_fifo_adapter(DEMUX_MAX);
    else
        snprintf(settings_edit()->demux_adapter_dir, sizeof settings_edit()->demux_adapter_dir, "%s", adapter_.c_str());
    return adapter_;
}

demux_info *ServerTest::fifo_demux(int slot, const char *ref, int sid, int pmt)
{
    demux_info *d = &demux_infos[slot];
    // Opened for both directions, the FIFO needs no writer to open and shows no end of file when
    // the last writer goes.
    d->fd = open(fifo_path(slot).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GT(d->fd, 0);
    snprintf(d->ref, sizeof d->ref, "%s", ref);
    d->sid = sid;
    d->pmt = pmt;
    // Slot 3 on empty tables makes this 4, so slots 0 to 2 are counted too, though not open.
    if (demux_count < slot + 1)
        demux_count = slot + 1;
    return d;
}

int ServerTest::fifo_writer(int number)
{
    // Without a reader this open fails with ENXIO, so call fifo_demux() for the device first.
    return own(open(fifo_path(number).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}

void ServerTest::attach(client_info *c, demux_info *demux)
{
    connect_client_demux(c, demux);
    client_tune_to(c, demux);
    c->pat.cc = 1;
}

// Where the line of block that OnClientData left waiting for a tune starts:
// behind the last line it ended (its CR made a NUL in buf) before that one.
static size_t waiting_line(const std::string &block, const char *buf)
{
    // start stays one line behind end, because the last line ended is the one that waits. With
    // "a\r\nb\r\nc\r\n" and b waiting, the CRs at 1 and 4 are NULs: start becomes 3, and b and c
    // are handed on again.
    size_t start = 0, end = std::string::npos;
    for (size_t i = 0; i < block.size(); i++) {
        if (block[i] != '\r' || buf[i] != '\0')
            continue;
        if (end != std::string::npos)
            start = end + 2;
        end = i;
    }
    return start;
}

std::string ServerTest::control(client_info *c, int peer, const std::string &block)
{
    std::string rest = block;
    for (size_t round = 0; round <= block.size(); round++) {
        // A fresh copy each round: the handler writes NULs into the buffer, while rest keeps the
        // CRs that waiting_line() looks for.
        Message m(rest);
        const int rc = OnClientData(c, m.buf, m.len);
        if (rc != TUNE_PENDING) {
            EXPECT_EQ(rc, 0);
            break;
        }
        rest = rest.substr(waiting_line(rest, m.buf));
        if (!settle_tune(c))
            break;
    }
    return read_available(peer);
}

int ServerTest::handled(client_info *c, const std::function<int()> &handle)
{
    // handle may run several times, so it must bear repeating. If the tune does not end,
    // TUNE_PENDING is the result.
    int rc = handle();
    while (rc == TUNE_PENDING && settle_tune(c))
        rc = handle();
    OnStepEnd();  // as the loop ends the step that handed the request on
    return rc;
}

int ServerTest::tune(client_info *c, const std::string &ref, int sid, int freq)
{
    return handled(c, [&] { return OnSetTuner(c, ref.c_str(), sid, freq); });
}

void ServerTest::clock_to(int64_t ms)
{
    loop_ms_ = ms;
    OnTimers(ms);
}

bool ServerTest::settle_tune(client_info *c)
{
    const bool ended = run_passes([&] { return !tune_waiting(c); });
    EXPECT_TRUE(ended) << "the tune ends within the passes";
    return ended;
}

client_info *ServerTest::add_watched_client(unsigned flags, const std::string &request, int *peer)
{
    client_info *c = add_client(flags, peer);
    if (!c)
        return nullptr;
    watch_add(c->sock, WATCH_CLIENT, (int)(c - client_infos));
    EXPECT_TRUE(write_all(*peer, request));
    return c;
}

bool ServerTest::run_passes(const std::function<bool()> &done)
{
    static char buf[RECV_BUF_SIZE];
    const int64_t start = clock_ms(), base = loop_ms_;
    for (int pass = 0; pass < 500; pass++) {
        if (done())
            return true;
        timeval tv = OnPassSetup();
        // The cap makes done() be asked again soon even when the loop would sleep longer: 1 s
        // becomes 20 ms, while 5 ms stays.
        if (tv.tv_sec > 0 || tv.tv_usec > 20000)
            tv = timeval{0, 20000};
        if (select(fdmax + 1, &pass_read, &pass_write, nullptr, &tv) < 0)
            break;
        for (int fd = fdmin; fd <= fdmax; fd++)
            OnPassFd(fd, buf);
        // Real time elapsed is added to the start value: after clock_to(5000), 30 ms of passes
        // bring the clock to 5030.
        loop_ms_ = base + clock_ms() - start;
        OnTimers(loop_ms_);
    }
    // Asked once more, since the last pass may have brought the result about.
    return done();
}

void ServerTest::serve_one(LoopbackResponder &rx, const std::string &ref)
{
    adapter();
    rx.serve(ref, PIDS0);
    use_receiver(rx.port());
}
