// bench_hol_viewers: the viewers and the misbehaving peers of the head-of-line
// benchmark, in one process and one poll() loop.
//
// Connections are made in the order of the -c options, each from a source
// address of its own (127.0.0.10, .11, ...), so that a per-address limit of
// the server does not come into play. Kinds:
//
//   watch        HTTP viewer (GET /?ref=REF): reads everything at once
//   watch:REF    the same for another service than -r
//   pause:SEC    a viewer that, from the start of the misbehaviour on, stops
//                reading for SEC seconds, reads for -G seconds, and again
//   half         a viewer that, from the start of the misbehaviour on, reads
//                at half the stream rate (-R)
//   stop         a viewer that stops reading for good at the start of the
//                misbehaviour and keeps its connection open
//   ctrl:LINE    a control connection: "SETID holN" (its "OK." is read) at
//                set-up; from the start of the misbehaviour on it sends LINE
//                CR LF again and again, as fast as its socket takes them, and
//                never reads a reply
//   file:SEC     from the start of the misbehaviour on, downloads the file -u
//                (-L bytes, a known pattern, see below) at most at -F bytes/s,
//                reading for -G seconds and then pausing SEC seconds, again
//
// Every stream viewer strips the stream header (up to its empty line) and
// checks each 188-byte packet: the sync byte, the continuity counter of every
// PID but 0 (the server's PAT) and 0x1FFF (null packets), and, on the PIDs of
// bench_hol_device, the sequence number and stream time in the last 16 bytes:
// skips (a sequence number that does not follow), packets lost in them, the
// largest stream-time jump and the largest latency (arrival minus stream
// time). The gap is the longest time between two reads that brought data
// (and from the last one to the end of the window). The misbehaving peers
// (all kinds but watch) get SO_RCVBUF -B before they connect. The latencies
// of every packet the healthy viewers get in the window are also kept in one
// histogram (10 us bins up to 1 s), whose median and 99th percentile the
// report gives.
//
// The file pattern: byte k of the file is byte (k mod 4) of the 32-bit
// big-endian number k / 4.
//
//   bench_hol_viewers -p PORT -r REF -R KBIT/S -D SECONDS -W SECONDS
//                     [-G SECONDS] [-B RCVBUF] [-u URLPATH -L BYTES -F BYTES/S]
//                     -c KIND ... (in connection order)
//
// Standard output: "connected" once every connection is set up, "streaming"
// once every stream viewer has 200 packets of the device; then it waits for
// "go" on standard input: the window of -D seconds begins, the misbehaviour
// starts -W seconds into it. At its end "end", then the peers are drained
// (read until the server closes them, at most 0.5 s without data and 3 s in
// all; a stream peer's drain ends at the first packet of the live stream,
// stream time after the window, so what it read until then was queued for
// it; the healthy viewers are read and the bytes thrown away) and one JSON
// line reports every connection. The connections are closed and the program
// exits on "quit" or at the end of standard input. "failed WHY" on errors.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_util.h"

namespace {

constexpr int kTrailer = kPacket - 16;
constexpr int kRecvBuf = 256 * 1024;

// Whether pid is one that bench_hol_device sends.
bool device_pid(int pid)
{
    return pid >= 0x1F4 && pid <= 0x1F6;
}

enum class Kind { watch, pause, half, stop, ctrl, file };

struct Conn {
    Kind kind = Kind::watch;
    std::string arg;
    double pause_s = 0;
    int fd = -1;
    int index = 0;
    bool header_done = false, closed = false, connected = false;
    std::string head;
    double closed_at = -1;  // seconds into the window, or -1
    std::string close_how;
    // stream
    uint8_t pkt[kPacket];
    int pkt_have = 0;
    int8_t cc[8192];
    bool seq_started = false, in_sync = true;
    bool caught_up = false;  // drained up to the live stream
    uint64_t last_seq = 0, last_stamp = 0;
    uint64_t last_data = 0;  // arrival of the last read with data
    uint64_t device_packets = 0;
    // figures of the window (reset at go)
    uint64_t bytes = 0, packets = 0, cc_errors = 0, sync_losses = 0, skips = 0, lost = 0, backwards = 0;
    uint64_t pat = 0, null_packets = 0, other_pid = 0, torn_tail = 0;
    uint64_t max_gap = 0, max_jump = 0, max_latency = 0;
    uint64_t drained = 0;
    // rate limit (half, file)
    double tokens = 0;
    uint64_t tokens_at = 0;
    // ctrl
    std::string flood;
    size_t flood_at = 0;
    uint64_t ctrl_sent = 0, ctrl_replies = 0, ctrl_first_block = 0, ctrl_blocked_ns = 0, ctrl_block_since = 0;
    // file
    uint64_t file_bytes = 0, file_bytes_window = 0, file_bad = 0, file_first_bad = UINT64_MAX;
    bool file_status_ok = false;
    double file_done_at = -1;

