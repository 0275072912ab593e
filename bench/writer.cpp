// bench_writer: plays the demux device for the fan-out benchmark.
//
// Writes 188-byte transport packets into a FIFO. Every packet is on PID 0x1F5
// and carries in its payload a sequence number (its index among all packets
// written, from 0) and the monotonic time in ns at which its chunk was handed
// to write(), so client readers can tell the latency from the FIFO to them.
// The pipe size is set to PIPE_BYTES (default 65536, the Linux default).
// With -k, every PICTURE packets of the stream begin a picture as a viewer may
// join it: a PMT packet (PID 0x1F4, program 0x2B66, video on 0x1F5), then a
// data packet that starts a PES with the random_access_indicator set in an
// adaptation field of one byte; its number and time follow that field. The
// sequence numbers count the data packets only.
//
//   bench_writer -f FIFO [-S PIPE_BYTES] [-w PACKETS] [-n] [-k PICTURE]
//
// Commands on standard input, one a line:
//   sat        write as fast as the FIFO is drained: blocking writes of
//              PACKETS packets (-w, default 80 = 15040 bytes, one full read of
//              the server), so the FIFO is full whenever it is read; with -n,
//              non-blocking writes whenever poll() says there is room (PACKETS
//              at most 21, 3948 bytes, below PIPE_BUF: each write goes in whole
//              or not at all)
//   pace US    one chunk of 80 packets (15040 bytes) every US microseconds
//   stop       stop writing
//   quit       print "written PACKETS" and exit
// Starts stopped; each command is answered by "ok" on standard output.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "bench_util.h"

