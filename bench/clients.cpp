// bench_clients: N stream clients for the fan-out benchmark.
//
// Opens N connections to a server (dvbsu or the reference), one after the
// other, asks each for the service by HTTP or by RTSP (DESCRIBE, then PLAY),
// and then reads and checks every byte: the HTTP header, the RTSP replies and
// interleaved frames, the sync byte of every 188-byte packet, the bursts of
// seven PAT packets (PID 0) and the unbroken sequence numbers of the data
// packets that bench_writer stamped (null packets, PID 0x1FFF, are let
// through: the filler of a frame cut by a skip; so are PMT packets, PID
// 0x1F4, of a stream with pictures, bench_writer -k). Every K-th data packet (by sequence
// number) is a latency sample: the time it arrived at the last of the N
// clients minus the time it was written into the FIFO.
//
//   bench_clients -p PORT -n N -m http|rtsp -r REF [-t THREADS] [-P PID]
//                 [-b PAT_BURSTS] [-K SAMPLE]
//
// Commands on standard input, one a line:
//   mark    note the time, the bytes delivered so far and the CPU time of PID
//   report  print one JSON line: the marks, and per interval between two
//           marks the bytes, the CPU seconds and the latency samples
//   quickack 1|0  acknowledge every read at once (TCP_QUICKACK after each
//           recv), so that the sender's Nagle wait for a delayed ACK does not
//           enter the latency; off at start
//   quit    exit
// Prints "ready" once every client has its stream (all PAT bursts expected
// with -b and at least 1000 data packets), "failed WHY" if a client cannot
// get there within 20 s.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_util.h"

namespace {

constexpr uint16_t kDataPid = 0x1F5, kPmtPid = 0x1F4;
constexpr int kPatBurst = 7;
constexpr int kMaxFrame = 15040;
constexpr size_t kMaxSamples = size_t(1) << 23;
constexpr size_t kRecvBuf = 256 * 1024;

// One latency sample: the stamp of a data packet and its latest arrival.
struct Sample {
    std::atomic<uint64_t> stamp;
    std::atomic<uint64_t> last_arrival;
    std::atomic<uint32_t> clients;
};

Sample *samples;  // indexed by sequence number / sample_every
uint64_t sample_every = 64;
int client_count = 0;
int expected_bursts = 0;

enum class Phase { http_header, rtsp_describe, stream, dead };

struct Client {
    int fd = -1;
    bool rtsp = false;
    std::atomic<Phase> phase{Phase::http_header};  // read by the main thread too
    std::string text;          // reply being read
    bool in_text = false;      // RTSP reply between frames
    uint8_t head[4];           // interleaved frame header being read
    int head_have = 0;
    int frame_left = 0;        // payload bytes left in the current frame
    bool frame_is_pat = false;
    uint8_t pkt[kPacket];      // packet split over reads
    int pkt_have = 0;
    bool seq_started = false;
    uint64_t expect_seq = 0;
    int pat_run = 0;           // PAT packets in the current burst
    uint64_t pat_packets = 0;
    std::atomic<uint64_t> ts_bytes{0};
    std::atomic<uint64_t> data_packets{0};
    std::atomic<uint32_t> pat_bursts{0};
    std::atomic<uint32_t> errors{0};
    std::atomic<bool> handshake_done{false};
    std::string first_error;   // written before errors and phase show it
    uint64_t arrival = 0;      // time of the read being parsed