    Conn() { memset(cc, -1, sizeof cc); }
};

std::vector<Conn> conns;
int port = 0;
const char *ref = nullptr;
uint64_t rate_bps = 0;
double duration_s = 5, warmup_s = 1, read_between_s = 1;
int slow_rcvbuf = 16384;
const char *file_url = "/hol.bin";
uint64_t file_len = 0;
double file_rate = 8e6;

uint64_t t_go = 0, t_mis = 0, t_end = 0;
constexpr int kLatBins = 100000;  // 10 us each; the last one holds everything later
std::vector<uint64_t> lat_hist(kLatBins);
uint64_t lat_count = 0;
bool measuring = false, draining = false;

// Seconds from "go" to t; -1 before "go".
double since_go(uint64_t t)
{
    return t_go ? ((double)t - (double)t_go) / 1e9 : -1.0;
}

// Prints "failed " and the message, and exits with 1.
[[noreturn]] void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("failed ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    exit(1);
}

// A non-blocking socket from the source address of connection index,
// connected to the server (SO_RCVBUF -B first when slow); fails otherwise.
int open_from(int index, bool slow)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket: %s (%d)", strerror(errno), index);
    if (slow)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &slow_rcvbuf, sizeof slow_rcvbuf);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | (uint32_t)(10 + index));
    if (bind(fd, (sockaddr *)&a, sizeof a) < 0)
        fail("bind: %s (connection %d)", strerror(errno), index);
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) < 0)
        fail("connect: %s (connection %d)", strerror(errno), index);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Sends s whole on c's socket; fails when it does not go out.
void send_all(Conn &c, const std::string &s)
{
    if (send(c.fd, s.data(), s.size(), MSG_NOSIGNAL) != (ssize_t)s.size())
        fail("request send: %s (connection %d)", strerror(errno), c.index);
}

// Checks one packet that arrived at arrival and counts it into c's figures:
// PID, continuity, and for the device's PIDs sequence, jumps and latency.
void on_packet(Conn &c, const uint8_t *p, uint64_t arrival)
{
    c.packets++;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (pid == 0) {
        c.pat++;
        return;
    }
    if (pid == 0x1FFF) {
        c.null_packets++;
        return;
    }
    if (p[3] & 0x10) {
        const int cc = p[3] & 0x0F;
        if (c.cc[pid] >= 0 && cc != ((c.cc[pid] + 1) & 0x0F))
            c.cc_errors++;
        c.cc[pid] = (int8_t)cc;
    }
    if (!device_pid(pid)) {
        c.other_pid++;
        return;
    }
    c.device_packets++;
    const uint64_t seq = get64(p + kTrailer), stamp = get64(p + kTrailer + 8);
    if (c.seq_started) {
        if (seq <= c.last_seq) {
            c.backwards++;
        } else if (seq != c.last_seq + 1) {
            c.skips++;
            c.lost += seq - c.last_seq - 1;
        }
        if (stamp > c.last_stamp && measuring)
            c.max_jump = std::max(c.max_jump, stamp - c.last_stamp);
    }
    if (draining && stamp >= t_end)
        c.caught_up = true;
    c.seq_started = true;
    c.last_seq = seq;
    c.last_stamp = stamp;
    if (measuring && arrival > stamp)
        c.max_latency = std::max(c.max_latency, arrival - stamp);
    if (measuring && c.kind == Kind::watch) {
        const uint64_t bin = arrival > stamp ? (arrival - stamp) / 10000 : 0;
        lat_hist[bin < (uint64_t)kLatBins ? bin : kLatBins - 1]++;
        lat_count++;
    }
}