namespace {

constexpr uint16_t kPid = 0x1F5;
constexpr uint16_t kPmtPid = 0x1F4, kAudioPid = 0x1F6, kProgram = 0x2B66;
constexpr int kPacePackets = 80;  // 15040 bytes
constexpr int kMaxPackets = 320;
int sat_packets = 80;
bool sat_blocking = true;

int picture_every = 0;  // -k: packets from one picture start to the next; 0: none

uint8_t chunk[kMaxPackets * kPacket];
uint8_t pmt_payload[kPacket - 4];
uint64_t next_seq = 0;  // packets written, of every PID

// Makes p packet number g of a stream with pictures: the PMT, a picture's
// first data packet, or another data packet, numbered among the data packets.
void make_picture_packet(uint8_t *p, uint64_t g, uint64_t t)
{
    const uint64_t k = (uint64_t)picture_every;
    const uint64_t pid = g % k == 0 ? kPmtPid : kPid;
    p[1] = (uint8_t)(pid >> 8);
    p[2] = (uint8_t)(pid & 0xFF);
    if (g % k == 0) {
        p[1] |= 0x40;  // the section starts here
        p[3] = (uint8_t)(0x10 | ((g / k) & 0x0F));
        memcpy(p + 4, pmt_payload, sizeof pmt_payload);
        return;
    }
    const uint64_t seq = g - (g / k + 1);
    memset(p + 4, 0xAA, kPacket - 4);
    int at = 4;
    if (g % k == 1) {
        p[1] |= 0x40;  // a PES starts here, at a random access point
        p[3] = (uint8_t)(0x30 | (seq & 0x0F));
        p[4] = 1;
        p[5] = 0x40;
        at = 6;
    } else {
        p[3] = (uint8_t)(0x10 | (seq & 0x0F));
    }
    put64(p + at, seq);
    put64(p + at + 8, t);
}

// Numbers and stamps the first count packets of the chunk.
void stamp(int count, uint64_t t)
{
    for (int i = 0; i < count; i++) {
        uint8_t *p = chunk + i * kPacket;
        const uint64_t seq = next_seq + (uint64_t)i;
        if (picture_every > 0) {
            make_picture_packet(p, seq, t);
            continue;
        }
        p[3] = (uint8_t)(0x10 | (seq & 0x0F));
        put64(p + 4, seq);
        put64(p + 12, t);
    }
}

// The fixed part of every packet of the chunk: sync byte, PID and filler.
void init_chunk()
{
    for (int i = 0; i < kMaxPackets; i++) {
        uint8_t *p = chunk + i * kPacket;
        p[0] = 0x47;
        p[1] = (uint8_t)(kPid >> 8);
        p[2] = (uint8_t)(kPid & 0xFF);
        memset(p + 4, 0xAA, kPacket - 4);
    }
}

enum class Mode { stopped, sat, pace };

// What the loop carries from one pass to the next.
struct State {
    int fd = -1;
    Mode mode = Mode::stopped;
    uint64_t period_ns = 0, due = 0;
    int pending = 0, sent = 0;  // pace: packets of the current chunk, bytes of it written
    char line[256];
    size_t line_len = 0;
};

// Reads the options into fifo, pipe_size and the settings of the saturated
// writes; 0, or 2 when they are wrong (the usage is printed for a bad set).
int parse_options(int argc, char **argv, const char **fifo, int *pipe_size)
{
    int opt;
    while ((opt = getopt(argc, argv, "f:S:w:nk:")) != -1) {
        if (opt == 'f')
            *fifo = optarg;
        else if (opt == 'w')
            sat_packets = atoi(optarg);
        else if (opt == 'n')
            sat_blocking = false;
        else if (opt == 'S')
            *pipe_size = atoi(optarg);
        else if (opt == 'k')
            picture_every = atoi(optarg);
        else
            return 2;
    }
    if (!*fifo || sat_packets <= 0 || sat_packets > kMaxPackets || (!sat_blocking && sat_packets * kPacket > 4096) ||
        picture_every == 1 || picture_every < 0) {
        fprintf(stderr, "usage: bench_writer -f FIFO [-S PIPE_BYTES] [-w PACKETS (1..320; 1..21 with -n)] [-n] "
                        "[-k PICTURE (2..)]\n");
        return 2;
    }
    return 0;
}

// Opens the FIFO without blocking and sets its pipe size (a refusal is only
// reported); the descriptor, or -1.
int open_fifo(const char *fifo, int pipe_size)
{
    // Read-write, so the open neither blocks nor fails while no reader is there.
    int fd = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(fifo);
        return -1;
    }
    if (pipe_size > 0 && fcntl(fd, F_SETPIPE_SZ, pipe_size) < 0)
        perror("F_SETPIPE_SZ");
    return fd;
}

// Paced with no chunk in flight: starts the next chunk once it is due, else
// sets *timeout to the milliseconds until then. False when the loop is to go
// round again at once (a chunk was started, or a wait below 1 ms was slept).
bool pace_wait(State &w, int *timeout)
{
    const uint64_t t = now_ns();
    if (t >= w.due) {
        w.pending = kPacePackets;
        w.sent = 0;
        stamp(w.pending, t);
        w.due += w.period_ns;
        if (w.due < t)  // fell behind by more than a period: do not catch up
            w.due = t + w.period_ns;
        return false;
    }
    *timeout = (int)((w.due - t) / 1000000);
    if (*timeout == 0) {
        // Below a millisecond: wait out the rest on the clock.
        timespec rest = {0, (long)(w.due - t)};
        nanosleep(&rest, nullptr);
        return false;
    }
    return true;
}

