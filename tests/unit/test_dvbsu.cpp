// Unit tests of the server's main unit: the client table and pairing, the
// watched descriptor set, the control and stream channels, the RTSP and HTTP
// front end, service tuning, the demux fan-out and the spare stream helpers.
//
// Client connections are socket pairs: the server holds one end as the
// client's socket, the test reads the replies from the other. Demux devices
// are FIFOs of a temporary adapter folder; tuning talks to a small receiver
// played by a thread of the test on a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dvb_demux_8k.h"
#include "dvbsu.h"
#include "fixtures.h"
#include "sdp_body.h"
#include "sockhlp.h"
#include "tschangepat.h"

namespace {

// add_client writes this value into its slots, because a socket pair has no IP peer address from
// which a session could be derived, and rtsp_head expects it in the Session header. The sum behind
// the number is traced in SessionNumberFromThePeerAddress.
constexpr uint32_t SESSION = 167901571;      // the session of 192.168.1.10:50000
// The digit after '+' picks the demux device and the PIDs are hexadecimal, so 1f4 is read as 500.
// The two lines name different devices, so both services can be open at the same time in the
// tuning tests.
const char PIDS0[] = "+0:1f4:pmt,1f5:v\n";  // demux0, PMT PID 500, video 501
const char PIDS1[] = "+1:2f4:pmt,2f5:v\n";  // demux1, PMT PID 756, video 757
// A tune that gets this line ends with -100, the result after which OnSetTuner zaps and tries once
// more when demux_option allows it.
const char NO_SERVICE[] = "-SERVICE ERROR:-257\n";

// Skips a test whose tune opens a demux device through the ioctl double.
#define REQUIRE_FAKEDMX()                                                                  \
    do {                                                                                   \
        if (!fakedmx_loaded())                                                             \
            GTEST_SKIP() << "needs the demux ioctl double preloaded (run through ctest)"; \
    } while (0)

// Number of times needle occurs in hay.
int occurrences(const std::string &hay, const std::string &needle)
{
    int n = 0;
    // The search goes on one character after the last match, not behind it, so overlapping matches
    // count too: "aa" occurs twice in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string logged(F &&f)
{
    // gtest prints its failures to standard output, so a check that fails inside f would land in
    // the captured text. Tests therefore carry results out through captured variables and check
    // them after the capture has ended.
    OutputCapture cap;
    cap.start();
    f();
    return cap.stop();
}

// A writable, NUL-terminated receive buffer, as the loop hands text to a handler.
struct Message {
    // The handlers write into the text they are given, ParseCMD for example cuts the method and
    // URL out in place, so each call needs a fresh copy and not the caller's string.
    char buf[RECV_BUF_SIZE];
    int len;
    explicit Message(const std::string &text)
    {
        // One byte is kept back for the final NUL, so a text as long as the buffer loses its tail.
        // len does not count the NUL.
        len = (int)std::min(text.size(), sizeof buf - 1);
        memcpy(buf, text.data(), len);
        buf[len] = '\0';
    }
};

// True when the other end of fd has closed; waits at most timeout_ms for it.
bool peer_closed(int fd, int timeout_ms = 2000)
{
    // A timeout, an interrupted wait and an error give false alike, so false means "no close
    // seen", not "still open for certain".
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char c;
    // recv returns 0 only at the end of the stream. Data that is still unread gives 1 and so
    // false, and the peek leaves that byte in place, so a test reads the replies it expects before
    // it asks for the close.
    return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Writes all of data to fd; false when it could not.
bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    // A FIFO or socket may take part of the data, so the rest is offered again from done onwards.
    // The FIFO writers are non-blocking: a full FIFO makes write fail with EAGAIN, which ends the
    // loop with false instead of hanging the test. Empty data succeeds without a write.
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// A loopback TCP port that refuses connections: bound, never listening.
class RefusingPort {
public:
    // The bound descriptor is held until the destructor runs, so the port cannot be handed to
    // another listener while a test relies on the refusal.
    RefusingPort() { fd_ = refused_loopback_port(&port_); }
    ~RefusingPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// Plays the receiver's web interface on a loopback port: stream requests are
// answered from a table and kept open (the em2 connection), zap requests are
// answered and closed. Every request is recorded as "stream REF" or "zap REF".
class FakeReceiver {
public:
    // The socket listens before the thread starts, so a connection made right after construction
    // waits in the backlog until run accepts it. port_ stays -1 if the socket or the listen fails.
    FakeReceiver()
    {
        int port = -1;
        listen_ = loopback_socket(SOCK_STREAM, &port);
        if (listen_ >= 0 && listen(listen_, 16) == 0)
            port_ = port;
        if (pipe2(wake_, O_CLOEXEC) != 0)
            wake_[0] = wake_[1] = -1;
        // The thread is started in the constructor's body, when all members exist: run uses the
        // mutex, the tables and the request list, which are declared after thread_ and so are
        // constructed after it.
        thread_ = std::thread(&FakeReceiver::run, this);
    }

    // The byte in the pipe ends the endless poll in run. Only after the join are the descriptors
    // closed and kept_ read without the lock, since until then the thread may still accept a
    // connection or add one to kept_.
    ~FakeReceiver()
    {
        const char q = 'q';
        if (write(wake_[1], &q, 1) != 1)
            perror("fake receiver wake");
        thread_.join();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
        for (int fd : kept_)
            close(fd);
    }

    int port() const { return port_; }

    // Stream requests for ref get body (refs not served get the no-service answer).
    void serve(const std::string &ref, const std::string &body)
    {
        // Tests may add answers while the thread is already running, as the busy-slot test does,
        // so the tables are changed under the lock that answer holds when it looks them up.
        std::lock_guard<std::mutex> lock(mu_);
        bodies_[ref] = body;
    }

    // Stream requests for ref get the no-service answer until ref was zapped to.
    void serve_after_zap(const std::string &ref, const std::string &body)
    {
        // An entry here wins over one made by serve for the same reference, because stream_body
        // looks in this table first.
        std::lock_guard<std::mutex> lock(mu_);
        after_zap_[ref] = body;
    }

    // The requests so far, in order: "stream REF", "zap REF" or "other PATH".
    std::vector<std::string> requests() const
    {
        // Returns a copy taken under the lock. A request is recorded before its reply is sent, so
        // a caller that has received a reply finds its request in the list.
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    // True when the server closed the i-th kept stream connection (bounded wait).
    bool kept_closed(size_t i, int timeout_ms = 2000) const
    {
        // i counts the stream requests from 0, including those answered with the no-service line,
        // since their connections are kept as well. An index that has not been reached gives
        // false.
        int fd = -1;
        {
            // Just the descriptor is fetched under the lock. The wait for the close runs without
            // it, so the receiver thread can go on answering in the meantime.
            std::lock_guard<std::mutex> lock(mu_);
            if (i < kept_.size())
                fd = kept_[i];
        }
        return fd >= 0 && peer_closed(fd, timeout_ms);
    }

private:
    // Accepts and answers connections until the destructor wakes it.
    void run()
    {
        // One thread serves one connection at a time: answer finishes before the next accept, so
        // the request list has the order in which the connections were accepted.
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                // A signal may interrupt the wait without anything being wrong, so the poll is
                // repeated; other errors end the thread.
                if (errno == EINTR)
                    continue;
                return;
            }
            // The wake pipe is looked at before the listening socket, so a destructor that is
            // waiting in join is not held up by connections still in the backlog.
            if (p[1].revents)
                return;
            if (p[0].revents & POLLIN) {
                int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    answer(fd);
            }
        }
    }

    // Reads one request head from fd (bounded); false when none came.
    static bool read_head(int fd, std::string *head)
    {
        char buf[1024];
        // The head may come in pieces, so reading goes on until its blank line is in. The size is
        // tested before each read, so a head without a blank line ends at 8192 bytes or up to 1023
        // more and still counts as read.
        while (head->find("\r\n\r\n") == std::string::npos && head->size() < 8192) {
            pollfd p = {fd, POLLIN, 0};
            // The three seconds apply to each piece. Without a limit a client that connects and
            // sends nothing would block the single receiver thread, and with it the join in the
            // destructor.
            if (poll(&p, 1, 3000) <= 0)
                return false;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            head->append(buf, n);
        }
        return true;
    }

    // The body for a stream request of ref; called with mu_ held.
    std::string stream_body(const std::string &ref) const
    {
        // A reference registered with serve_after_zap is decided here alone: it gets its body once
        // it is in zapped_, else the no-service line. Other references are looked up in bodies_.
        auto z = after_zap_.find(ref);
        if (z != after_zap_.end())
            return zapped_.count(ref) ? z->second : NO_SERVICE;
        auto b = bodies_.find(ref);
        return b != bodies_.end() ? b->second : NO_SERVICE;
    }

    // Answers the request on fd; keeps stream connections open.
    void answer(int fd)
    {
        std::string head;
        if (!read_head(fd, &head)) {
            close(fd);
            return;
        }
        // The path is what stands between the first two spaces. "GET
        // /web/stream?StreamService=1:0:1:10: HTTP/1.0" gives the path from "/web" to the last
        // colon, and cutting the stream prefix off leaves the reference 1:0:1:10:.
        const size_t sp1 = head.find(' ');
        const size_t sp2 = head.find(' ', sp1 + 1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        static const std::string stream = "/web/stream?StreamService=", zap = "/web/zap?sRef=";
        std::string body = "not found\n";
        bool keep = false;
        {
            // The lock covers the record and the lookup in one step and is released before the
            // reply is sent, so a slow send does not hold up requests() or serve().
            std::lock_guard<std::mutex> lock(mu_);
            if (path.compare(0, stream.size(), stream) == 0) {
                const std::string ref = path.substr(stream.size());
                requests_.push_back("stream " + ref);
                body = stream_body(ref);
                // The connection is kept whatever the body says, also for a missing service. A
                // test can then tell through kept_closed that the server itself closed it, since
                // this side leaves it open until the destructor.
                keep = true;
                kept_.push_back(fd);
            } else if (path.compare(0, zap.size(), zap) == 0) {
                const std::string ref = path.substr(zap.size());
                requests_.push_back("zap " + ref);
                // From here on a stream request for this reference gets its serve_after_zap body.
                // The mark belongs to this receiver object, so a new receiver starts with no
                // service zapped.
                zapped_.insert(ref);
                body = "OK\n";
            } else {
                requests_.push_back("other " + path);
            }
        }
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
        // The reply has no Content-Length, so a zap answer ends with the close below, while a
        // stream answer has no end and must be read line by line. MSG_NOSIGNAL matters because the
        // server may have closed its end already.
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (!keep)
            close(fd);
    }

    int listen_ = -1;
    int port_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> bodies_, after_zap_;
    std::set<std::string> zapped_;
    std::vector<std::string> requests_;
    std::vector<int> kept_;
};

// The head of an RTSP reply with the given status (200 or 500).
std::string rtsp_head(int status, int cseq, uint32_t session = SESSION)
{
    // The word after the status is OK even for 500. The head stops after its last fixed header, so
    // the caller adds further headers and the blank line, or just the blank line for a reply that
    // has neither.
    return "RTSP/1.0 " + std::to_string(status) + " OK\r\nServer: RUX_K7Q4\r\nCSeq: " +
           std::to_string(cseq) + "\r\nSession: " + std::to_string(session) +
           "\r\nTimeshift-Status: 0\r\nUser-Agent: BEK RTSP 1.0\r\n";
}

// The whole reply to a successful DESCRIBE of url.
std::string describe_reply(int cseq, const std::string &url)
{
    // The 131 bytes are the length of SDP_BODY, whose first two bytes are a line end of their own
    // and are counted in. DescribePlainFormTunesTheReference checks both facts on a real reply.
    return rtsp_head(200, cseq) + "Content-Length: 131\r\nContent-Type: application/sdp\r\n" +
           "Content-Base: " + url + "\r\n\r\n" + SDP_BODY;
}

// An RTSP request line with its CSeq header.
std::string rtsp_request(const std::string &method, const std::string &url, int cseq)
{
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// Seven PAT packets as a burst carries them, counters first_cc .. first_cc + 6.
std::string pat_burst(int first_cc, int sid, int pmt)
{
    // Seven packets of 188 bytes make 1316 bytes. The counter passed in may go past 15, as in the
    // third burst that starts at 15; the packet holds just its low four bits, so 16 appears as 0.
    std::string out;
    uint8_t pkt[TS_PACKET_SIZE];
    for (int i = 0; i < PAT_BURST; i++) {
        createPatTs(pkt, (uint16_t)(first_cc + i), 4, (uint16_t)sid, (uint16_t)pmt);
        out.append((const char *)pkt, sizeof pkt);
    }
    return out;
}

// The 4-byte interleaved frame header of channel 0 for len payload bytes.
std::string frame_head(int len)
{
    // The length is a 16-bit number with the high byte first: 1316 is 0x0524 and gives 24 00 05
    // 24. The string is built from a list of characters because a plain literal would end at the
    // zero byte of the channel.
    return std::string{'\x24', '\x00', (char)(len >> 8), (char)(len & 0xFF)};
}

// len bytes of a recognisable pattern.
std::string pattern(int len, int seed)
{
    // Neighbouring bytes differ by 31 modulo 256, so the text repeats after 256 bytes and a
    // shifted or cut block is noticed. The seed moves the start by 7: seed 0 begins with 1, seed 1
    // with 8. Small different seeds therefore give blocks that do not match.
    std::string s(len, '\0');
    for (int i = 0; i < len; i++)
        s[i] = (char)((i * 31 + seed * 7 + 1) & 0xFF);
    return s;
}

// The continuity counters of the transport packets in bytes.
std::vector<int> counters(const std::string &packets)
{
    // The counter is the low half of the fourth byte of a transport packet. A rest shorter than a
    // packet at the end is ignored.
    std::vector<int> cc;
    for (size_t at = 0; at + TS_PACKET_SIZE <= packets.size(); at += TS_PACKET_SIZE)
        cc.push_back((uint8_t)packets[at + 3] & 0x0F);
    return cc;
}

// The clients on a demux's chain, in order.
std::vector<client_info *> chain(const demux_info *demux)
{
    // The walk stops after CLIENT_MAX + 1 entries. A chain that runs in a circle then shows up as
    // a failed comparison and does not hang the test.
    std::vector<client_info *> out;
    for (client_info *c = demux->clients; c && out.size() <= CLIENT_MAX; c = c->next)
        out.push_back(c);
    return out;
}

// Writes text to path; false on failure.
bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text);
    close(fd);
    return ok;
}

// Clean tables and settings for every test; every descriptor that the server
// tables or the test still hold is closed afterwards.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // the server sends without MSG_NOSIGNAL
        reset_server_state();
        saved_recv_port_ = recv_port;
        snprintf(saved_recv_host_, sizeof saved_recv_host_, "%s", recv_host);
        snprintf(saved_adapter_, sizeof saved_adapter_, "%s", demux_adapter_dir);
        snprintf(saved_www_, sizeof saved_www_, "%s", www_root);
        // Both the played receiver and the refusing port sit on loopback, so with this host a test
        // just has to set recv_port through use_receiver.
        snprintf(recv_host, sizeof recv_host, "127.0.0.1");
    }

    void TearDown() override
    {
        // The check has to come first, since the steps below close the descriptors that the tables
        // still name and then clear the tables.
        if (check_tables_) {
            EXPECT_EQ(server_tables_broken(), "") << "the server's tables at the end of the test";
        }
        // A slot owns the server's end of its connection and a demux owns its device and em2
        // descriptors. They are closed while the tables still hold the numbers, because
        // reset_server_state below starts the tables afresh. Closed slots hold -1 and are skipped.
        for (client_info &c : client_infos)
            if (c.sock > 0)
                close(c.sock);
        for (demux_info &d : demux_infos) {
            if (d.fd > 0)
                close(d.fd);
            if (d.em2_sock > 0)
                close(d.em2_sock);
        }
        for (int fd : owned_)
            if (fd >= 0)
                close(fd);
        reset_server_state();
        recv_port = saved_recv_port_;
        snprintf(recv_host, sizeof recv_host, "%s", saved_recv_host_);
        snprintf(demux_adapter_dir, sizeof demux_adapter_dir, "%s", saved_adapter_);
        snprintf(www_root, sizeof www_root, "%s", saved_www_);
        unsetenv("FAKEDMX_LOG");
        if (!adapter_.empty()) {
            unlink(dmx_log_path().c_str());
            remove_adapter(adapter_);
        }
    }

    // Where a test has the ioctl double log its calls: inside the adapter folder.
    std::string dmx_log_path() { return adapter() + "/fakedmx.log"; }

    // The test leaves the tables as no step of the loop would (a state made
    // up for one function, or a handler's result the loop has not acted on
    // yet): the table check at its end is left out.
    void tables_left_unsettled() { check_tables_ = false; }

    // Keeps fd to be closed after the test; returns it.
    int own(int fd)
    {
        // A failed open may be passed in as it is: the clean-up skips negative values.
        owned_.push_back(fd);
        return fd;
    }

    // Closes a descriptor kept by own() before the test ends.
    void drop(int fd)
    {
        // The entry is set to -1 because the number may be given to a new descriptor before the
        // test ends. Closing it again in TearDown would then hit a stranger.
        for (int &o : owned_)
            if (o == fd) {
                close(o);
                o = -1;
            }
    }

    // A new client slot of the given kind on a socket pair; *peer is the test's end.
    client_info *add_client(unsigned flags, int *peer = nullptr)
    {
        // The server's end goes to the slot and is closed by OnClientClose or TearDown; the peer
        // end goes to the fixture and is closed through own or drop. When the table is full,
        // neither has an owner, so both are closed here.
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

    // The adapter folder with FIFOs demux0..demux15, made on first use.
    const std::string &adapter()
    {
        // The FIFOs are made once for a test. Later calls, including those that come through
        // fifo_path and dmx_log_path, point demux_adapter_dir at the same folder again.
        if (adapter_.empty())
            adapter_ = make_fifo_adapter(DEMUX_MAX);
        else
            snprintf(demux_adapter_dir, sizeof demux_adapter_dir, "%s", adapter_.c_str());
        return adapter_;
    }

    std::string fifo_path(int number) { return adapter() + "/demux" + std::to_string(number); }

    // Makes demux slot `slot` open on its FIFO; the slot owns the descriptor.
    demux_info *fifo_demux(int slot, const char *ref = "", int sid = 0, int pmt = 0)
    {
        demux_info *d = &demux_infos[slot];
        // Opening a FIFO for reading and writing succeeds without a second party, and since the
        // slot is then a writer too, an empty FIFO gives EAGAIN and not the end of the file. The
        // failed-read test depends on that.
        d->fd = open(fifo_path(slot).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GT(d->fd, 0);
        snprintf(d->ref, sizeof d->ref, "%s", ref);
        d->sid = sid;
        d->pmt = pmt;
        // demux_count is one more than the highest slot in use, so it is raised for a slot beyond
        // it and not lowered for an earlier one.
        if (demux_count < slot + 1)
            demux_count = slot + 1;
        return d;
    }

    // A writing end of the FIFO of device number `number`.
    int fifo_writer(int number)
    {
        // A non-blocking open for writing fails when nobody reads the FIFO, so the demux must be
        // open on the device before this is called.
        return own(open(fifo_path(number).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }

    // Attaches c to demux as tuning does: on the chain, demux set, PAT due.
    void attach(client_info *c, demux_info *demux)
    {
        // pat_cc is both the switch and the counter of the PAT bursts: 0 means none are due, and
        // another value is the counter of the first packet of the next burst, here 1.
        connect_client_demux(c, demux);
        c->demux = demux;
        c->pat_cc = 1;
    }

    // Runs the control channel on block; returns the replies the client got.
    std::string control(client_info *c, int peer, const std::string &block)
    {
        // A control block is answered line by line while the handler itself returns 0, so a
        // refused command shows in the replies and not in this result.
        Message m(block);
        EXPECT_EQ(OnClientData(c, m.buf, m.len), 0);
        return read_available(peer);
    }

    // Points the receiver settings at port.
    void use_receiver(int port) { recv_port = port; }

    // The adapter, and rx as the receiver, answering ref with demux0's PID line.
    void serve_one(FakeReceiver &rx, const std::string &ref)
    {
        // The adapter folder must exist before the tune, since the PID line makes the server open
        // demux0 in it.
        adapter();
        rx.serve(ref, PIDS0);
        use_receiver(rx.port());
    }

    std::string adapter_;
    std::vector<int> owned_;
    // Cleared for tests that end with made-up descriptors, a one-sided pair or a dead client that
    // the loop would still have to close.
    bool check_tables_ = true;
    int saved_recv_port_ = 0;
    char saved_recv_host_[64] = "";
    char saved_adapter_[256] = "";
    char saved_www_[4096] = "";
};

/* ---------------------------------------------------------------------------
 * Client table and pairing
 * ------------------------------------------------------------------------- */

class ClientTableTest : public ServerTest {};

TEST_F(ClientTableTest, ClosedSlotIsHandedOutAgainAndTheCountStays)
{
    for (int i = 0; i < 10; i++)
        ASSERT_NE(add_client(CLI_RTSP), nullptr);
    ASSERT_EQ(client_info_count, 10);
    client_info *old = &client_infos[3];
    // The values planted here differ from those of a fresh slot, so the checks below can tell a
    // field that was cleared from one that was left alone.
    old->tune_rc = -7;
    old->pat_cc = 5;
    snprintf(old->id, sizeof old->id, "old");
    OnClientClose(old, 1);

    client_info *c = nullptr;
    std::string log = logged([&] { c = get_FreeClient(); });

    EXPECT_EQ(c, old);
    // The count stands for the slots ever taken into use, not for the open ones: filling a gap
    // below it leaves it at 10.
    EXPECT_EQ(client_info_count, 10);
    EXPECT_EQ(c->flags, 0u);
    EXPECT_EQ(c->pat_cc, 0);
    EXPECT_STREQ(c->id, "");
    EXPECT_EQ(c->tune_rc, -7) << "the previous occupant's tune result stays";
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(c->pair, nullptr);
    EXPECT_EQ(c->demux, nullptr);
    EXPECT_NE(log.find("return client info index: 3\n"), std::string::npos) << log;
}

TEST_F(ClientTableTest, SixtyFifthConnectionGetsNoSlot)
{
    // Each client takes two descriptors, so a full table of 64 needs 128 of them at once. The next
    // request is made on get_FreeClient directly, since add_client would only add a socket pair to
    // throw away.
    for (int i = 0; i < CLIENT_MAX; i++)
        ASSERT_NE(add_client(CLI_CTRL), nullptr) << "slot " << i;
    EXPECT_EQ(client_info_count, CLIENT_MAX);
    EXPECT_EQ(get_FreeClient(), nullptr);
    EXPECT_EQ(client_info_count, CLIENT_MAX);
}

TEST_F(ClientTableTest, UuidLookupTakesTheLowestOpenSlotOfAnyKind)
{
    client_info *closed = add_client(CLI_CTRL);   // slot 0, closed below
    client_info *other = add_client(CLI_STREAM);  // slot 1, id differs in case
    client_info *stream = add_client(CLI_STREAM); // slot 2
    client_info *ctrl1 = add_client(CLI_CTRL);    // slot 3
    client_info *ctrl2 = add_client(CLI_CTRL);    // slot 4
    client_info *empty1 = add_client(CLI_CTRL);
    client_info *empty2 = add_client(CLI_STREAM);
    // Four slots share the id, one of them closed. The lookup skips the asking slot and the closed
    // one, so slot 2 finds slot 3, while slot 4 finds slot 2 although slot 3 is also a match.
    for (client_info *c : {closed, stream, ctrl1, ctrl2})
        snprintf(c->id, sizeof c->id, "A");
    snprintf(other->id, sizeof other->id, "a");
    OnClientClose(closed, 1);

    EXPECT_EQ(get_Client_uuid(stream), ctrl1);
    EXPECT_EQ(get_Client_uuid(ctrl2), stream) << "the lowest slot wins, whatever its kind";
    EXPECT_EQ(get_Client_uuid(other), nullptr) << "ids compare case-sensitively";
    EXPECT_EQ(get_Client_uuid(empty1), nullptr) << "an empty id never matches";
    EXPECT_EQ(get_Client_uuid(empty2), nullptr);
    EXPECT_EQ(get_Client(stream->sock), stream);
    EXPECT_EQ(get_Client(-1), closed) << "a closed slot holds -1";
    EXPECT_EQ(get_Client(999999), nullptr);
}

TEST_F(ClientTableTest, FindConnPairByKind)
{
    // These kinds carry their stream on the connection itself, so the answer is the client and no
    // partner is looked for. A control connection has to find its stream partner by id.
    for (unsigned kind : {CLI_RTSP, CLI_HTTP, CLI_STREAM}) {
        client_info *c = add_client(kind);
        snprintf(c->id, sizeof c->id, "k");
        EXPECT_EQ(FindConnPair(c), c) << "kind " << kind << " receives its own stream";
    }

    client_info *lonely = add_client(CLI_CTRL);
    snprintf(lonely->id, sizeof lonely->id, "nobody");
    client_info *found = lonely;
    std::string log = logged([&] { found = FindConnPair(lonely); });
    EXPECT_EQ(found, nullptr);
    EXPECT_NE(log.find("uuid not found\n"), std::string::npos);

    client_info *ctrl = add_client(CLI_CTRL);
    client_info *stream = add_client(CLI_STREAM);
    snprintf(ctrl->id, sizeof ctrl->id, "P");
    snprintf(stream->id, sizeof stream->id, "P");
    // The first lookup by id also links the two in both directions, which is what later lets the
    // close of one take the other with it.
    EXPECT_EQ(FindConnPair(ctrl), stream);
    EXPECT_EQ(ctrl->pair, stream);
    EXPECT_EQ(stream->pair, ctrl);

    client_info *held = add_client(CLI_CTRL);
    held->pair = lonely;  // an existing partner is returned without a lookup
    tables_left_unsettled();  // a one-sided pair
    EXPECT_EQ(FindConnPair(held), lonely);
}

TEST_F(ClientTableTest, ChainsAppendOnceAndHoldAClientOnlyOnce)
{
    demux_count = 2;
    demux_info *d0 = &demux_infos[0], *d1 = &demux_infos[1];
    // The test sets no demux field on the clients, it only connects them, so leaving the old chain
    // is checked without that link.
    client_info *a = add_client(CLI_RTSP), *b = add_client(CLI_RTSP), *c = add_client(CLI_RTSP);
    for (client_info *x : {a, b, c})
        connect_client_demux(x, d0);
    ASSERT_EQ(chain(d0), (std::vector<client_info *>{a, b, c}));

    std::string log = logged([&] { connect_client_demux(b, d0); });
    EXPECT_NE(log.find("client already added2 " + std::to_string(b->sock) + "\n"), std::string::npos);
    EXPECT_EQ(chain(d0), (std::vector<client_info *>{a, b, c}));

    // b sits in the middle of the chain, so its neighbours a and c must be joined when it moves. a
    // is then moved from the head, which has to pass on to c.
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
    };
    for (const Case &k : cases) {
        sockaddr_in peer;
        memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
        peer.sin_port = htons((uint16_t)k.port);
        inet_pton(AF_INET, k.ip, &peer.sin_addr);
        EXPECT_EQ(session_from_addr(&peer), k.session) << k.ip << ":" << k.port;
    }
}

/* ---------------------------------------------------------------------------
 * Closing clients
 * ------------------------------------------------------------------------- */

class ClientCloseTest : public ServerTest {};

TEST_F(ClientCloseTest, ClosingEitherPartnerClosesBothEachOnce)
{
    // The close must reach the partner from either side and yet not bounce back: if the partner
    // closed the first one again, its log line would appear twice.
    for (int close_ctrl = 0; close_ctrl < 2; close_ctrl++) {
        SCOPED_TRACE(close_ctrl ? "closing the control connection" : "closing the stream connection");
        int ctrl_peer = -1, stream_peer = -1;
        client_info *ctrl = add_client(CLI_CTRL, &ctrl_peer);
        client_info *stream = add_client(CLI_STREAM, &stream_peer);
        ctrl->pair = stream;
        stream->pair = ctrl;
        // The demux is linked the way a finished tune leaves it: the control connection names it
        // in its demux field but is not on the chain, and the stream partner receives the data.
        // Each round uses its own slot and FIFO.
        demux_info *d = fifo_demux(close_ctrl, "R:");  // tuned: the stream partner receives
        ctrl->demux = d;
        attach(stream, d);
        // The numbers are saved because the slots hold -1 after the close, and the checks on the
        // log and the watched set need the old values.
        const int ctrl_sock = ctrl->sock, stream_sock_nr = stream->sock;
        addToMaster(ctrl_sock);
        addToMaster(stream_sock_nr);

        int rc = -9;
        std::string log = logged([&] { rc = OnClientClose(close_ctrl ? ctrl : stream, 1); });

        EXPECT_EQ(rc, 0);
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

        // A second close of the same slot reports -1 and logs nothing. It must not touch the old
        // descriptor number, which may already belong to a new connection.
        std::string again = logged([&] { rc = OnClientClose(ctrl, 1); });
        EXPECT_EQ(rc, -1) << "a slot that is not open";
        EXPECT_EQ(again, "");
    }
}

TEST_F(ClientCloseTest, DemuxIsShutDownOnlyWhenItsOnlyClientLeaves)
{
    struct Case {
        const char *name;
        int clients;        // attached in this order
        int closing;        // index of the client closed
        // False stands for a stream connection that joined a tuned control connection: it is on
        // the chain while its own demux field is null. JoinsTheDemuxOfTheTunedControlConnection
        // shows how that state arises.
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
    int slot = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A new slot for each case, since a demux that was not shut down stays open with its
        // remaining clients until the end of the test.
        demux_info *d = fifo_demux(slot++, "R:");
        int em2[2];
        ASSERT_TRUE(make_socket_pair(em2));
        own(em2[1]);
        // The slot takes over one end as the connection to the receiver. The test keeps the other
        // to see that shutting the demux down closes it.
        d->em2_sock = em2[0];
        const int dev = d->fd;
        addToMaster(dev);
        addToMaster(em2[0]);
        std::vector<client_info *> cs;
        for (int i = 0; i < k.clients; i++) {
            cs.push_back(add_client(CLI_RTSP));
            attach(cs.back(), d);
        }
        client_info *victim = cs[k.closing];
        if (!k.demux_link)
            victim->demux = nullptr;

        std::string log = logged([&] { OnClientClose(victim, k.close_demux); });

        EXPECT_EQ(victim->sock, -1);
        EXPECT_EQ(victim->demux, nullptr);
        EXPECT_EQ(victim->next, nullptr);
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
            // The shutdown has two ways with different log lines: through the client's own demux
            // link, or, without one, when the demux is found to have no user left.
            if (k.demux_link) {
                EXPECT_NE(log.find("have demux " + std::to_string(dev) + " 0\n"), std::string::npos) << log;
                EXPECT_NE(log.find("close em2_socket2\n"), std::string::npos) << log;
                EXPECT_NE(log.find("have one client only, close it\n"), std::string::npos) << log;
            } else {  // given back as a demux nobody uses
                EXPECT_NE(log.find("Close em2 socket " + std::to_string(em2[0]) + "\n"), std::string::npos) << log;
            }
        } else {
            // The device and the em2 connection must both stay open and watched, otherwise the
            // clients that remain would lose their data because one of them left.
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
    addToMaster(dev);
    client_info *first = add_client(CLI_HTTP);
    client_info *second = add_client(CLI_HTTP);
    attach(first, d);
    attach(second, d);

    // With a successor on the chain, the first close merely takes one client off. The second
    // client is alone by then, so whether the demux goes is decided by the chain at the time of
    // the close and not by the number once attached.
    OnClientClose(first, 1);
    ASSERT_EQ(d->fd, dev);
    ASSERT_EQ(chain(d), (std::vector<client_info *>{second}));
    std::string log = logged([&] { OnClientClose(second, 1); });

    EXPECT_NE(log.find("have one client only, close it\n"), std::string::npos) << log;
    EXPECT_EQ(d->fd, -1);
    EXPECT_FALSE(FD_ISSET(dev, &master));
}

TEST_F(ClientCloseTest, ReusedSlotReceivesNothingOfTheOldDemux)
{
    // Without a PMT PID no PAT bursts are sent, and HTTP clients get no frame heads, so what
    // arrives can be compared with the block directly.
    demux_info *d = fifo_demux(0, "R:", 1, 0);
    int pa = -1, pb = -1, pc = -1, pd = -1;
    client_info *a = add_client(CLI_HTTP, &pa);
    client_info *b = add_client(CLI_HTTP, &pb);
    client_info *c = add_client(CLI_HTTP, &pc);
    for (client_info *x : {a, b, c})
        attach(x, d);
    // b is in the middle and its slot is handed out again at once. A link left over from the old
    // chain would either cut off c or send the old service's data to the new connection.
    OnClientClose(b, 1);
    client_info *fresh = add_client(CLI_HTTP, &pd);
    ASSERT_EQ(fresh, b) << "the closed slot is handed out again";

    const std::string block = pattern(188, 3);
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

class WatchedSetTest : public ServerTest {
protected:
    // master with bits 3 and 5 and the bounds 3..5.
    void three_to_five()
    {
        tables_left_unsettled();  // descriptors the test does not hold
        FD_SET(3, &master);
        FD_SET(5, &master);
        fdmin = 3;
        fdmax = 5;
    }
};

TEST_F(WatchedSetTest, DescriptorsOutsideTheSetAreRefused)
{
    three_to_five();
    // The whole set is compared byte by byte with this copy, so a bit set anywhere by a refused
    // number is found. FD_SET with a number below 0 or from FD_SETSIZE upwards is undefined, so
    // the range has to be tested before it is used.
    const fd_set before = master;
    for (int fd : {0, -1, INT_MIN, FD_SETSIZE, FD_SETSIZE + 7, INT_MAX}) {
        std::string log = logged([&] { addToMaster(fd); });
        EXPECT_EQ(log, "wrong FD " + std::to_string(fd) + " addToMaster\n");
        EXPECT_EQ(memcmp(&master, &before, sizeof master), 0) << fd;
        EXPECT_EQ(fdmin, 3);
        EXPECT_EQ(fdmax, 5);
    }
}

TEST_F(WatchedSetTest, BoundsOnlyWiden)
{
    three_to_five();
    int max_after_9 = 0, min_after_2 = 0;
    // The limits are noted between the steps because later calls move them on: 9 raises the upper
    // one, 2 lowers the lower one, and 4 and the second 9 change neither. Removing 9 clears its
    // bit but not the limit, so a loop from fdmin to fdmax must still test each bit.
    std::string log = logged([&] {
        addToMaster(9);
        max_after_9 = fdmax;
        addToMaster(2);
        min_after_2 = fdmin;
        addToMaster(4);
        addToMaster(9);
        removeFromMaster(9);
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

/* ---------------------------------------------------------------------------
 * Control channel
 * ------------------------------------------------------------------------- */

class ControlChannelTest : public ServerTest {};

TEST_F(ControlChannelTest, BlocksOfCommandLines)
{
    const std::string long_id(50, 'k');
    // The id takes the rest of the line, blanks included, cut to 39 characters. An unknown word
    // with an argument is answered OK, but a line without a blank fails as invalid. After a
    // carriage return the next character is skipped as the line feed: in "SETID a\rSETID bcd" that
    // eats the S, "ETID" is unknown, and the id stays "a".
    struct Case {
        std::string block;
        std::string replies;
        std::string id;
        std::string log;  // a line the block must log
    } cases[] = {
        {"SETID a b\r\n", "OK.\r\n", "a b", "fd:"},
        {"GETTIME\r\n", "FAILED.\r\n", "", "invalid cmd\n"},
        {"GETTIME\r\n", "FAILED.\r\n", "", "cmd failed -1\n"},
        {"HELLO x\r\n", "OK.\r\n", "", "unknow cmd\n"},
        {"setid x\r\n", "OK.\r\n", "", "unknow cmd\n"},
        {"SETID a\rSETID bcd\r\n", "OK.\r\nOK.\r\n", "a", "cmd 'ETID'"},  // lone CR eats a char
        {"SETID q\r\nSETID zz", "OK.\r\n", "q", ""},                     // no CR: dropped
        {"SETID x\r\nADDPID 256,257\r\n", "OK.\r\nFAILED.\r\n", "x", "cmd failed -1\n"},
        {"DELPID 5\r\n", "FAILED.\r\n", "", "cmd failed -1\n"},
        {"\r\n", "FAILED.\r\n", "", "invalid cmd\n"},
        {"SETID " + long_id + "\r\n", "OK.\r\n", long_id.substr(0, 39), ""},
        {"no carriage return at all", "", "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.block);
        int peer = -1;
        client_info *c = add_client(CLI_CTRL, &peer);
        std::string replies;
        std::string log = logged([&] { replies = control(c, peer, k.block); });
        EXPECT_EQ(replies, k.replies);
        EXPECT_EQ(c->id, k.id);
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        OnClientClose(c, 1);
    }
}

TEST_F(ControlChannelTest, GetTimeRepliesWithTheClockAndEndsTheBlock)
{
    int peer = -1;
    client_info *c = add_client(CLI_CTRL, &peer);
    // The clock is read before and after the block, so the time in the reply must lie between the
    // two values, whatever second the test runs in.
    const unsigned long t0 = (unsigned long)time(nullptr);
    std::string replies;
    std::string log = logged([&] { replies = control(c, peer, "SETID abc\r\nGETTIME 0\r\nSETID xyz\r\n"); });
    const unsigned long t1 = (unsigned long)time(nullptr);

    EXPECT_STREQ(c->id, "abc") << "commands after GETTIME are not run";
    // The first OK belongs to SETID. The time reply is a line of its own with the seconds in front
    // of its OK, so the number is parsed from the sixth character on.
    ASSERT_EQ(replies.compare(0, 5, "OK.\r\n"), 0) << replies;
    const std::string time_reply = replies.substr(5);
    char *end = nullptr;
    const unsigned long t = strtoul(time_reply.c_str(), &end, 10);
    EXPECT_GE(t, t0);
    EXPECT_LE(t, t1);
    EXPECT_EQ(std::string(end), " OK.\r\n") << "nothing follows the time reply";
    EXPECT_NE(log.find("GETTIME cmd\n"), std::string::npos);
}

class ParseNumbersTest : public ServerTest {};

TEST_F(ParseNumbersTest, ParseNum32Table)
{
    // A character that cannot belong to a number separates: "0x1234" gives 0 and 1234, not a
    // hexadecimal value. Two separators in a row give a 0 between them, while one at the end adds
    // nothing. Signs are accepted.
    struct Case {
        const char *text;
        unsigned count;
        std::vector<int32_t> values;
    } cases[] = {
        {"1,,2", 32, {1, 0, 2}},
        {"0x1234", 32, {0, 1234}},
        {"5\t6\t", 32, {5, 6}},
        {"", 32, {}},
        {" 7", 32, {7}},
        {"-3,+4", 32, {-3, 4}},
        {"1,2,3", 2, {1, 2}},
        {"2147483647,-2147483648", 32, {INT32_MAX, INT32_MIN}},
    };
    for (const Case &k : cases) {
        int32_t v[32];
        // The array is filled with a known pattern, so the element behind the last value shows
        // whether more was written than the returned count says.
        memset(v, 0x55, sizeof v);
        const int n = ParseNum32(k.text, v, k.count);
        EXPECT_EQ(std::vector<int32_t>(v, v + std::max(n, 0)), k.values) << "'" << k.text << "'";
        EXPECT_EQ(v[k.values.size()], 0x55555555) << "nothing written past the values";
    }
}

TEST_F(ParseNumbersTest, OnlyTheFirst32NumbersAreStored)
{
    std::string text;
    // Forty numbers are offered for 32 places. v has one element more, and its marker value must
    // survive.
    for (int i = 1; i <= 40; i++)
        text += std::to_string(i) + ",";
    int32_t v[33];
    v[32] = -77;
    EXPECT_EQ(ParseNum32(text.c_str(), v, 32), 32);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[31], 32);
    EXPECT_EQ(v[32], -77);
}

TEST_F(ParseNumbersTest, ParseNumKeepsTheLow16Bits)
{
    int16_t v[8];
    // Values beyond 16 bits wrap: 65537 is 65536 + 1 and becomes 1, 70000 - 65536 is 4464, and
    // 32768 becomes -32768. PIDs and table numbers outside the range are therefore not refused
    // here.
    ASSERT_EQ(ParseNum("65537,-1,70000,32768,256", v, 8), 5);
    EXPECT_EQ(std::vector<int16_t>(v, v + 5), (std::vector<int16_t>{1, -1, 4464, -32768, 256}));
}

TEST_F(ControlChannelTest, SettunerBuildsTheReferenceAndPidCommandsUseTheDemux)
{
    REQUIRE_FAKEDMX();
    const std::string dmx_log = dmx_log_path();
    // The preloaded ioctl double writes its calls to this file. It is the way to see which PIDs
    // were really requested from the device, since a FIFO knows no demux ioctls.
    setenv("FAKEDMX_LOG", dmx_log.c_str(), 1);
    const std::string ref = "1:0:3:6D66:14F:B180:A76778:0:0:0:";
    FakeReceiver rx;
    serve_one(rx, ref);
    int peer = -1, stream_peer = -1;
    client_info *c = add_client(CLI_CTRL, &peer);
    client_info *s = add_client(CLI_STREAM, &stream_peer);
    snprintf(c->id, sizeof c->id, "abc");
    snprintf(s->id, sizeof s->id, "abc");

    std::string replies;
    // The fields are separated by tabs and turn up in hexadecimal in the reference: 28006 is 6D66,
    // 10971000 is A76778, and 22000000 is 14FB180, split into 14F and B180 after its upper 16
    // bits.
    const std::string settuner = "SETTUNER 1\t10971000\t22000000\t67\t0\t0\t0\t0\t0\t0\t0\t28006\t\r\n";
    std::string log = logged([&] { replies = control(c, peer, settuner); });

    EXPECT_EQ(replies, "OK.\r\n");
    EXPECT_NE(log.find("freq: a76778, type:1 symrate:14fb180 LFH: 67\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OnSetTuner ref: " + ref + " sid: 28006 freq: 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OnSetTuner :0\n"), std::string::npos) << log;
    EXPECT_EQ(rx.requests(), (std::vector<std::string>{"stream " + ref}));
    demux_info *d = &demux_infos[0];
    // The control connection and its partner both name the demux, but only the partner is on the
    // chain, because the control socket must carry replies and no stream data.
    ASSERT_EQ(c->demux, d);
    EXPECT_EQ(c->tune_rc, 0);
    EXPECT_EQ(c->pat_cc, 1);
    EXPECT_EQ(d->sid, 28006);
    EXPECT_EQ(d->freq, 2);
    EXPECT_EQ(d->pmt, 0x1f4);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{s})) << "the stream partner receives";
    EXPECT_EQ(s->demux, d);
    EXPECT_EQ(s->pat_cc, 1);

    // The PID commands act on the demux that the SETTUNER before them left in the control
    // connection. ADDPID also puts the device into the watched set, and a command without a number
    // fails.
    log = logged([&] { replies = control(c, peer, "ADDPID 256,257\r\nDELPID 256\r\nADDPID \r\n"); });
    EXPECT_EQ(replies, "OK.\r\nOK.\r\nFAILED.\r\n");
    EXPECT_TRUE(FD_ISSET(d->fd, &master));
    EXPECT_NE(log.find("fd " + std::to_string(d->fd) + " add to master\n"), std::string::npos);
    const std::string ioctls = read_file(dmx_log);
    EXPECT_NE(ioctls.find("ADD_PID dev=demux0 pid=256\n"), std::string::npos) << ioctls;
    EXPECT_NE(ioctls.find("ADD_PID dev=demux0 pid=257\n"), std::string::npos) << ioctls;
    EXPECT_NE(ioctls.find("REMOVE_PID dev=demux0 pid=256\n"), std::string::npos) << ioctls;

    // Entries now: 500, 501, -1, 257; twelve more fill all 16, a new PID then
    // takes the removed entry, and the one after it is refused.
    std::string twelve = "ADDPID 300";
    // 300 and the eleven numbers of the loop make twelve, and with the four entries in use that is
    // 16, the size of the table. New PIDs are appended while there is room; the hole left by 256
    // at index 2 is reused when the end is reached.
    for (int pid = 301; pid < 312; pid++)
        twelve += "," + std::to_string(pid);
    log = logged([&] { replies = control(c, peer, twelve + "\r\nADDPID 400\r\nADDPID 401\r\n"); });
    EXPECT_EQ(replies, "OK.\r\nOK.\r\nFAILED.\r\n");
    EXPECT_NE(log.find("ADDPID failed '401'\n"), std::string::npos) << log;
    EXPECT_EQ(d->pid_count, DEMUX_PIDS);
    EXPECT_EQ(d->pids[2], 400);

    log = logged([&] { replies = control(c, peer, settuner); });
    EXPECT_EQ(replies, "OK.\r\n") << "the same SETTUNER again shares the open demux";
    EXPECT_NE(log.find("have instance, connect it"), std::string::npos) << log;
    EXPECT_NE(log.find("client already added2 " + std::to_string(s->sock) + "\n"), std::string::npos);
    // The count of requests stays at one: the receiver is not asked again for a reference that is
    // already open, and the stream partner is not put on the chain a second time.
    EXPECT_EQ(rx.requests().size(), 1u);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{s}));
}

TEST_F(ControlChannelTest, PidCommandsFailWithTheStoredTuneResult)
{
    FakeReceiver rx;  // every reference: no such service
    use_receiver(rx.port());
    // Without permission to zap the first refusal is final, so the test needs neither a second
    // request nor a device.
    demux_option = 0;
    int peer = -1;
    client_info *c = add_client(CLI_CTRL, &peer);
    std::string replies;
    std::string log = logged([&] {
        // The failed tune leaves no demux but keeps its result in tune_rc, and the two PID
        // commands return that value. That is why -100 is logged three times, once for each
        // command.
        replies = control(c, peer, "SETTUNER 1\t2\t3\t4\t0\t0\t0\t0\t0\t0\t0\t5\r\nADDPID 256\r\nDELPID 256\r\n");
    });
    EXPECT_EQ(replies, "FAILED.\r\nFAILED.\r\nFAILED.\r\n");
    EXPECT_EQ(occurrences(log, "cmd failed -100\n"), 3) << log;
    EXPECT_EQ(c->tune_rc, -100);
    EXPECT_EQ(c->demux, nullptr);
}

/* ---------------------------------------------------------------------------
 * Stream channel
 * ------------------------------------------------------------------------- */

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
    demux_info *d = fifo_demux(0, "R:");
    client_info *ctrl = add_client(CLI_CTRL);
    snprintf(ctrl->id, sizeof ctrl->id, "abc");
    // The control connection is put into the state after a successful SETTUNER by hand. The stream
    // connection that comes later has to find the demux through its partner.
    ctrl->demux = d;
    int peer = -1;
    client_info *s = add_client(CLI_STREAM, &peer);

    int rc = -9;
    std::string log = logged([&] { rc = stream(s, "SETID abc\r\n"); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_available(peer), std::string(g_STREAM_RESP, STREAM_RESP_LEN));
    EXPECT_EQ(s->pair, ctrl);
    EXPECT_EQ(ctrl->pair, s);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{s}));
    EXPECT_EQ(s->pat_cc, 1);
    EXPECT_EQ(s->demux, nullptr) << "the stream connection holds no demux of its own";
    EXPECT_NE(log.find("connect to ctl " + std::to_string(ctrl->sock)), std::string::npos) << log;
    EXPECT_NE(log.find("connect stream " + std::to_string(s->sock) + " to the demux " +
                       std::to_string(d->fd) + " \n"),
              std::string::npos)
        << log;
}

TEST_F(StreamChannelTest, WaitsForALaterSettunerOfItsControlConnection)
{
    // The stream connection comes first here, so the pairing and the attachment are the work of
    // OnSetTuner. In this order the stream connection gets the demux in its own field as well,
    // unlike when it joins later.
    demux_info *d = fifo_demux(0, "R:");  // open for R:, so the tune shares it
    int peer = -1;
    client_info *s = add_client(CLI_STREAM, &peer);
    EXPECT_EQ(stream(s, "SETID abc\r\n"), 0);
    EXPECT_EQ(read_available(peer), std::string(g_STREAM_RESP, STREAM_RESP_LEN));
    EXPECT_EQ(s->pair, nullptr);

    client_info *ctrl = add_client(CLI_CTRL);
    snprintf(ctrl->id, sizeof ctrl->id, "abc");
    EXPECT_EQ(OnSetTuner(ctrl, "R:", 1, 0), 0);

    EXPECT_EQ(ctrl->pair, s);
    EXPECT_EQ(s->pair, ctrl);
    EXPECT_EQ(s->demux, d);
    EXPECT_EQ(s->pat_cc, 1);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{s}));
}

TEST_F(StreamChannelTest, AnythingButASetidLineIsRefused)
{
    for (const char *text : {"hello\r\n", "SETID\r\n", "SETID", "SETID \t \r\n", "setid abc\r\n",
                             "GET /x HTTP/1.0\r\n\r\n", ""}) {
        SCOPED_TRACE(text);
        int peer = -1;
        client_info *s = add_client(CLI_STREAM, &peer);
        // A refused line must not damage an id set before, so the slot starts with one. Result -2
        // sets this refusal apart from the -1 of a failed send.
        snprintf(s->id, sizeof s->id, "keep");
        EXPECT_EQ(stream(s, text), -2);
        EXPECT_STREQ(s->id, "keep");
        EXPECT_EQ(read_available(peer), "");
        OnClientClose(s, 1);
    }
}

TEST_F(StreamChannelTest, TheIdIsTheFirstWordAfterSetid)
{
    const std::string long_id(50, 'z');
    // Unlike the control channel, this one takes a single word and needs neither a blank after
    // SETID nor a line end: "SETIDabc" gives abc, and "abc def" gives abc.
    struct Case {
        std::string text;
        std::string id;
    } cases[] = {
        {"SETIDabc\r\n", "abc"},
        {"SETID  abc def\r\n", "abc"},
        {"SETID\tq1\r\n", "q1"},
        {"SETID x", "x"},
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
    // The two ids agree in their first 39 characters and differ from the 40th on. Both channels
    // cut at 39, so they still pair; if one channel kept more than the other, partners with long
    // ids would miss each other.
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
    // With the peer closed the send fails with EPIPE. That it returns at all rests on SIGPIPE
    // being ignored in SetUp, otherwise the signal would end the test program.
    drop(peer);
    tables_left_unsettled();  // the failed client is the loop's to close
    int rc = 0;
    std::string log = logged([&] { rc = stream(s, "SETID abc\r\n"); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("Send to dvb stream failed " + std::to_string(EPIPE) + "\n"), std::string::npos) << log;
}

TEST_F(StreamChannelTest, OnlyControlAndStreamPairAndAPairedIdIsRefused)
{
    // Two stream connections want the same id and sit below the control connection in the table,
    // so a lookup that ignored the kind would pair s2 with s1.
    client_info *s1 = add_client(CLI_STREAM);  // slot 0
    client_info *s2 = add_client(CLI_STREAM);  // slot 1
    int ctrl_peer = -1, ctrl2_peer = -1;
    client_info *ctrl = add_client(CLI_CTRL, &ctrl_peer);  // slot 2, above the first stream connection
    EXPECT_EQ(control(ctrl, ctrl_peer, "SETID abc\r\n"), "OK.\r\n");

    EXPECT_EQ(stream(s1, "SETID abc\r\n"), 0);
    ASSERT_EQ(s1->pair, ctrl);
    EXPECT_EQ(ctrl->pair, s1);
    int rc = 0;
    std::string log = logged([&] { rc = stream(s2, "SETID abc\r\n"); });
    EXPECT_EQ(rc, -2) << "a second stream connection may not take a paired id";
    EXPECT_NE(log.find("id abc is paired already, refused\n"), std::string::npos) << log;
    EXPECT_EQ(s2->pair, nullptr);
    EXPECT_EQ(s1->pair, ctrl) << "the pair stays as it is";
    client_info *ctrl2 = add_client(CLI_CTRL, &ctrl2_peer);
    // A refused SETID leaves the id unset, so the second control connection cannot be found under
    // the taken id later, when the pair is gone.
    EXPECT_EQ(control(ctrl2, ctrl2_peer, "SETID abc\r\n"), "FAILED.\r\n");
    EXPECT_STREQ(ctrl2->id, "");

    // The pair closes as one, while s2 and ctrl2, which asked for the same id and were refused,
    // must not be drawn in.
    OnClientClose(ctrl, 1);
    EXPECT_EQ(s1->sock, -1) << "a connection's partner goes with it";
    EXPECT_GT(s2->sock, 0);
    EXPECT_GT(ctrl2->sock, 0);

    EXPECT_EQ(stream(s2, "SETID other\r\n"), 0);  // no partner under the new id
    EXPECT_EQ(s2->pair, nullptr);
    OnClientClose(s2, 1);
    EXPECT_GT(ctrl2->sock, 0) << "only a partner is closed";
}

/* ---------------------------------------------------------------------------
 * RTSP and HTTP front end
 * ------------------------------------------------------------------------- */

class ParseCMDTest : public ServerTest {};

TEST_F(ParseCMDTest, RequestsTable)
{
    // The result is the CSeq number, -1 when there is no usable one and -2 for HTTP. A known
    // protocol makes the function cut the message up even if it returns -1. The header name must
    // match in case and be followed by a blank. Negative numbers and 2147483648 are refused, a
    // word counts as 0, and RTSP wins when both protocols are named.
    struct Case {
        std::string message;
        int result;
        const char *method;  // null: the message stays unchanged and url unset
        const char *url;
    } cases[] = {
        {"OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 5\r\n\r\n", 5, "OPTIONS", "rtsp://h/x"},
        {"PLAY rtsp://h/x RTSP/1.0\r\nSession: 9\r\nCSeq:  12\r\n\r\n", 12, "PLAY", "rtsp://h/x"},
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\n\r\n", -1, "DESCRIBE", "rtsp://h/x"},
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\ncseq: 5\r\n\r\n", -1, "DESCRIBE", "rtsp://h/x"},
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq:5\r\n\r\n", -1, "DESCRIBE", "rtsp://h/x"},
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: -3\r\n\r\n", -1, "DESCRIBE", "rtsp://h/x"},
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 2147483648\r\n\r\n", -1, "DESCRIBE", "rtsp://h/x"},
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 2147483647\r\n\r\n", INT_MAX, "DESCRIBE", "rtsp://h/x"},
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: x\r\n\r\n", 0, "DESCRIBE", "rtsp://h/x"},
        {"X a\r\nb RTSP/1.0\r\nCSeq: 2\r\n", 2, "X", "a\r\nb"},
        {"GET /a RTSP/1.0 HTTP/1.1\r\nCSeq: 9\r\n", 9, "GET", "/a"},
        {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", -2, "GET", "/index.html"},
        {"POST /a HTTP/1.0\r\n\r\n", -2, "POST", "/a"},
        {"garbage", -1, nullptr, nullptr},
        {"hello world\r\n", -1, nullptr, nullptr},
        {"GET /a HTTP/2\r\n\r\n", -1, nullptr, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        Message m(k.message);
        // The pointer starts at a known place, so a message that is not recognised can be shown to
        // leave it alone.
        char sentinel[] = "unset";
        char *url = sentinel;
        EXPECT_EQ(ParseCMD(m.buf, &url), k.result);
        if (k.method) {
            EXPECT_STREQ(m.buf, k.method);
            EXPECT_STREQ(url, k.url);
        } else {
            EXPECT_EQ(std::string(m.buf), k.message);
            EXPECT_EQ(url, sentinel);
        }
    }
}

class RtspTest : public ServerTest {
protected:
    // Runs the front end on text; the handler's result, the reply in *reply.
    int rtsp(client_info *c, int peer, const std::string &text, std::string *reply)
    {
        Message m(text);
        int rc = OnClientDataRTSP(c, m.buf, m.len);
        *reply = read_available(peer);
        return rc;
    }
};

TEST_F(RtspTest, ParseUrlResultsThatNeedNoTuner)
{
    // These results come before a tuner is asked for: -1 when no query is found, 0 when the query
    // names no service, -2 and -3 for a reference that cannot be used. The '&' is overwritten with
    // the end of the string, and that stays so after a failure.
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
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        client_info *c = add_client(CLI_RTSP);
        // ParseURL changes the text it is given, so it gets a writable copy and not the literal of
        // the table.
        char url[256];
        snprintf(url, sizeof url, "%s", k.url);
        EXPECT_EQ(ParseURL(c, url), k.result);
        EXPECT_STREQ(url, k.after);
        EXPECT_EQ(c->demux, nullptr);
        OnClientClose(c, 1);
    }
}

TEST_F(RtspTest, RepliesOfTheMethodsWithoutTuning)
{
    const std::string url = "rtsp://10.0.0.1:554/?ref=1:0:1:6DCA:";
    // Method names are compared exactly, so "describe" is treated like an unknown method and
    // answered with the bare head. TEARDOWN returns -1, the sign for the caller to close the
    // connection.
    struct Case {
        std::string request;
        std::string reply;
        int result;
    } cases[] = {
        {rtsp_request("OPTIONS", url, 1), rtsp_head(200, 1) + "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n", 0},
        {rtsp_request("SETUP", url, 2),
         rtsp_head(200, 2) + "Transport: MP2T/TCP;unicast;interleaved=0-1;mode=PLAY;\r\n\r\n", 0},
        {rtsp_request("PLAY", url, 3), rtsp_head(200, 3) + "\r\n", 0},
        {rtsp_request("describe", url, 4), rtsp_head(200, 4) + "\r\n", 0},
        {rtsp_request("GET_PARAMETER", url, 5), rtsp_head(200, 5) + "\r\n", 0},
        {rtsp_request("TEARDOWN", url, 6), "", -1},
        {"OPTIONS " + url + " RTSP/1.0\r\n\r\n", "", 0},
        {"OPTIONS " + url + " RTSP/1.0\r\ncseq: 1\r\n\r\n", "", 0},
        {"OPTIONS " + url + " RTSP/1.0\r\nCSeq: -1\r\n\r\n", "", 0},
        {"garbage", "", 0},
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
        EXPECT_EQ(c->demux, nullptr);
        if (k.result == -1) {
            EXPECT_NE(log.find("TEARDOWN\n"), std::string::npos);
        }
        OnClientClose(c, 1);
    }
}

TEST_F(RtspTest, PlayWatchesTheDeviceAndRestartsTheBursts)
{
    demux_info *d = fifo_demux(0, "R:");
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    attach(c, d);
    c->pat_cc = 0;
    for (int cseq = 1; cseq <= 2; cseq++) {
        std::string reply;
        int rc = -9;
        std::string log = logged([&] { rc = rtsp(c, peer, rtsp_request("PLAY", "rtsp://h/", cseq), &reply); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(reply, rtsp_head(200, cseq) + "\r\n");
        EXPECT_TRUE(FD_ISSET(d->fd, &master));
        EXPECT_EQ(c->pat_cc, 1);
        EXPECT_NE(log.find("fd " + std::to_string(d->fd) + " add to master\n"), std::string::npos);
        // A value as in the middle of the bursts. The second PLAY must set it back to 1, so that a
        // player that starts again gets its PAT packets from the beginning.
        c->pat_cc = 9;
    }
}

TEST_F(RtspTest, FailedDescribeGetsThe500HeadWithTheSameCseqAndSession)
{
    // A refused connection makes a tune fail at once with -1, so the two cases with a usable
    // reference reach the tuner without a receiver and without a wait.
    RefusingPort closed;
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
        // The handler returns 0 although the request failed: the 500 head is the answer, and the
        // connection stays open for another try.
        std::string log = logged([&] { rc = rtsp(c, peer, rtsp_request("DESCRIBE", k.url, 77), &reply); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(reply, rtsp_head(500, 77) + "\r\n");
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        EXPECT_EQ(c->demux, nullptr);
        OnClientClose(c, 1);
    }
}

TEST_F(RtspTest, DescribeWithoutServiceQueryAnswersTheSdpOnly)
{
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    std::string reply;
    // A query without a service is not an error. The client gets the session description, and no
    // demux slot is taken.
    EXPECT_EQ(rtsp(c, peer, rtsp_request("DESCRIBE", "rtsp://h/?x=1", 3), &reply), 0);
    EXPECT_EQ(reply, describe_reply(3, "rtsp://h/?x=1"));
    EXPECT_EQ(c->demux, nullptr);
    EXPECT_EQ(demux_count, 0) << "nothing tuned";
}

TEST_F(RtspTest, DescribeReplyMustFitItsBuffer)
{
    // The longest URL whose reply, with its final NUL, fills the 2048 bytes.
    const int fixed = (int)describe_reply(1, "").size();
    // The reply grows by one byte with each character of the URL, which it repeats in
    // Content-Base. What the fixed part and the final NUL leave of RTSP_REPLY_SIZE is the longest
    // URL that fits; one character more must give the short 500 reply.
    const int longest = RTSP_REPLY_SIZE - 1 - fixed;
    ASSERT_GT(longest, 20);
    struct Case {
        int url_len;
        bool fits;
    } cases[] = {{longest, true}, {longest + 1, false}, {2047 - 40, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url_len);
        // The visible start of the URL has 12 characters, so the filler is the wanted length less
        // 12. The longest case, 2007 characters, makes a request of 2038 bytes, and the assertion
        // below makes sure that the server could receive it in one read.
        const std::string url = "rtsp://h/?x=" + std::string(k.url_len - 12, 'u');
        const std::string request = rtsp_request("DESCRIBE", url, 1);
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
    FakeReceiver rx;
    serve_one(rx, ref);
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);

    std::string reply;
    int rc = -9;
    std::string log = logged([&] { rc = rtsp(c, peer, rtsp_request("DESCRIBE", url, 3), &reply); });
    EXPECT_EQ(rc, 0);

    EXPECT_EQ(reply, describe_reply(3, url));
    size_t lines = 0;
    // Six lines come from the common head, three from the content headers, one is the blank line,
    // and nine are in the body, which makes 19. The search moves on by two, the length of a line
    // end.
    for (size_t at = reply.find("\r\n"); at != std::string::npos; at = reply.find("\r\n", at + 2))
        lines++;
    EXPECT_EQ(lines, 19u);
    // The body starts behind the first blank line, and its own first two bytes are again a line
    // end. A client that trusts Content-Length has to count them.
    const size_t body = reply.find("\r\n\r\n") + 4;
    EXPECT_EQ(reply.size() - body, 131u);
    EXPECT_EQ(reply.compare(body, 2, "\r\n"), 0);
    EXPECT_NE(log.find("OnSetTuner ref: " + ref + " sid: 28106 freq: 0\n"), std::string::npos) << log;
    EXPECT_EQ(rx.requests(), (std::vector<std::string>{"stream " + ref}));
    ASSERT_EQ(c->demux, &demux_infos[0]);
    // The service id is the fourth field of the reference, read as hexadecimal: 6DCA is 28106.
    EXPECT_EQ(c->demux->sid, 28106);
    EXPECT_EQ(chain(c->demux), (std::vector<client_info *>{c}));
    EXPECT_EQ(c->pat_cc, 1);
}

TEST_F(RtspTest, DescribeTooLongForItsReplyTunesNothing)
{
    REQUIRE_FAKEDMX();
    const std::string ref = "1:0:1:6DCA:44D:1:C00000:0:0:0:";
    FakeReceiver rx;
    serve_one(rx, ref);
    // A valid reference behind a path so long that the SDP reply cannot fit.
    const std::string url = "rtsp://127.0.0.1/" + std::string(1900, 'p') + "?ref=" + ref;
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    std::string reply;
    EXPECT_EQ(rtsp(c, peer, rtsp_request("DESCRIBE", url, 4), &reply), 0);
    EXPECT_EQ(reply, rtsp_head(500, 4) + "\r\n");
    EXPECT_TRUE(rx.requests().empty()) << "the receiver is not asked";
    EXPECT_EQ(c->demux, nullptr);
}

TEST_F(RtspTest, DescribeNumericFormTunesAndSetsThePmt)
{
    REQUIRE_FAKEDMX();
    adapter();
    FakeReceiver rx;
    rx.serve("", PIDS0);
    use_receiver(rx.port());
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);

    std::string reply;
    int rc = -9;
    // The three numbers before '&' carry the service id and the frequency, and the number behind
    // "x," is the PMT PID. It replaces the 500 that the receiver's line gave, so the demux ends up
    // with 256.
    std::string log = logged([&] { rc = rtsp(c, peer, rtsp_request("DESCRIBE", "rtsp://h/?ref=28106,11778,0&x,256", 4), &reply); });
    EXPECT_EQ(rc, 0);

    EXPECT_EQ(reply, describe_reply(4, "rtsp://h/?ref=28106,11778,0")) << "Content-Base stops before '&'";
    EXPECT_NE(log.find("OnSetTuner ref:  sid: 28106 freq: 11778\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Get pmt pid 256\n"), std::string::npos) << log;
    EXPECT_EQ(rx.requests(), (std::vector<std::string>{"stream "}));
    ASSERT_NE(c->demux, nullptr);
    EXPECT_EQ(c->demux->pmt, 256);
    EXPECT_EQ(c->demux->sid, 28106);
    EXPECT_EQ(c->demux->freq, 11778);
}

class HttpTest : public RtspTest {
protected:
    void SetUp() override
    {
        RtspTest::SetUp();
        char tmpl[] = "/tmp/dvbsu-www-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The temporary folder may itself lie behind a link. The resolved path is used so that the
        // root given to the server and the targets of the links have the same form as the paths
        // the server resolves.
        char real[PATH_MAX];
        ASSERT_NE(realpath(tmpl, real), nullptr);
        base_ = real;
    }

    void TearDown() override
    {
        // unlink removes files and links and fails for folders, which rmdir then takes. The base
        // folder goes last, when it is empty.
        for (const std::string &p : made_)
            if (unlink(p.c_str()) != 0)
                rmdir(p.c_str());
        rmdir(base_.c_str());
        RtspTest::TearDown();
    }

    // Records path (below base_) for removal, deepest last made first removed.
    std::string made(const std::string &rel)
    {
        // The path is put in front, so removal runs in the reverse order of creation and a file
        // goes before the folder that holds it. made just notes the path; the caller creates the
        // entry with the path it returns.
        made_.insert(made_.begin(), base_ + "/" + rel);
        return made_.front();
    }

    std::string base_;
    std::vector<std::string> made_;
};

TEST_F(HttpTest, FilesAreServedOnlyFromBelowTheRoot)
{
    ASSERT_EQ(mkdir(made("www").c_str(), 0755), 0);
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
    // The root is one level below the base, so secret.txt and www2 lie outside it but within reach
    // of "..". The sibling www2 catches a test that compares only the beginning of the resolved
    // path.
    snprintf(www_root, sizeof www_root, "%s/www", base_.c_str());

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
            // The handler may leave the rest of the file to client_flush, which the main loop
            // would call when the socket takes data. The test plays the loop and empties the peer
            // in between, so that there is room for the next part. A result other than 0 means
            // that the body is done or has failed.
            while (c->file_fd > 0 && client_flush(c) == 0)  // the body goes out as the socket takes it
                reply += read_available(peer);
            reply += read_available(peer);
        });
        EXPECT_NE(rc, 0) << "the connection is closed after every file answer";
        EXPECT_EQ(reply, k.reply);
        // The connection came in as RTSP. Its first HTTP request turns it into an HTTP client, and
        // the old flag must go, or the fan-out would put frame heads into its data.
        EXPECT_EQ(c->flags & (CLI_HTTP | CLI_RTSP), CLI_HTTP);
        EXPECT_NE(log.find(std::string("http req '") + k.url + "'\n"), std::string::npos) << log;
        OnClientClose(c, 1);
    }
}

TEST_F(HttpTest, StreamRequestsThatCannotBeTunedGetTheirStatus)
{
    RefusingPort closed;
    use_receiver(closed.port());
    // Percent signs in a reference are not decoded, so the first URL has no usable reference and
    // gets 404. The second one is well formed and fails at the receiver, which gives 503.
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
    FakeReceiver rx;
    serve_one(rx, ref);
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);

    std::string reply;
    EXPECT_EQ(rtsp(c, peer, "GET /?ref=" + ref + " HTTP/1.1\r\nHost: x\r\n\r\n", &reply), 0);

    EXPECT_EQ(reply, std::string(g_STREAM_RESP, STREAM_RESP_LEN));
    EXPECT_EQ(c->flags & (CLI_HTTP | CLI_RTSP), CLI_HTTP);
    demux_info *d = c->demux;
    ASSERT_EQ(d, &demux_infos[0]);
    // A GET has no PLAY to follow, so the request itself must put the device into the watched set.
    // The em2 connection is watched too, since the receiver may speak or close on it.
    EXPECT_TRUE(FD_ISSET(d->fd, &master));
    EXPECT_TRUE(FD_ISSET(d->em2_sock, &master));
    EXPECT_EQ(chain(d), (std::vector<client_info *>{c}));

    const std::string block = pattern(2 * 188, 1);
    // The tune opened demux0 of the adapter folder, so a writer on that FIFO feeds the very
    // descriptor that OnDemuxRead reads.
    ASSERT_TRUE(write_all(fifo_writer(0), block));
    EXPECT_EQ(OnDemuxRead(d), 2 * 188);
    // The service id in the burst comes from the reference and the PMT PID from the receiver's
    // line; the counters start at 1 because the tune made the bursts due.
    EXPECT_EQ(read_available(peer), pat_burst(1, 0x6DCA, 0x1f4) + block);
}

/* ---------------------------------------------------------------------------
 * Service tuning
 * ------------------------------------------------------------------------- */

class TuningTest : public ServerTest {
protected:
    // The adapter, and a receiver that knows two services on demux0 and demux1.
    void serve_two(FakeReceiver &rx)
    {
        // The references lead to different devices, so the second service can be tuned while the
        // first is still open.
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
    FakeReceiver rx;
    serve_one(rx, ref);
    client_info *a = add_client(CLI_HTTP);
    client_info *b = add_client(CLI_HTTP);

    EXPECT_EQ(OnSetTuner(a, ref.c_str(), 16, 0), 0);
    int rc = -9;
    // The second client passes another service id and frequency on purpose: sharing is decided by
    // the reference alone.
    std::string log = logged([&] { rc = OnSetTuner(b, ref.c_str(), 99, 7); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("Ref: " + ref + " (99,7) have instance, connect it\n"), std::string::npos) << log;
    EXPECT_EQ(rx.requests().size(), 1u) << "no second request to the receiver";
    EXPECT_EQ(b->demux, a->demux);
    EXPECT_EQ(b->pat_cc, 1);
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
    FakeReceiver rx;
    rx.serve(good, PIDS0);
    // The first line is valid and makes the server open the device, and the second makes the tune
    // fail. Without a clean-up on that path the device would stay taken with nobody using it.
    rx.serve(bad, "+0:1f4:pmt,1f5:v\nno such line\n");  // opens demux0, then fails
    use_receiver(rx.port());

    // A tune that fails after its first line opened the device.
    client_info *http = add_client(CLI_HTTP);
    EXPECT_EQ(OnSetTuner(http, bad.c_str(), 17, 0), -1);
    EXPECT_EQ(http->demux, nullptr);
    EXPECT_EQ(demux_infos[0].fd, -1) << "the device is closed";
    EXPECT_EQ(demux_infos[0].em2_sock, -1) << "the receiver connection is closed";
    EXPECT_EQ(demux_get_free(), &demux_infos[0]);

    // A control connection that tuned and leaves before any stream partner came.
    int peer = -1;
    // A control connection is not on the chain, so here the chain is empty although the demux is
    // in use. Its close has to free the demux, as no other client will come to do it.
    client_info *ctrl = add_client(CLI_CTRL, &peer);
    snprintf(ctrl->id, sizeof ctrl->id, "lonely");
    ASSERT_EQ(OnSetTuner(ctrl, good.c_str(), 16, 0), 0);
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
    FakeReceiver rx;
    serve_two(rx);
    client_info *a = add_client(CLI_RTSP);
    ASSERT_EQ(OnSetTuner(a, "1:0:1:10:", 16, 0), 0);
    demux_info *d = a->demux;
    // The number is kept to find the close in the log: the slot has a new em2 socket after the
    // tune, which may even have been given the same number.
    const int old_em2 = d->em2_sock;

    int rc = -9;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:20:", 32, 0); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("client have connected, and which the demux have one client only\n"), std::string::npos);
    EXPECT_NE(log.find("Close em2 socket " + std::to_string(old_em2) + "\n"), std::string::npos) << log;
    EXPECT_TRUE(rx.kept_closed(0)) << "the old service's em2 connection is closed";
    EXPECT_EQ(a->demux, d);
    EXPECT_STREQ(d->ref, "1:0:1:20:");
    EXPECT_EQ(d->sid, 32);
    EXPECT_GT(d->em2_sock, 0);
    EXPECT_TRUE(FD_ISSET(d->em2_sock, &master));
    // The slot is used again in place, so a client that changes services does not take a new demux
    // each time.
    EXPECT_EQ(demux_count, 1);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{a}));
    EXPECT_EQ(rx.requests().size(), 2u);
}

TEST_F(TuningTest, SharedDemuxIsLeftAloneAndAFreeSlotTuned)
{
    REQUIRE_FAKEDMX();
    FakeReceiver rx;
    serve_two(rx);
    client_info *a = add_client(CLI_RTSP);
    client_info *b = add_client(CLI_RTSP);
    // With two clients on the demux it may not be retuned under b. The client that wants another
    // service moves to slot 1 and leaves the old chain, while b keeps its service and its receiver
    // connection.
    ASSERT_EQ(OnSetTuner(a, "1:0:1:10:", 16, 0), 0);
    ASSERT_EQ(OnSetTuner(b, "1:0:1:10:", 16, 0), 0);
    demux_info *shared = a->demux;
    const int shared_em2 = shared->em2_sock;

    int rc = -9;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:20:", 32, 0); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.find("Close em2 socket"), std::string::npos) << log;
    EXPECT_EQ(a->demux, &demux_infos[1]);
    EXPECT_STREQ(shared->ref, "1:0:1:10:");
    EXPECT_EQ(shared->em2_sock, shared_em2);
    // A timeout of 0 looks once and does not wait, since no close is expected here.
    EXPECT_FALSE(rx.kept_closed(0, 0));
    EXPECT_EQ(chain(shared), (std::vector<client_info *>{b}));
    EXPECT_EQ(chain(&demux_infos[1]), (std::vector<client_info *>{a}));
}

TEST_F(TuningTest, AllSixteenSlotsBusyRefusesAClientWithoutDemux)
{
    adapter();
    FakeReceiver rx;
    use_receiver(rx.port());
    for (int i = 0; i < DEMUX_MAX; i++)
        fifo_demux(i, ("busy" + std::to_string(i)).c_str());
    client_info *a = add_client(CLI_RTSP);
    a->pat_cc = 5;

    int rc = 0;
    std::string log = logged([&] { rc = OnSetTuner(a, "1:0:1:30:", 48, 0); });

    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("reach the max demux, deline\n"), std::string::npos) << log;
    EXPECT_EQ(a->demux, nullptr);
    EXPECT_EQ(a->pat_cc, 5) << "the client is left untouched";
    EXPECT_TRUE(rx.requests().empty());

    // The client's own single-client demux is still taken over when all are busy.
    client_info *b = add_client(CLI_RTSP);
    attach(b, &demux_infos[5]);
    // This answer names no device, yet the tune succeeds, so the test runs without the ioctl
    // double. The client is alone on demux 5, which is why it may be taken over although no slot
    // is free.
    rx.serve("1:0:1:30:", "=NO STREAM\n");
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
        // There is one zap and one more try at the most, so a service that stays missing costs
        // three requests and ends with the -100 of the second try.
        std::vector<std::string> requests;
        const char *log;
    } cases[] = {
        {"zap allowed, service after zap", (int)TUNE_ZAP, true, 0,
         {"stream " + ref, "zap " + ref, "stream " + ref}, "demux_tune 1:0:1:40: freq: 0 failed, will zap\n"},
        {"zap allowed, never there", (int)TUNE_ZAP, false, -100,
         {"stream " + ref, "zap " + ref, "stream " + ref}, "tune faild after zap -100\n"},
        {"zap not allowed", 0, false, -100, {"stream " + ref}, "demux_tune 1:0:1:40: freq: 0 failed\n"},
    };
    // The server keeps a pause between zaps. Without setting it to 0 the second case could be
    // refused its zap because the first has just made one.
    zap_gap_ms = 0;  // every case may zap
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A new receiver for each case, since zapped_ remembers the reference, and the next case
        // would otherwise find the service there from the start.
        FakeReceiver rx;
        if (k.served_after_zap)
            rx.serve_after_zap(ref, "=NO STREAM\n");
        use_receiver(rx.port());
        demux_option = k.option;
        client_info *c = add_client(CLI_RTSP);