// Stream bytes in order, at any split; bytes out of sync are skipped up to the next sync byte.
void feed_ts(Conn &c, const uint8_t *p, size_t n, uint64_t arrival)
{
    c.bytes += n;
    while (n > 0) {
        if (c.pkt_have == 0) {
            if (*p != 0x47) {
                if (c.in_sync)
                    c.sync_losses++;
                c.in_sync = false;
                p++;
                n--;
                continue;
            }
            c.in_sync = true;
            if (n >= (size_t)kPacket) {
                on_packet(c, p, arrival);
                p += kPacket;
                n -= kPacket;
                continue;
            }
        }
        const size_t take = std::min(n, (size_t)(kPacket - c.pkt_have));
        memcpy(c.pkt + c.pkt_have, p, take);
        c.pkt_have += (int)take;
        p += take;
        n -= take;
        if (c.pkt_have == kPacket) {
            on_packet(c, c.pkt, arrival);
            c.pkt_have = 0;
        }
    }
}

// Byte k of the download's pattern.
uint8_t file_byte(uint64_t k)
{
    const uint32_t word = (uint32_t)(k / 4);
    return (uint8_t)(word >> (8 * (3 - k % 4)));
}

// Checks the download's bytes against the pattern; notes when it is complete.
void feed_file(Conn &c, const uint8_t *p, size_t n, uint64_t arrival)
{
    for (size_t i = 0; i < n; i++) {
        const uint64_t k = c.file_bytes + i;
        if (k >= file_len || p[i] != file_byte(k)) {
            c.file_bad++;
            c.file_first_bad = std::min(c.file_first_bad, k);
        }
    }
    c.file_bytes += n;
    if (c.file_bytes >= file_len && c.file_done_at < 0)
        c.file_done_at = since_go(arrival);
}

// Bytes after the reply head: the stream, the file or control replies.
void on_body(Conn &c, const uint8_t *p, size_t n, uint64_t arrival)
{
    if (c.kind == Kind::file)
        feed_file(c, p, n, arrival);
    else if (c.kind == Kind::ctrl)
        c.ctrl_replies += n;
    else
        feed_ts(c, p, n, arrival);
}

// What one read brought: the reply head first (for a control peer the 5
// bytes of the SETID reply), then the body; a viewer's gap between reads
// is taken here.
void on_data(Conn &c, const uint8_t *p, size_t n, uint64_t arrival)
{
    if (!c.header_done) {
        while (n > 0 && !c.header_done) {
            c.head.push_back((char)*p++);
            n--;
            if (c.kind == Kind::ctrl) {
                if (c.head.size() == 5)
                    c.header_done = true;
            } else if (c.head.size() >= 4 && c.head.compare(c.head.size() - 4, 4, "\r\n\r\n") == 0) {
                c.header_done = true;
            } else if (c.head.size() > 4096) {
                fail("no reply head from the server (connection %d)", c.index);
            }
        }
        if (c.header_done && c.kind == Kind::file)
            c.file_status_ok = c.head.compare(0, 12, "HTTP/1.0 200") == 0 || c.head.compare(0, 12, "HTTP/1.1 200") == 0;
        if (n == 0)
            return;
    }
    if (measuring && (c.kind == Kind::watch || c.kind == Kind::pause || c.kind == Kind::half || c.kind == Kind::stop)) {
        const uint64_t from = std::max(c.last_data, t_go);
        if (arrival > from)
            c.max_gap = std::max(c.max_gap, arrival - from);
    }
    c.last_data = arrival;
    on_body(c, p, n, arrival);
}

// How many bytes c may read now (0: none, the socket is not watched).
size_t read_allowance(Conn &c, uint64_t t)
{
    if (c.closed || c.fd < 0)
        return 0;
    if (!t_mis || t < t_mis || !measuring)
        return c.kind == Kind::ctrl && c.header_done ? 0 : kRecvBuf;
    const double into = ((double)t - (double)t_mis) / 1e9;
    switch (c.kind) {
    case Kind::watch:
        return kRecvBuf;
    case Kind::stop:
    case Kind::ctrl:
        return 0;
    case Kind::pause:
        return std::fmod(into, c.pause_s + read_between_s) < c.pause_s ? 0 : kRecvBuf;
    case Kind::half:
    case Kind::file: {
        const double rate = c.kind == Kind::half ? (double)rate_bps / 16.0 : file_rate;
        if (c.kind == Kind::file && std::fmod(into, c.pause_s + read_between_s) >= read_between_s) {
            c.tokens_at = t;
            return 0;
        }
        if (c.tokens_at == 0)
            c.tokens_at = t;
        c.tokens = std::min(c.tokens + rate * ((double)(t - c.tokens_at) / 1e9), rate * 0.02 + kPacket);
        c.tokens_at = t;
        return c.tokens >= kPacket ? std::min((size_t)c.tokens, (size_t)kRecvBuf) : 0;
    }
    }
    return 0;
}