    // Counts an error; the first one's text is kept. Only the client's own
    // worker calls it, and others read first_error once errors is above 0.
    void error(const char *what)
    {
        if (errors.load(std::memory_order_relaxed) == 0)
            first_error = what;
        errors.fetch_add(1, std::memory_order_release);
    }
};

std::vector<Client *> clients;

// Notes that one more client got sample packet seq (stamped at stamp) at arrival.
void record_sample(uint64_t seq, uint64_t stamp, uint64_t arrival)
{
    const uint64_t idx = seq / sample_every;
    if (idx >= kMaxSamples)
        return;
    Sample &s = samples[idx];
    s.stamp.store(stamp, std::memory_order_relaxed);
    uint64_t prev = s.last_arrival.load(std::memory_order_relaxed);
    while (prev < arrival && !s.last_arrival.compare_exchange_weak(prev, arrival, std::memory_order_relaxed)) {
    }
    s.clients.fetch_add(1, std::memory_order_release);
}

// Ends the PAT burst being read, which must have been 7 packets long.
void end_pat_run(Client *c)
{
    if (c->pat_run == 0)
        return;
    if (c->pat_run != kPatBurst)
        c->error("PAT burst of other than 7 packets");
    c->pat_run = 0;
}

// Checks one packet: sync byte, the data sequence, PAT bursts and their
// counters, null packets; anything else is an error.
void on_packet(Client *c, const uint8_t *q)
{
    if (q[0] != 0x47) {
        c->error("lost sync byte");
        return;
    }
    const int pid = (q[1] & 0x1F) << 8 | q[2];
    if (pid == kDataPid) {
        end_pat_run(c);
        const int at = (q[3] & 0x20) ? 5 + q[4] : 4;  // behind a picture start's adaptation field
        if (at + 16 > 188) {
            c->error("data packet without room for its number");
            return;
        }
        const uint64_t seq = get64(q + at);
        if (c->seq_started && seq != c->expect_seq)
            c->error("gap in the data packets");
        c->seq_started = true;
        c->expect_seq = seq + 1;
        if (seq % sample_every == 0)
            record_sample(seq, get64(q + at + 8), c->arrival);
        c->data_packets.fetch_add(1, std::memory_order_relaxed);
    } else if (pid == 0) {
        if (c->pat_run == 0) {
            if (c->pat_bursts.load(std::memory_order_relaxed) > 0 && c->data_packets.load(std::memory_order_relaxed) == 0)
                c->error("PAT bursts without data between them");
            c->pat_bursts.fetch_add(1, std::memory_order_relaxed);
            // A restarted stream (RTSP PLAY after DESCRIBE) counts from 1 again.
            if ((q[3] & 0x0F) == 1)
                c->pat_packets = 0;
        }
        c->pat_run++;
        c->pat_packets++;
        if ((q[3] & 0x0F) != (c->pat_packets & 0x0F))
            c->error("PAT continuity counter");
        if (q[1] != 0x40 || q[4] != 0 || q[5] != 0)
            c->error("PAT packet header or table id");
    } else if (pid == kPmtPid) {
        // The writer's PMT (bench_writer -k), or the one a joiner gets first.
        end_pat_run(c);
    } else if (pid == 0x1FFF) {
        // Null packets: the server's filler for the rest of a frame that a
        // skip (a client a ring behind) cut short. The skip shows as a gap.
        end_pat_run(c);
    } else {
        c->error("unexpected PID");
    }
}

// Transport-stream bytes in order, at any split.
void feed_ts(Client *c, const uint8_t *p, size_t n)
{
    c->ts_bytes.fetch_add(n, std::memory_order_relaxed);
    if (c->pkt_have > 0) {
        size_t take = std::min(n, (size_t)(kPacket - c->pkt_have));
        memcpy(c->pkt + c->pkt_have, p, take);
        c->pkt_have += (int)take;
        p += take;
        n -= take;
        if (c->pkt_have < kPacket)
            return;
        on_packet(c, c->pkt);
        c->pkt_have = 0;
    }
    for (; n >= (size_t)kPacket; p += kPacket, n -= kPacket)
        on_packet(c, p);
    if (n > 0) {
        memcpy(c->pkt, p, n);
        c->pkt_have = (int)n;
    }
}

// Length of a complete reply at the start of text (head and body), or 0.
size_t reply_length(const std::string &text)
{
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    end += 4;
    size_t body = 0;
    size_t cl = text.find("Content-Length: ");
    if (cl != std::string::npos && cl < end)
        body = strtoul(text.c_str() + cl + 16, nullptr, 10);
    return text.size() >= end + body ? end + body : 0;
}

// Sends s whole on the client's socket; an error when it does not go out.
void send_text(Client *c, const std::string &s)
{
    if (send(c->fd, s.data(), s.size(), MSG_NOSIGNAL) != (ssize_t)s.size())
        c->error("request send failed");
}

// RTSP after DESCRIBE: replies and interleaved frames.
void feed_rtsp(Client *c, const uint8_t *p, size_t n)
{
    while (n > 0) {
        if (c->frame_left > 0) {
            size_t take = std::min(n, (size_t)c->frame_left);
            feed_ts(c, p, take);
            c->frame_left -= (int)take;
            p += take;
            n -= take;
            if (c->frame_left == 0 && c->pkt_have != 0 && c->frame_is_pat)
                c->error("PAT frame of partial packets");
            continue;
        }
        if (c->in_text) {
            c->text.push_back((char)*p);
            p++;
            n--;
            size_t len = reply_length(c->text);
            if (len > 0) {
                if (c->text.compare(0, 12, "RTSP/1.0 200") != 0)
                    c->error("RTSP reply not 200");
                c->in_text = false;
                c->text.clear();
                c->handshake_done.store(true, std::memory_order_release);
            }
            continue;
        }
        if (c->head_have == 0 && *p != '$') {
            if (*p == 'R') {
                c->in_text = true;
                continue;
            }
            c->error("bad interleaved frame");
            c->phase = Phase::dead;
            return;
        }
        c->head[c->head_have++] = *p;
        p++;
        n--;
        if (c->head_have < 4)
            continue;
        c->head_have = 0;
        const int len = c->head[2] << 8 | c->head[3];
        if (c->head[1] != 0 || len == 0 || len > kMaxFrame)
            c->error("bad frame header");
        c->frame_left = len;
        c->frame_is_pat = len == kPatBurst * kPacket;
    }
}

// What one read brought: the reply to the request first (a DESCRIBE reply
// sends the PLAY), then the stream.
void on_data(Client *c, const uint8_t *p, size_t n)
{
    while (n > 0 && c->phase != Phase::stream && c->phase != Phase::dead) {
        c->text.push_back((char)*p);
        p++;
        n--;
        size_t len = reply_length(c->text);
        if (len == 0)
            continue;
        if (c->phase == Phase::http_header) {
            if (c->text.compare(0, 12, "HTTP/1.1 200") != 0 && c->text.compare(0, 12, "HTTP/1.0 200") != 0)
                c->error("HTTP reply not 200");
            c->handshake_done.store(true, std::memory_order_release);
        } else {
            if (c->text.compare(0, 12, "RTSP/1.0 200") != 0)
                c->error("DESCRIBE reply not 200");
            send_text(c, "PLAY rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\n\r\n");
        }
        c->text.clear();
        c->phase = Phase::stream;
    }
    if (n == 0 || c->phase == Phase::dead)
        return;
    if (c->rtsp)
        feed_rtsp(c, p, n);
    else
        feed_ts(c, p, n);
}

struct Worker {
    int ep = -1;
    std::thread thread;
};

std::atomic<bool> stopping{false};
std::atomic<bool> quickack{false};

// One worker: reads every client of epoll set ep until stopping is set.
void worker_loop(int ep)
{
    std::vector<uint8_t> buf(kRecvBuf);
    epoll_event events[64];
    while (!stopping.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, events, 64, 100);
        if (n < 0 && errno != EINTR)
            return;
        for (int i = 0; i < n; i++) {
            Client *c = (Client *)events[i].data.ptr;
            ssize_t r = recv(c->fd, buf.data(), buf.size(), 0);
            if (r <= 0) {
                if (c->phase != Phase::dead)
                    c->error(r == 0 ? "server closed the connection" : "recv failed");
                c->phase = Phase::dead;
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
                continue;
            }
            c->arrival = now_ns();
            if (quickack.load(std::memory_order_relaxed)) {
                int one = 1;
                setsockopt(c->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
            on_data(c, buf.data(), (size_t)r);
        }
    }
}

// utime + stime of pid in seconds, and its run time from schedstat in seconds.
void cpu_of(int pid, double *stat_s, double *sched_s)
{
    *stat_s = -1;
    *sched_s = -1;
    if (pid <= 0)
        return;
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (f) {
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        const char *p = strrchr(text, ')');
        if (p) {
            // Fields after the command: state is field 3; utime 14, stime 15.
            unsigned long long ut = 0, st = 0;
            if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
                *stat_s = (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
        }
    }
    snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
    f = fopen(path, "r");
    if (f) {
        unsigned long long run = 0;
        if (fscanf(f, "%llu", &run) == 1)
            *sched_s = (double)run / 1e9;
        fclose(f);
    }
}

struct Mark {
    uint64_t t;
    uint64_t bytes;
    std::vector<uint64_t> per_client;
    double cpu_stat, cpu_sched;
};

// A socket connected to port on loopback, or -1.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Prints the JSON line of the report: errors, PAT bursts, and per interval
// between two marks the bytes, the CPU time and the latency samples.
void print_report(const std::vector<Mark> &marks, int pid)
{
    // Latency samples that reached every client, by the interval of their stamp.
    std::vector<std::vector<double>> lat(marks.size());
    for (size_t i = 0; i < kMaxSamples; i++) {
        Sample &s = samples[i];
        if (s.clients.load(std::memory_order_acquire) != (uint32_t)client_count)
            continue;
        const uint64_t st = s.stamp.load(std::memory_order_relaxed);
        for (size_t m = 0; m + 1 < marks.size(); m++)
            if (st >= marks[m].t && st < marks[m + 1].t)
                lat[m].push_back((double)(s.last_arrival.load(std::memory_order_relaxed) - st) / 1000.0);
    }
    uint64_t errors = 0, bursts_min = UINT64_MAX, bursts_max = 0;
    std::string first;
    for (Client *c : clients) {
        const uint32_t e = c->errors.load(std::memory_order_acquire);
        errors += e;
        uint64_t b = c->pat_bursts.load();
        bursts_min = std::min(bursts_min, b);
        bursts_max = std::max(bursts_max, b);
        if (first.empty() && e > 0)
            first = c->first_error;
    }
    printf("{\"clients\": %d, \"pid\": %d, \"errors\": %" PRIu64 ", \"first_error\": \"%s\", "
           "\"pat_bursts_min\": %" PRIu64 ", \"pat_bursts_max\": %" PRIu64 ", \"intervals\": [",
           client_count, pid, errors, first.c_str(), bursts_min, bursts_max);
    for (size_t m = 0; m + 1 < marks.size(); m++) {
        std::vector<double> &l = lat[m];
        std::sort(l.begin(), l.end());
        auto pct = [&](double q) { return l.empty() ? -1.0 : l[std::min(l.size() - 1, (size_t)(q * (double)l.size()))]; };
        const Mark &a = marks[m], &b = marks[m + 1];
        uint64_t least = UINT64_MAX;
        for (size_t k = 0; k < a.per_client.size(); k++)
            least = std::min(least, b.per_client[k] - a.per_client[k]);
        printf("%s{\"seconds\": %.6f, \"bytes\": %" PRIu64 ", \"min_client_bytes\": %" PRIu64
               ", \"cpu_stat\": %.4f, \"cpu_sched\": %.6f, \"samples\": %zu, \"lat_p50_us\": %.1f, "
               "\"lat_p99_us\": %.1f, \"lat_max_us\": %.1f}",
               m ? ", " : "", (double)(b.t - a.t) / 1e9, b.bytes - a.bytes,
               least, b.cpu_stat - a.cpu_stat, b.cpu_sched - a.cpu_sched,
               l.size(), pct(0.5), pct(0.99), l.empty() ? -1.0 : l.back());
    }
    printf("]}\n");
}

// The command line's settings that main keeps (the others are globals).
struct Options {
    int port = 0, threads = 0, pid = 0;
    bool rtsp = false;
    const char *ref = "1:0:1:1:1:1:0:0:0:0:";
};

// Reads the options into o and the globals; 0, or 2 when they are wrong (the
// usage is printed for a bad set).
int parse_options(int argc, char **argv, Options *o)
{
    int opt;
    while ((opt = getopt(argc, argv, "p:n:m:r:t:P:b:K:")) != -1) {
        switch (opt) {
        case 'p': o->port = atoi(optarg); break;
        case 'n': client_count = atoi(optarg); break;
        case 'm': o->rtsp = strcmp(optarg, "rtsp") == 0; break;
        case 'r': o->ref = optarg; break;
        case 't': o->threads = atoi(optarg); break;
        case 'P': o->pid = atoi(optarg); break;
        case 'b': expected_bursts = atoi(optarg); break;
        case 'K': sample_every = strtoull(optarg, nullptr, 10); break;
        default: return 2;
        }
    }
    if (o->port <= 0 || client_count <= 0 || sample_every == 0) {
        fprintf(stderr, "usage: bench_clients -p PORT -n N -m http|rtsp -r REF [-t THREADS] [-P PID] [-b BURSTS] [-K SAMPLE]\n");
        return 2;
    }
    if (o->threads <= 0)
        o->threads = std::min(client_count, 6);
    return 0;
}

// Maps the sample table (zero pages are zero atomics); false when it cannot.
bool map_samples()
{
    void *mem = mmap(nullptr, kMaxSamples * sizeof(Sample), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) {
        perror("mmap");
        return false;
    }
    samples = (Sample *)mem;
    return true;
}

// Gives every worker its epoll set and starts its thread.
void start_workers(std::vector<Worker> &workers)
{
    for (Worker &w : workers) {
        w.ep = epoll_create1(EPOLL_CLOEXEC);
        w.thread = std::thread(worker_loop, w.ep);
    }
}

// The request that asks for the stream: DESCRIBE for RTSP, GET for HTTP.
std::string stream_request(bool rtsp, const char *ref)
{
    return rtsp ? std::string("DESCRIBE rtsp://127.0.0.1/?ref=") + ref + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                : std::string("GET /?ref=") + ref + " HTTP/1.0\r\n\r\n";
}

// Connects client number i, sends the request and hands the connection to
// its worker; the client, or null after "failed connect" was printed.
Client *add_client(int i, const Options &o, std::vector<Worker> &workers, const std::string &request)
{
    Client *c = new Client;
    c->rtsp = o.rtsp;
    c->phase = o.rtsp ? Phase::rtsp_describe : Phase::http_header;
    c->fd = connect_to(o.port);
    if (c->fd < 0) {
        printf("failed connect %d: %s\n", i, strerror(errno));
        return nullptr;
    }
    clients.push_back(c);
    send_text(c, request);
    epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(workers[i % o.threads].ep, EPOLL_CTL_ADD, c->fd, &ev);
    return c;
}

// Waits up to 20 s for the server's answer to client number i; false after
// "failed client" was printed.
bool wait_answer(int i, const Client *c)
{
    const uint64_t limit = now_ns() + 20000000000ull;
    while (!c->handshake_done.load(std::memory_order_acquire)) {
        const bool dead = c->phase == Phase::dead;
        if (dead || now_ns() > limit) {
            printf("failed client %d: no answer (%s)\n", i, dead ? c->first_error.c_str() : "time ran out");
            return false;
        }
        usleep(200);
    }
    return true;
}

// Connects the clients one at a time: the next connects once the server has
// answered the last. False after a "failed" line.
bool connect_clients(const Options &o, std::vector<Worker> &workers)
{
    const std::string request = stream_request(o.rtsp, o.ref);
    for (int i = 0; i < client_count; i++) {
        const Client *c = add_client(i, o, workers, request);
        if (!c || !wait_answer(i, c))
            return false;
    }
    return true;
}

// Whether every client is alive, has had 1000 data packets and the PAT bursts
// expected.
bool all_streaming()
{
    for (Client *c : clients)
        if (c->data_packets.load() < 1000 || c->pat_bursts.load() < (uint32_t)expected_bursts || c->phase == Phase::dead)
            return false;
    return true;
}

// Waits up to 20 s until every client has its stream; false after "failed
// streams" was printed.
bool wait_streams()
{
    const uint64_t limit = now_ns() + 20000000000ull;
    while (!all_streaming()) {
        if (now_ns() > limit) {
            printf("failed streams: not every client got its stream\n");
            return false;
        }
        usleep(1000);
    }
    return true;
}

// A mark now: the time, the bytes delivered (in all and per client) and the
// CPU time of pid.
Mark take_mark(int pid)
{
    Mark m;
    m.t = now_ns();
    m.bytes = 0;
    for (Client *c : clients) {
        uint64_t b = c->ts_bytes.load(std::memory_order_relaxed);
        m.bytes += b;
        m.per_client.push_back(b);
    }
    cpu_of(pid, &m.cpu_stat, &m.cpu_sched);
    return m;
}

// Carries out the commands of standard input until "quit" or its end.
void serve_commands(int pid)
{
    std::vector<Mark> marks;
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "mark", 4) == 0) {
            marks.push_back(take_mark(pid));
            printf("marked\n");
        } else if (strncmp(line, "quickack ", 9) == 0) {
            quickack = line[9] == '1';
            printf("ok\n");
        } else if (strncmp(line, "report", 6) == 0) {
            print_report(marks, pid);
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
}

}  // namespace

// Connects the clients, then reads their streams and answers the commands;
// 0 at "quit" or the end of standard input, 1 after a "failed" line, 2 for
// bad options.
int main(int argc, char **argv)
{
    Options o;
    if (parse_options(argc, argv, &o) != 0)
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!map_samples())
        return 1;
    std::vector<Worker> workers(o.threads);
    start_workers(workers);
    if (!connect_clients(o, workers) || !wait_streams())
        return 1;
    printf("ready\n");
    serve_commands(o.pid);
    stopping = true;
    for (Worker &w : workers)
        w.thread.join();
    for (Client *c : clients)
        close(c->fd);
    return 0;
}