        int rc = 1;
        std::string log = logged([&] { rc = OnSetTuner(c, ref.c_str(), 64, 0); });

        EXPECT_EQ(rc, k.result);
        EXPECT_EQ(rx.requests(), k.requests);
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        EXPECT_EQ(c->demux != nullptr, k.result == 0);
        OnClientClose(c, 1);
    }
    zap_gap_ms = ZAP_GAP_MS_DEFAULT;
}

TEST_F(TuningTest, ReferencesLongerThan63CharactersAreRefused)
{
    FakeReceiver rx;
    use_receiver(rx.port());
    demux_option = 0;
    // The limit is tested from both sides: 64 characters are refused with -1 before the receiver
    // is contacted, while 63 are sent on and get the receiver's own answer, -100.
    const std::string longest(63, 'F');
    const std::string too_long(64, 'F');
    client_info *c = add_client(CLI_RTSP);

    int rc = 0;
    std::string log = logged([&] { rc = OnSetTuner(c, too_long.c_str(), 1, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("service reference longer than 63 characters, tune refused\n"), std::string::npos) << log;
    EXPECT_TRUE(rx.requests().empty());

    EXPECT_EQ(OnSetTuner(c, longest.c_str(), 1, 0), -100) << "63 characters go to the receiver";
    EXPECT_EQ(rx.requests(), (std::vector<std::string>{"stream " + longest}));
}

/* ---------------------------------------------------------------------------
 * Demux fan-out
 * ------------------------------------------------------------------------- */

class FanOutTest : public ServerTest {
protected:
    // Demux slot 0 on its FIFO with service 28106 and PMT PID 256, and a writer.
    demux_info *feed(int pmt = 256)
    {
        // With pmt 0 the bursts are held back, which tests use when they want to see the bare
        // blocks.
        demux_info *d = fifo_demux(0, "R:", 28106, pmt);
        writer_ = fifo_writer(0);
        return d;
    }

    // Puts one block into the device.
    void put(const std::string &block) { ASSERT_TRUE(write_all(writer_, block)); }

    int writer_ = -1;
};

TEST_F(FanOutTest, FirstBlockCarriesABurstOfSevenPatPackets)
{
    demux_info *d = feed();
    int rtsp_peer = -1, http_peer = -1, stream_peer = -1;
    client_info *rtsp = add_client(CLI_RTSP, &rtsp_peer);
    client_info *http = add_client(CLI_HTTP, &http_peer);
    client_info *strm = add_client(CLI_STREAM, &stream_peer);
    for (client_info *c : {rtsp, http, strm})
        attach(c, d);
    const std::string block = pattern(DEMUX_READ_MAX, 2);
    put(block);

    EXPECT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);

    const std::string burst = pat_burst(1, 28106, 256);
    EXPECT_EQ(counters(burst), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    const std::string framed = read_available(rtsp_peer);
    // For RTSP the burst and the block are two frames: 4 + 1316 + 4 + 15040 bytes. 15040 is 80
    // packets of 188 bytes and 0x3AC0 in the length field. The expected heads are given with their
    // length because they contain a zero byte.
    ASSERT_EQ(framed.size(), 4u + 1316 + 4 + 15040);
    EXPECT_EQ(framed.substr(0, 4), std::string("\x24\x00\x05\x24", 4));
    EXPECT_EQ(framed.substr(4, 1316), burst);
    EXPECT_EQ(framed.substr(1320, 4), std::string("\x24\x00\x3A\xC0", 4));
    EXPECT_EQ(framed.substr(1324), block);
    EXPECT_EQ(read_available(http_peer), burst + block) << "no frame headers for HTTP";
    EXPECT_EQ(read_available(stream_peer), burst + block) << "no frame headers for a stream connection";
    for (client_info *c : {rtsp, http, strm})
        EXPECT_EQ(c->pat_cc, 8);
}

TEST_F(FanOutTest, FourBurstsThenPlainBlocks)
{
    demux_info *d = feed();
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    attach(c, d);
    std::vector<int> all_cc;
    // Each burst moves the counter on by 7: 1, 8, 15, 22. After the fourth, 28 packets are out and
    // the value is set to 0, which turns the bursts off for good unless PLAY or a new tune sets it
    // again.
    const int pat_cc_after[] = {8, 15, 22, 0, 0, 0};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        const std::string block = pattern(188, i);
        put(block);
        EXPECT_EQ(OnDemuxRead(d), 188);
        std::string got = read_available(peer);
        EXPECT_EQ(c->pat_cc, pat_cc_after[i]);
        if (i < 4) {
            ASSERT_EQ(got.size(), 1320u + 192u);
            EXPECT_EQ(got.substr(4, 1316), pat_burst(1 + 7 * i, 28106, 256));
            for (int cc : counters(got.substr(4, 1316)))
                all_cc.push_back(cc);
            got = got.substr(1320);
        }
        EXPECT_EQ(got, frame_head(188) + block);
    }
    std::vector<int> want;
    // Packets 1 to 28 carry four-bit counters, so after 15 comes 0 and the last one has 28 modulo
    // 16, which is 12. The bursts must go on without a gap, or the player would see lost packets.
    for (int n = 1; n <= 28; n++)
        want.push_back(n % 16);
    EXPECT_EQ(all_cc, want) << "1..15, 0..12";
}

// A client socket starts without Nagle's delay, so that the header and the
// bursts go out at once; the steady stream has it back, so that the kernel
// joins blocks into fewer segments.
TEST_F(FanOutTest, NagleIsBackOnAfterTheLastBurst)
{
    demux_info *d = feed();
    int port = -1;
    const int listener = own(loopback_socket(SOCK_STREAM, &port));
    ASSERT_EQ(listen(listener, 1), 0);
    // Socket pairs have no TCP options, so the test makes a real loopback connection and puts the
    // accepted end into the slot in place of the pair's end, which it closes first.
    const int peer = own(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback_addr(port);
    ASSERT_EQ(connect(peer, (sockaddr *)&a, sizeof a), 0);
    const int tcp = accept(listener, nullptr, nullptr);
    ASSERT_GT(tcp, 0);
    client_info *c = add_client(CLI_HTTP);
    close(c->sock);
    c->sock = tcp;
    const int one = 1;
    ASSERT_EQ(setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);  // as accepted
    attach(c, d);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        put(pattern(188, i));
        ASSERT_EQ(OnDemuxRead(d), 188);
        int nodelay = -1;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(getsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        // Blocks 0 to 2 still find the option set after their burst. The fourth block, i = 3,
        // clears it, and the fifth checks that it stays cleared.
        EXPECT_EQ(nodelay != 0, i < 3) << "off until the fourth burst is sent";
    }
}

TEST_F(FanOutTest, BurstsWaitForThePmtPid)
{
    demux_info *d = feed(0);
    int peer = -1;
    client_info *c = add_client(CLI_HTTP, &peer);
    attach(c, d);
    const std::string first = pattern(376, 1), second = pattern(376, 2);

    put(first);
    EXPECT_EQ(OnDemuxRead(d), 376);
    EXPECT_EQ(read_available(peer), first);
    // The counter is left at 1 while the PMT PID is unknown, so no burst is lost: the first one
    // goes out as soon as the PID is there and starts with counter 1.
    EXPECT_EQ(c->pat_cc, 1);

    d->pmt = 0x1f4;
    put(second);
    EXPECT_EQ(OnDemuxRead(d), 376);
    EXPECT_EQ(read_available(peer), pat_burst(1, 28106, 0x1f4) + second);
    EXPECT_EQ(c->pat_cc, 8);
}

TEST_F(FanOutTest, TwentyOneFailedReadsInARowAreTolerated)
{
    demux_info *d = feed();
    int peer = -1;
    attach(add_client(CLI_HTTP, &peer), d);
    // The failing reads also write to standard error, which is captured to keep the test's output
    // readable.
    OutputCapture quiet_errors(2);
    quiet_errors.start();
    std::vector<int> results;
    int errors_after_good_read = -1;
    bool written = false;
    std::string log = logged([&] {
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < 21; i++)
                results.push_back(OnDemuxRead(d));  // nothing in the FIFO: EAGAIN
            if (round == 0) {
                written = write_all(writer_, pattern(188, 0));
                // The good read in the middle sets read_errors back to 0. Without that the second
                // round would reach the limit at its first failure.
                results.push_back(OnDemuxRead(d));  // a good read resets the count
                errors_after_good_read = d->read_errors;
            }
        }
        results.push_back(OnDemuxRead(d));
    });
    quiet_errors.stop();
    ASSERT_TRUE(written);
    EXPECT_EQ(errors_after_good_read, 0);

    // The calls are 21 failures, one good read, 21 failures and one more: 44 results. Index 21 is
    // the good read with its 188 bytes, the other tolerated ones return 1, and index 43 is the
    // 22nd failure in a row.
    ASSERT_EQ(results.size(), 44u);
    for (int i = 0; i < 43; i++)
        EXPECT_EQ(results[i], i == 21 ? 188 : 1) << "call " << i;
    EXPECT_LE(results[43], 0) << "the 22nd failure in a row gives the demux up";
    EXPECT_NE(log.find("read failed " + std::to_string(EAGAIN) + "\n"), std::string::npos);
}