// Saturated: writes chunks of sat_packets (64 blocking ones, or one without
// blocking); 0, or -1 after a short or failed write.
int write_sat(const State &w)
{
    if (sat_blocking)
        fcntl(w.fd, F_SETFL, fcntl(w.fd, F_GETFL) & ~O_NONBLOCK);
    for (int k = 0; k < (sat_blocking ? 64 : 1); k++) {
        stamp(sat_packets, now_ns());
        ssize_t n = write(w.fd, chunk, sat_packets * kPacket);
        if (n == sat_packets * kPacket)
            next_seq += (uint64_t)sat_packets;
        else if (n >= 0 || errno != EAGAIN) {
            fprintf(stderr, "bench_writer: short write %zd\n", n);
            return -1;
        }
    }
    if (sat_blocking)
        fcntl(w.fd, F_SETFL, fcntl(w.fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

// Paced: writes what the FIFO takes of the chunk in flight; 0, or -1 when a
// write failed.
int write_paced(State &w)
{
    const int total = w.pending * kPacket;
    ssize_t n = write(w.fd, chunk + w.sent, total - w.sent);
    if (n > 0) {
        w.sent += (int)n;
        if (w.sent == total) {
            next_seq += (uint64_t)w.pending;
            w.pending = 0;
        }
    } else if (n < 0 && errno != EAGAIN) {
        perror("write");
        return -1;
    }
    return 0;
}

// Ends the chunk in flight before a command takes effect: the rest of a
// chunk begun is written blocking, so that the stream stays whole packets.
void finish_chunk(State &w)
{
    if (w.pending > 0 && w.sent > 0) {
        fcntl(w.fd, F_SETFL, fcntl(w.fd, F_GETFL) & ~O_NONBLOCK);
        ssize_t n = write(w.fd, chunk + w.sent, w.pending * kPacket - w.sent);
        (void)n;
        fcntl(w.fd, F_SETFL, fcntl(w.fd, F_GETFL) | O_NONBLOCK);
        next_seq += (uint64_t)w.pending;
    }
    w.pending = 0;
    w.sent = 0;
}

// Carries out one command and answers it; false for "quit" (which is
// answered with the count of packets written).
bool command(State &w, const char *line)
{
    if (strcmp(line, "sat") == 0) {
        w.mode = Mode::sat;
    } else if (strncmp(line, "pace ", 5) == 0) {
        w.mode = Mode::pace;
        w.period_ns = strtoull(line + 5, nullptr, 10) * 1000u;
        w.due = now_ns();
    } else if (strcmp(line, "stop") == 0) {
        w.mode = Mode::stopped;
    } else if (strcmp(line, "quit") == 0) {
        printf("written %" PRIu64 "\n", next_seq);
        return false;
    }
    printf("ok\n");
    return true;
}

// Reads from standard input and carries out each whole line; false at the
// end of the input or on "quit".
bool read_commands(State &w)
{
    ssize_t r = read(0, w.line + w.line_len, sizeof w.line - 1 - w.line_len);
    if (r <= 0)
        return false;
    w.line_len += (size_t)r;
    w.line[w.line_len] = '\0';
    char *nl;
    while ((nl = strchr(w.line, '\n')) != nullptr) {
        *nl = '\0';
        finish_chunk(w);
        if (!command(w, w.line))
            return false;
        const size_t used = (size_t)(nl + 1 - w.line);
        memmove(w.line, nl + 1, w.line_len - used + 1);
        w.line_len -= used;
    }
    return true;
}

}  // namespace

// Fills the FIFO as the commands say; 0 at "quit" or the end of standard
// input, 1 when the FIFO cannot be opened or written, 2 for bad options.
int main(int argc, char **argv)
{
    const char *fifo = nullptr;
    int pipe_size = 65536;
    if (parse_options(argc, argv, &fifo, &pipe_size) != 0)
        return 2;
    State w;
    w.fd = open_fifo(fifo, pipe_size);
    if (w.fd < 0)
        return 1;
    init_chunk();
    build_pmt_payload(pmt_payload, kProgram, kPid, kAudioPid);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {w.fd, 0, 0}};
        int timeout = -1;
        if (w.mode == Mode::sat || (w.mode == Mode::pace && w.pending > 0))
            fds[1].events = POLLOUT;
        else if (w.mode == Mode::pace && !pace_wait(w, &timeout))
            continue;
        int n = poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 1;
        }
        if ((fds[1].revents & POLLOUT) && (w.mode == Mode::sat ? write_sat(w) : write_paced(w)) < 0)
            return 1;
        if ((fds[0].revents & (POLLIN | POLLHUP)) && !read_commands(w))
            return 0;
    }
}