uint8_t rbuf[kRecvBuf];

// Notes that c was closed at t, and how.
void mark_closed(Conn &c, const char *how, uint64_t t)
{
    c.closed = true;
    c.close_how = how;
    if (measuring || t_go)
        c.closed_at = since_go(t);
}

// Reads up to allow bytes from c and takes them in, or notes its close.
void read_conn(Conn &c, size_t allow)
{
    const ssize_t r = recv(c.fd, rbuf, allow, 0);
    const uint64_t t = now_ns();
    if (r > 0 && draining && c.kind == Kind::watch)
        return;  // read on only so that the server is not held by a full socket
    if (r > 0) {
        if (c.kind == Kind::half || c.kind == Kind::file)
            c.tokens -= (double)r;
        if (draining)
            c.drained += (uint64_t)r;
        on_data(c, rbuf, (size_t)r, t);
    } else if (r == 0) {
        if (c.pkt_have)
            c.torn_tail = (uint64_t)c.pkt_have;
        mark_closed(c, "closed", t);
    } else if (errno != EAGAIN && errno != EINTR) {
        mark_closed(c, errno == ECONNRESET ? "reset" : "error", t);
    }
}

// The control peer sends its line again and again while its socket takes it.
void flood(Conn &c, uint64_t t)
{
    for (int k = 0; k < 64; k++) {
        const ssize_t w = send(c.fd, c.flood.data() + c.flood_at, c.flood.size() - c.flood_at,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EAGAIN) {
                if (!c.ctrl_first_block)
                    c.ctrl_first_block = t;
                if (!c.ctrl_block_since)
                    c.ctrl_block_since = t;
            } else {
                mark_closed(c, errno == ECONNRESET ? "reset" : "error", t);
            }
            return;
        }
        if (c.ctrl_block_since) {
            c.ctrl_blocked_ns += t - c.ctrl_block_since;
            c.ctrl_block_since = 0;
        }
        c.ctrl_sent += (uint64_t)w;
        c.flood_at = (c.flood_at + (size_t)w) % c.flood.size();
    }
}

// Connects the download and sends its request.
void start_file(Conn &c)
{
    c.fd = open_from(c.index, true);
    c.connected = true;
    send_all(c, std::string("GET ") + file_url + " HTTP/1.0\r\n\r\n");
}

// One pass: poll every socket that may read (and stdin, and the flooding
// control peer's socket for room), then serve what is ready.
bool pass(bool with_stdin, int timeout_ms)
{
    std::vector<pollfd> fds;
    std::vector<int> which;
    std::vector<size_t> allow;
    const uint64_t t = now_ns();
    if (with_stdin) {
        fds.push_back({0, POLLIN, 0});
        which.push_back(-1);
        allow.push_back(0);
    }
    for (size_t i = 0; i < conns.size(); i++) {
        Conn &c = conns[i];
        // The control peer writes whenever its socket takes more, not only when
        // poll() finds a third of its buffer free.
        if (!draining && measuring && c.kind == Kind::ctrl && t >= t_mis && !c.closed)
            flood(c, t);
        if (c.fd < 0 || c.closed || (draining && c.caught_up))
            continue;
        size_t a = draining ? kRecvBuf : read_allowance(c, t);
        short ev = a ? POLLIN : 0;
        if (!draining && measuring && c.kind == Kind::ctrl && t >= t_mis)
            ev |= POLLOUT;
        if (!ev)
            continue;
        fds.push_back({c.fd, ev, 0});
        which.push_back((int)i);
        allow.push_back(a);
    }
    const int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR)
        fail("poll: %s", strerror(errno));
    bool got_stdin = false;
    for (size_t k = 0; n > 0 && k < fds.size(); k++) {
        if (!fds[k].revents)
            continue;
        if (which[k] < 0) {
            got_stdin = true;
            continue;
        }
        Conn &c = conns[which[k]];
        if ((fds[k].revents & POLLOUT) && !c.closed)
            flood(c, now_ns());
        if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) && allow[k] && !c.closed)
            read_conn(c, allow[k]);
    }
    return got_stdin;
}