TEST_F(FanOutTest, BlocksGoOutWithTheLengthRead)
{
    demux_info *d = feed(0);
    int peer = -1;
    client_info *c = add_client(CLI_RTSP, &peer);
    attach(c, d);
    // Lengths that are not a multiple of 188 go through as they are: the frame length follows the
    // read, and nothing is held back to complete a packet.
    for (int len : {1, 187, 1000, 15040}) {
        SCOPED_TRACE(len);
        const std::string block = pattern(len, len);
        put(block);
        EXPECT_EQ(OnDemuxRead(d), len);
        EXPECT_EQ(read_available(peer), frame_head(len) + block);
    }
    // 20000 bytes are more than one read takes, so the first gives 15040 and the second the
    // remaining 4960, each in a frame of its own.
    const std::string big = pattern(20000, 5);
    put(big);
    EXPECT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);
    EXPECT_EQ(OnDemuxRead(d), 20000 - DEMUX_READ_MAX);
    EXPECT_EQ(read_available(peer), frame_head(DEMUX_READ_MAX) + big.substr(0, DEMUX_READ_MAX) +
                                         frame_head(20000 - DEMUX_READ_MAX) + big.substr(DEMUX_READ_MAX));
}

TEST_F(FanOutTest, NoLiveClientGivesTheDemuxUp)
{
    demux_info *d = feed();
    put(pattern(188, 0));
    int rc = 0;
    std::string log = logged([&] { rc = OnDemuxRead(d); });
    EXPECT_EQ(rc, -3) << "an empty chain";
    EXPECT_NE(log.find("no client at all\n"), std::string::npos);

    client_info *gone = add_client(CLI_HTTP);
    attach(gone, d);
    close(gone->sock);
    // The socket is closed by hand, past OnClientClose, which would have taken the client off the
    // chain. The fan-out must count live clients and not just chain entries.
    gone->sock = -1;  // closed, still on the chain
    tables_left_unsettled();
    put(pattern(188, 1));
    log = logged([&] { rc = OnDemuxRead(d); });
    EXPECT_EQ(rc, -3) << "a chain of closed clients";
    EXPECT_NE(log.find("no client at all\n"), std::string::npos);
}

