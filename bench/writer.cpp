// bench_writer: plays the demux device for the fan-out benchmark.
//
// Writes 188-byte transport packets into a FIFO. Every packet is on PID 0x1F5
// and carries in its payload a sequence number (its index among all packets
// written, from 0) and the monotonic time in ns at which its chunk was handed
// to write(), so client readers can tell the latency from the FIFO to them.
// The pipe size is set to PIPE_BYTES (default 65536, the Linux default).
//
//   bench_writer -f FIFO [-S PIPE_BYTES] [-w PACKETS] [-n]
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
constexpr int kPacePackets = 80;  // 15040 bytes
constexpr int kMaxPackets = 320;
int sat_packets = 80;
bool sat_blocking = true;

uint8_t chunk[kMaxPackets * kPacket];
uint64_t next_seq = 0;

// Numbers and stamps the first count packets of the chunk.
void stamp(int count, uint64_t t)
{
    for (int i = 0; i < count; i++) {
        uint8_t *p = chunk + i * kPacket;
        const uint64_t seq = next_seq + (uint64_t)i;
        p[3] = (uint8_t)(0x10 | (seq & 0x0F));
        put64(p + 4, seq);
        put64(p + 12, t);
    }
}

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

}  // namespace

int main(int argc, char **argv)
{
    const char *fifo = nullptr;
    int pipe_size = 65536;
    int opt;
    while ((opt = getopt(argc, argv, "f:S:w:n")) != -1) {
        if (opt == 'f')
            fifo = optarg;
        else if (opt == 'w')
            sat_packets = atoi(optarg);
        else if (opt == 'n')
            sat_blocking = false;
        else if (opt == 'S')
            pipe_size = atoi(optarg);
        else
            return 2;
    }
    if (!fifo || sat_packets <= 0 || sat_packets > kMaxPackets || (!sat_blocking && sat_packets * kPacket > 4096)) {
        fprintf(stderr, "usage: bench_writer -f FIFO [-S PIPE_BYTES] [-w PACKETS (1..320; 1..21 with -n)] [-n]\n");
        return 2;
    }
    // Read-write, so the open neither blocks nor fails while no reader is there.
    int fd = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(fifo);
        return 1;
    }
    if (pipe_size > 0 && fcntl(fd, F_SETPIPE_SZ, pipe_size) < 0)
        perror("F_SETPIPE_SZ");
    init_chunk();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Mode mode = Mode::stopped;
    uint64_t period_ns = 0, due = 0;
    int pending = 0, sent = 0;  // pace: packets of the current chunk, bytes of it written
    char line[256];
    size_t line_len = 0;
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {fd, 0, 0}};
        int timeout = -1;
        if (mode == Mode::sat || (mode == Mode::pace && pending > 0)) {
            fds[1].events = POLLOUT;
        } else if (mode == Mode::pace) {
            const uint64_t t = now_ns();
            if (t >= due) {
                pending = kPacePackets;
                sent = 0;
                stamp(pending, t);
                due += period_ns;
                if (due < t)  // fell behind by more than a period: do not catch up
                    due = t + period_ns;
                continue;
            }
            timeout = (int)((due - t) / 1000000);
            if (timeout == 0) {
                // Below a millisecond: wait out the rest on the clock.
                timespec rest = {0, (long)(due - t)};
                nanosleep(&rest, nullptr);
                continue;
            }
        }
        int n = poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 1;
        }
        if (fds[1].revents & POLLOUT) {
            if (mode == Mode::sat) {
                if (sat_blocking)
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                for (int k = 0; k < (sat_blocking ? 64 : 1); k++) {
                    stamp(sat_packets, now_ns());
                    ssize_t w = write(fd, chunk, sat_packets * kPacket);
                    if (w == sat_packets * kPacket)
                        next_seq += (uint64_t)sat_packets;
                    else if (w >= 0 || errno != EAGAIN) {
                        fprintf(stderr, "bench_writer: short write %zd\n", w);
                        return 1;
                    }
                }
                if (sat_blocking)
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            } else {
                const int total = pending * kPacket;
                ssize_t w = write(fd, chunk + sent, total - sent);
                if (w > 0) {
                    sent += (int)w;
                    if (sent == total) {
                        next_seq += (uint64_t)pending;
                        pending = 0;
                    }
                } else if (w < 0 && errno != EAGAIN) {
                    perror("write");
                    return 1;
                }
            }
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t r = read(0, line + line_len, sizeof line - 1 - line_len);
        if (r <= 0)
            return 0;
        line_len += (size_t)r;
        line[line_len] = '\0';
        char *nl;
        while ((nl = strchr(line, '\n')) != nullptr) {
            *nl = '\0';
            if (pending > 0 && sent > 0) {
                // Finish the chunk in flight first, so the stream stays whole packets.
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                ssize_t w = write(fd, chunk + sent, pending * kPacket - sent);
                (void)w;
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                next_seq += (uint64_t)pending;
            }
            pending = 0;
            sent = 0;
            if (strcmp(line, "sat") == 0) {
                mode = Mode::sat;
            } else if (strncmp(line, "pace ", 5) == 0) {
                mode = Mode::pace;
                period_ns = strtoull(line + 5, nullptr, 10) * 1000u;
                due = now_ns();
            } else if (strcmp(line, "stop") == 0) {
                mode = Mode::stopped;
            } else if (strcmp(line, "quit") == 0) {
                printf("written %" PRIu64 "\n", next_seq);
                return 0;
            }
            printf("ok\n");
            const size_t used = (size_t)(nl + 1 - line);
            memmove(line, nl + 1, line_len - used + 1);
            line_len -= used;
        }
    }
}