// Sets c's figures of the window to zero.
void reset_figures(Conn &c)
{
    c.bytes = c.packets = c.cc_errors = c.sync_losses = c.skips = c.lost = c.backwards = 0;
    c.pat = c.null_packets = c.other_pid = 0;
    c.max_gap = c.max_jump = c.max_latency = 0;
}

// The name of kind k in the report.
const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::watch: return "watch";
    case Kind::pause: return "pause";
    case Kind::half: return "half";
    case Kind::stop: return "stop";
    case Kind::ctrl: return "ctrl";
    case Kind::file: return "file";
    }
    return "?";
}

// The latency in ms below which the fraction q of the healthy viewers' packets arrived.
double lat_quantile(double q)
{
    const uint64_t want = (uint64_t)std::ceil(q * (double)lat_count);
    uint64_t seen = 0;
    for (int i = 0; i < kLatBins; i++) {
        seen += lat_hist[i];
        if (seen >= want && seen > 0)
            return (i + 1) * 0.01;
    }
    return -1.0;
}

// Prints the JSON line of the report: the latency quantiles and every
// connection's figures.
void report()
{
    printf("{\"window_s\": %.3f, \"misbehaviour_s\": %.3f, \"lat_count\": %" PRIu64
           ", \"lat_p50_ms\": %.3f, \"lat_p99_ms\": %.3f, \"conns\": [",
           duration_s, warmup_s, lat_count, lat_quantile(0.5), lat_quantile(0.99));
    for (size_t i = 0; i < conns.size(); i++) {
        const Conn &c = conns[i];
        printf("%s{\"index\": %d, \"kind\": \"%s\", \"arg\": \"%s\", \"bytes\": %" PRIu64 ", \"packets\": %" PRIu64
               ", \"cc_errors\": %" PRIu64 ", \"sync_losses\": %" PRIu64 ", \"skips\": %" PRIu64
               ", \"lost\": %" PRIu64 ", \"backwards\": %" PRIu64 ", \"pat\": %" PRIu64 ", \"null\": %" PRIu64
               ", \"other_pid\": %" PRIu64 ", \"torn_tail\": %" PRIu64 ", \"max_gap_ms\": %.3f"
               ", \"max_jump_ms\": %.3f, \"max_latency_ms\": %.3f, \"closed\": %s, \"close_how\": \"%s\""
               ", \"closed_at_s\": %.3f, \"drained\": %" PRIu64,
               i ? ", " : "", c.index, kind_name(c.kind), c.arg.c_str(), c.bytes, c.packets, c.cc_errors,
               c.sync_losses, c.skips, c.lost, c.backwards, c.pat, c.null_packets, c.other_pid, c.torn_tail,
               (double)c.max_gap / 1e6, (double)c.max_jump / 1e6, (double)c.max_latency / 1e6,
               c.closed ? "true" : "false", c.close_how.c_str(), c.closed_at, c.drained);
        if (c.kind == Kind::ctrl)
            printf(", \"ctrl_sent\": %" PRIu64 ", \"ctrl_reply_bytes\": %" PRIu64 ", \"ctrl_first_block_s\": %.3f"
                   ", \"ctrl_blocked_s\": %.3f",
                   c.ctrl_sent, c.ctrl_replies, c.ctrl_first_block ? since_go(c.ctrl_first_block) : -1.0,
                   (double)c.ctrl_blocked_ns / 1e9);
        if (c.kind == Kind::file)
            printf(", \"file_bytes\": %" PRIu64 ", \"file_bytes_window\": %" PRIu64 ", \"file_len\": %" PRIu64 ", \"file_bad\": %" PRIu64
                   ", \"file_first_bad\": %" PRId64 ", \"file_status_ok\": %s, \"file_done_s\": %.3f",
                   c.file_bytes, c.file_bytes_window, file_len, c.file_bad,
                   c.file_first_bad == UINT64_MAX ? (int64_t)-1 : (int64_t)c.file_first_bad,
                   c.file_status_ok ? "true" : "false", c.file_done_at);
        printf("}");
    }
    printf("]}\n");
}