TEST_F(FanOutTest, BrokenClientIsClosedAloneAndTheOthersKeepEveryBlock)
{
    demux_info *d = feed();
    int broken_peer = -1, ctrl_peer = -1, good_peer = -1;
    client_info *broken = add_client(CLI_STREAM, &broken_peer);
    client_info *ctrl = add_client(CLI_CTRL, &ctrl_peer);
    client_info *good = add_client(CLI_RTSP, &good_peer);
    // The broken client is the head of the chain and has a partner that is not on it. Closing it
    // during the fan-out changes the chain that is being walked, and good, which stands behind it,
    // must still get this block.
    broken->pair = ctrl;
    ctrl->pair = broken;
    ctrl->demux = d;
    attach(broken, d);
    attach(good, d);
    drop(broken_peer);

    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const std::string block = pattern(188, i);
        put(block);
        EXPECT_EQ(OnDemuxRead(d), 188);
        // The burst counters for the remaining client go on in steps of 7, so the trouble with its
        // neighbour has not cost it a packet.
        const std::string burst = frame_head(1316) + pat_burst(1 + 7 * i, 28106, 256);
        EXPECT_EQ(read_available(good_peer), burst + frame_head(188) + block);
    }
    EXPECT_EQ(broken->sock, -1);
    EXPECT_EQ(ctrl->sock, -1) << "the broken client's partner goes with it";
    EXPECT_TRUE(peer_closed(ctrl_peer));
    EXPECT_GT(d->fd, 0) << "the demux stays while a live client is left";
    EXPECT_EQ(chain(d), (std::vector<client_info *>{good}));

    // Now the last receiver breaks as well. The send fails, the client is closed, and the same
    // call reports -3, so the caller can give the demux up without waiting for another block.
    drop(good_peer);
    put(pattern(188, 9));
    EXPECT_EQ(OnDemuxRead(d), -3) << "no live client left";
    EXPECT_EQ(good->sock, -1);
}