// The connection kinds by name. A name that ends in ':' takes the rest of the
// text as its argument; a timed kind reads that argument as seconds.
struct KindName {
    const char *name;
    Kind kind;
    bool timed;
};
constexpr KindName kKindNames[] = {
    {"watch", Kind::watch, false}, {"watch:", Kind::watch, false}, {"pause:", Kind::pause, true},
    {"half", Kind::half, false},   {"stop", Kind::stop, false},    {"ctrl:", Kind::ctrl, false},
    {"file:", Kind::file, true},
};

// Sets c's kind and argument from text; false when text names none (or a
// pause of no time).
bool parse_kind(Conn &c, const char *text)
{
    for (const KindName &k : kKindNames) {
        const size_t n = strlen(k.name);
        const bool with_arg = k.name[n - 1] == ':';
        if (with_arg ? strncmp(text, k.name, n) != 0 : strcmp(text, k.name) != 0)
            continue;
        c.kind = k.kind;
        if (with_arg)
            c.arg = text + n;
        if (k.timed)
            c.pause_s = atof(text + n);
        return c.kind != Kind::pause || c.pause_s > 0;
    }
    return false;
}

// Connects the viewers and control peers one after the other, each once the
// server has answered the one before.
void set_up()
{
    for (Conn &c : conns) {
        if (c.kind == Kind::file)
            continue;  // connects when the misbehaviour starts
        c.fd = open_from(c.index, c.kind != Kind::watch);
        c.connected = true;
        if (c.kind == Kind::ctrl) {
            send_all(c, "SETID hol" + std::to_string(c.index) + "\r\n");
            for (int k = 0; k < 64; k++) {
                std::string line = c.arg + "\r\n";
                c.flood += line;
            }
        } else {
            send_all(c, std::string("GET /?ref=") + (c.kind == Kind::watch && !c.arg.empty() ? c.arg.c_str() : ref)
                            + " HTTP/1.0\r\n\r\n");
        }
        const uint64_t limit = now_ns() + 10000000000ull;
        while (!c.header_done) {
            if (now_ns() > limit || c.closed)
                fail("no reply from the server%s (connection %d)", c.closed ? " (closed)" : "", c.index);
            pass(false, 10);
        }
    }
}

// Reads the options into the globals and conns; 0, or 2 when they are wrong
// (a message or the usage is printed).
int parse_options(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "p:r:R:D:W:G:B:u:L:F:c:")) != -1) {
        switch (opt) {
        case 'p': port = atoi(optarg); break;
        case 'r': ref = optarg; break;
        case 'R': rate_bps = strtoull(optarg, nullptr, 10) * 1000u; break;
        case 'D': duration_s = atof(optarg); break;
        case 'W': warmup_s = atof(optarg); break;
        case 'G': read_between_s = atof(optarg); break;
        case 'B': slow_rcvbuf = atoi(optarg); break;
        case 'u': file_url = optarg; break;
        case 'L': file_len = strtoull(optarg, nullptr, 10); break;
        case 'F': file_rate = atof(optarg); break;
        case 'c': {
            Conn c;
            c.index = (int)conns.size();
            if (!parse_kind(c, optarg)) {
                fprintf(stderr, "bench_hol_viewers: bad kind '%s'\n", optarg);
                return 2;
            }
            conns.push_back(c);
            break;
        }
        default: return 2;
        }
    }
    if (port <= 0 || !ref || rate_bps == 0 || conns.empty() || conns.size() > 200 || duration_s <= warmup_s) {
        fprintf(stderr, "usage: bench_hol_viewers -p PORT -r REF -R KBIT/S -D SECONDS -W SECONDS [-G SECONDS] "
                        "[-B RCVBUF] [-u URLPATH -L BYTES -F BYTES/S] -c KIND ...\n");
        return 2;
    }
    return 0;
}

// Whether every stream viewer has had 200 packets of the device.
bool all_streaming()
{
    for (const Conn &c : conns)
        if (c.kind != Kind::ctrl && c.kind != Kind::file && c.device_packets < 200)
            return false;
    return true;
}