TEST_F(FanOutTest, StalledClientKeepsItsPlaceUntilItsSendLimitRunsOut)
{
    demux_info *d = feed();
    int stalled_peer = -1, good_peer = -1;
    client_info *stalled = add_client(CLI_RTSP, &stalled_peer);
    client_info *good = add_client(CLI_HTTP, &good_peer);
    attach(stalled, d);
    attach(good, d);
    // A buffer too small for one block: the send comes back short, the
    // client keeps its place and the read goes on for the others.
    const int small = 4096;
    // The first block with its burst and frame heads is 16364 bytes, far more than this buffer
    // takes, and the peer reads nothing. The rest has to wait in the server.
    ASSERT_EQ(setsockopt(stalled->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string block = pattern(DEMUX_READ_MAX, 4);
    put(block);
    client_send_limit_ms = 1000;

    EXPECT_EQ(OnDemuxRead(d), DEMUX_READ_MAX);

    EXPECT_EQ(read_available(good_peer), pat_burst(1, 28106, 256) + block);
    EXPECT_GT(stalled->sock, 0);
    EXPECT_TRUE(stalled->waiting);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{stalled, good}));
    // The time is passed in, so the limit is tested without sleeping: 999 ms after the last
    // progress the client is still there, at 1000 ms it is closed.
    OnTimers(stalled->progress_ms + 999);
    EXPECT_GT(stalled->sock, 0) << "the limit has not run out yet";
    std::string log = logged([&] { OnTimers(stalled->progress_ms + 1000); });
    EXPECT_EQ(stalled->sock, -1);
    EXPECT_NE(log.find("accepted no data for 1000 ms, closed\n"), std::string::npos) << log;
    EXPECT_EQ(chain(d), (std::vector<client_info *>{good}));
    client_send_limit_ms = 3000;
}

/* ---------------------------------------------------------------------------
 * Spare stream helpers
 * ------------------------------------------------------------------------- */

class UdpSendTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        int port = -1;
        rx_ = own(loopback_socket(SOCK_DGRAM, &port));
        ASSERT_GE(rx_, 0);
        to_ = loopback_addr(port);
        // A zeroed record is an empty one: space is the room left in a pending datagram, and 0
        // means that none has been started.
        memset(&info_, 0, sizeof info_);
        info_.sock = own(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }

    // The datagrams that arrived, ended by a marker sent behind them (bounded waits).
    std::vector<std::string> arrived()
    {
        // The marker is sent from the same socket after the data, so when it arrives the datagrams
        // before it are in. The test thus need not guess how long to wait for a datagram that
        // should not come. The record's socket must be valid at this point.
        static const char marker[] = "end-of-test-datagrams";
        sendto(info_.sock, marker, sizeof marker - 1, 0, (const sockaddr *)&to_, sizeof to_);
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            pollfd p = {rx_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                ADD_FAILURE() << "the marker datagram did not arrive";
                return out;
            }
            ssize_t n = recv(rx_, buf, sizeof buf, 0);
            if (n < 0)
                continue;
            std::string d(buf, n);
            if (d == marker)
                return out;
            out.push_back(d);
        }
    }

    // ts_udp_send of data on the test's record.
    int pack(const std::string &data)
    {
        return ts_udp_send(&info_, &to_, (const uint8_t *)data.data(), (int)data.size());
    }

    int rx_ = -1;
    sockaddr_in to_;
    ts_udp_info info_;
};