// Reads until every stream viewer has its stream; fails after 20 s or when
// a connection closes first.
void wait_streaming()
{
    const uint64_t limit = now_ns() + 20000000000ull;
    while (!all_streaming()) {
        for (const Conn &c : conns)
            if (c.closed)
                fail("connection closed before the stream came (connection %d)", c.index);
        if (now_ns() > limit)
            fail("not every viewer got its stream");
        pass(false, 10);
    }
}

// Reads on until "go" comes on standard input, then sets the times of the
// window; false when standard input ends first.
bool wait_go()
{
    char line[64];
    size_t have = 0;
    while (!t_go) {
        if (!pass(true, 100))
            continue;
        const ssize_t r = read(0, line + have, sizeof line - 1 - have);
        if (r <= 0)
            return false;
        have += (size_t)r;
        line[have] = '\0';
        if (strstr(line, "go\n")) {
            t_go = now_ns();
            t_mis = t_go + (uint64_t)(warmup_s * 1e9);
            t_end = t_go + (uint64_t)(duration_s * 1e9);
        }
        if (have >= sizeof line - 1)
            have = 0;
    }
    return true;
}

// The window: figures from zero, the downloads started with the
// misbehaviour, every socket served until the window's end.
void run_window()
{
    for (Conn &c : conns)
        reset_figures(c);
    measuring = true;
    bool files_started = false;
    for (uint64_t t = now_ns(); t < t_end; t = now_ns()) {
        if (!files_started && t >= t_mis) {
            for (Conn &c : conns)
                if (c.kind == Kind::file)
                    start_file(c);
            files_started = true;
        }
        pass(false, 1);
    }
    measuring = false;
}

// Closes the figures of the window: a stream viewer's gap runs to its end,
// a download's bytes and a control peer's blocked time are taken there.
void end_window()
{
    for (Conn &c : conns) {
        if (c.kind == Kind::watch || c.kind == Kind::pause || c.kind == Kind::half || c.kind == Kind::stop) {
            if (!c.closed) {
                const uint64_t from = std::max(c.last_data, t_go);
                if (t_end > from)
                    c.max_gap = std::max(c.max_gap, t_end - from);
            }
        }
        c.file_bytes_window = c.file_bytes;
        if (c.ctrl_block_since) {
            c.ctrl_blocked_ns += t_end - c.ctrl_block_since;
            c.ctrl_block_since = 0;
        }
    }
}

// Drains the peers: what the server still had for them (up to the first
// packet of the live stream), and whether it closed them. Ends when no peer
// is left open, after 0.5 s without data, or after 3 s.
void drain_peers()
{
    draining = true;
    uint64_t quiet_since = now_ns();
    const uint64_t drain_limit = now_ns() + 3000000000ull;
    for (;;) {
        uint64_t before = 0, after = 0;
        bool open_peer = false;
        for (const Conn &c : conns) {
            before += c.drained;
            open_peer |= c.kind != Kind::watch && c.fd >= 0 && !c.closed && !c.caught_up;
        }
        if (!open_peer)
            break;
        pass(false, 20);
        for (const Conn &c : conns)
            after += c.drained;
        const uint64_t t = now_ns();
        if (after != before)
            quiet_since = t;
        if (t - quiet_since > 500000000ull || t > drain_limit)
            break;
    }
}

// Keeps the connections open (and read) until "quit" or the end of standard
// input, so that their closing does not show in the server's log of the
// window; then closes them.
void wait_quit()
{
    char line[64];
    for (;;) {
        if (!pass(true, 100))
            continue;
        const ssize_t r = read(0, line, sizeof line - 1);
        if (r <= 0)
            break;
        line[r] = '\0';
        if (strstr(line, "quit"))
            break;
    }
    for (Conn &c : conns)
        if (c.fd >= 0)
            close(c.fd);
}

}  // namespace

// Sets up the connections, runs the window after "go", drains the peers and
// reports; 0 at "quit" or the end of standard input, 1 after a "failed"
// line, 2 for bad options.
int main(int argc, char **argv)
{
    if (parse_options(argc, argv) != 0)
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    set_up();
    printf("connected\n");
    wait_streaming();
    printf("streaming\n");
    if (!wait_go())
        return 0;
    run_window();
    end_window();
    printf("end\n");
    drain_peers();
    report();
    wait_quit();
    return 0;
}