// Data is gathered into datagrams of 1316 bytes, seven packets. 188 bytes leave room for 1128;
// 3000 bytes fill two datagrams and leave 368, so 948 are free; 188 and then 2454 make 2642, two
// datagrams and 10 bytes, so 1306 are free. The result is that of the last send, or 0 when nothing
// was sent.
TEST_F(UdpSendTest, DatagramsOfSevenPacketsWithCarryOver)
{
    struct Case {
        const char *name;
        std::vector<int> lens;
        std::vector<int> results;
        int datagrams;
        int space;
    } cases[] = {
        {"one packet", {188}, {0}, 0, 1128},
        {"seven packets", {188, 188, 188, 188, 188, 188, 188}, {0, 0, 0, 0, 0, 0, 1316}, 1, 0},
        {"3000 bytes", {3000}, {1316}, 2, 948},
        {"nothing", {0}, {0}, 0, 0},
        {"nothing onto a pending datagram", {188, 0}, {0, 0}, 0, 1128},
        {"completing and more", {188, 1128 + 1316 + 10}, {0, 1316}, 2, 1306},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        memset(info_.buf, 0, sizeof info_.buf);
        info_.space = 0;
        std::string all;
        for (size_t i = 0; i < k.lens.size(); i++) {
            const std::string data = pattern(k.lens[i], (int)i + 1);
            all += data;
            EXPECT_EQ(pack(data), k.results[i]) << "call " << i;
        }
        EXPECT_EQ(info_.space, k.space);
        const std::vector<std::string> got = arrived();
        ASSERT_EQ((int)got.size(), k.datagrams);
        for (int i = 0; i < k.datagrams; i++)
            EXPECT_EQ(got[i], all.substr(i * 1316, 1316)) << "datagram " << i;
        // The bytes not yet sent lie at the start of the record's buffer. With space 0 nothing is
        // pending and the number computed here has no meaning, hence the test that follows.
        const size_t pending = 1316 - k.space;
        if (k.space > 0) {
            EXPECT_EQ(std::string((const char *)info_.buf, pending), all.substr(k.datagrams * 1316));
        }
    }
}

TEST_F(UdpSendTest, FailedSendEmptiesTheRecord)
{
    EXPECT_EQ(pack(pattern(188, 1)), 0);
    const int sock = info_.sock;
    info_.sock = -1;
    // 188 and 1200 bytes are more than 1316, so the call must send, and with descriptor -1 the
    // send fails. The pending bytes are given up with it, so the next call starts a new datagram.
    EXPECT_LT(pack(pattern(1200, 2)), 0);
    EXPECT_EQ(info_.space, 0);
    // The socket is put back because arrived sends its marker through it, and because the fixture
    // still owns it.
    info_.sock = sock;
    EXPECT_TRUE(arrived().empty());
}

class ReadFullTest : public ServerTest {};

TEST_F(ReadFullTest, ExactCountOrTheFailingRead)
{
    int fds[2];
    ASSERT_TRUE(make_socket_pair(fds));
    char buf[188];
    const std::string part1 = pattern(100, 1), part2 = pattern(88, 2);
    // The 188 bytes come in two writes, so a single read could return with fewer; the function
    // must go on until the count is full.
    ASSERT_TRUE(write_all(fds[1], part1));
    ASSERT_TRUE(write_all(fds[1], part2));
    EXPECT_EQ(read_full(fds[0], buf, 188), 188);
    EXPECT_EQ(std::string(buf, 188), part1 + part2);

    ASSERT_TRUE(write_all(fds[1], part1));
    // The end of the stream after 100 bytes gives the result of the last read, 0, and not the
    // number of bytes so far. The bytes are in the buffer, but the caller cannot learn from the
    // result how many there are.
    shutdown(fds[1], SHUT_WR);
    EXPECT_EQ(read_full(fds[0], buf, 188), 0) << "100 bytes, then the end";
    EXPECT_EQ(std::string(buf, 100), part1);
    close(fds[0]);
    close(fds[1]);

    // A count of 0 returns before the descriptor is used, so even -1 is no error. With a count of
    // 10 the same descriptor makes the read fail.
    EXPECT_EQ(read_full(-1, buf, 0), 0) << "nothing asked, nothing read";
    EXPECT_EQ(read_full(-1, buf, 10), -1);
}

}  // namespace
