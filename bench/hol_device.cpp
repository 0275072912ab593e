// bench_hol_device: plays a DVB demux device for the head-of-line benchmark.
//
// A tuner delivers its transport stream at a constant bit rate whether or not
// anybody reads the device, and the device buffer drops what does not fit.
// This program does the same with a FIFO: the pipe is set to the size of the
// device buffer (F_SETPIPE_SZ, default 1 MiB), and every step of the clock
// (default 1 ms) the packets that fell due since the last step are written
// without blocking, in writes of at most 21 packets (3948 bytes, below
// PIPE_BUF, so each write goes in whole or not at all). A write refused with
// EAGAIN is a packet group lost in the device: counted, never retried.
//
// The stream: PMT (PID 0x1F4, a valid one-program PMT section, every 500th
// packet), audio (PID 0x1F6, every 20th) and video (PID 0x1F5, the rest), all
// payload-only with a continuity counter running per PID; dropped packets use
// up their counters as they would on the air. The last 16 bytes of every
// packet hold its sequence number (its index in the stream, from 0) and its
// stream time (monotonic ns at which the tuner delivered it: start + index *
// 1504 bits / rate), both 64-bit little-endian, so that viewers can tell
// lost packets, stream-time jumps and latency. With -w the time field holds
// the moment of the write() that carried the packet instead (the paced
// benchmark's added latency: device write to viewer receive).
//
//   bench_hol_device -f FIFO -r KBIT/S [-S PIPE_BYTES] [-s STEP_US] [-w]
//
// Commands on standard input, one a line, each answered on standard output:
//   start   the tuner starts delivering ("ok")
//   report  one JSON line of counts since start
//   quit    exit
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bench_util.h"

namespace {

constexpr int kGroup = 21;  // packets per write: 3948 bytes <= PIPE_BUF
constexpr uint16_t kPmtPid = 0x1F4, kVideoPid = 0x1F5, kAudioPid = 0x1F6;
constexpr uint16_t kProgram = 0x2B66;
constexpr int kTrailer = kPacket - 16;  // offset of sequence number and stream time

uint8_t pmt_payload[kPacket - 4];

uint8_t cc[3];  // next continuity counter of PMT, video, audio

// Fills p with packet number seq of the stream, delivered at stream time t.
void make_packet(uint8_t *p, uint64_t seq, uint64_t t)
{
    int k;
    uint16_t pid;
    if (seq % 500 == 0) {
        k = 0;
        pid = kPmtPid;
    } else if (seq % 20 == 10) {
        k = 2;
        pid = kAudioPid;
    } else {
        k = 1;
        pid = kVideoPid;
    }
    p[0] = 0x47;
    p[1] = (uint8_t)(pid >> 8);
    p[2] = (uint8_t)(pid & 0xFF);
    p[3] = (uint8_t)(0x10 | cc[k]);
    cc[k] = (uint8_t)((cc[k] + 1) & 0x0F);
    if (k == 0) {
        p[1] |= 0x40;  // payload unit start: the section begins here
        memcpy(p + 4, pmt_payload, sizeof pmt_payload);
    } else {
        memset(p + 4, k == 1 ? 0xAA : 0x55, kPacket - 4);
    }
    put64(p + kTrailer, seq);
    put64(p + kTrailer + 8, t);
}

struct Stats {
    uint64_t generated = 0, written = 0, dropped = 0, refused_writes = 0, writes = 0;
    uint64_t longest_drop_run = 0, drop_run = 0;  // packets lost back to back
    uint64_t first_drop_ns = 0, last_drop_ns = 0;
    uint64_t max_fill = 0;       // bytes in the FIFO, largest seen after a step
    uint64_t max_late_ns = 0;    // how late a step woke up (the model's own delay)
    uint64_t steps = 0;
};

Stats st;
uint64_t start_ns = 0;
bool stamp_write = false;  // -w: time of the write, not the stream time

// Prints the JSON line of the counts since start.
void report(int pipe_bytes, uint64_t rate_bps, int step_us)
{
    const double secs = start_ns ? (double)(now_ns() - start_ns) / 1e9 : 0.0;
    printf("{\"seconds\": %.3f, \"rate_bps\": %" PRIu64 ", \"pipe_bytes\": %d, \"step_us\": %d, "
           "\"generated\": %" PRIu64 ", \"written\": %" PRIu64 ", \"dropped\": %" PRIu64
           ", \"refused_writes\": %" PRIu64 ", \"writes\": %" PRIu64 ", \"longest_drop_run\": %" PRIu64
           ", \"first_drop_s\": %.3f, \"last_drop_s\": %.3f, \"max_fill\": %" PRIu64
           ", \"max_late_ms\": %.3f, \"steps\": %" PRIu64 "}\n",
           secs, rate_bps, pipe_bytes, step_us, st.generated, st.written, st.dropped, st.refused_writes,
           st.writes, st.longest_drop_run,
           st.first_drop_ns ? (double)(st.first_drop_ns - start_ns) / 1e9 : -1.0,
           st.last_drop_ns ? (double)(st.last_drop_ns - start_ns) / 1e9 : -1.0,
           st.max_fill, (double)st.max_late_ns / 1e6, st.steps);
}

uint8_t group[kGroup * kPacket];

// Writes the packets due up to time t; the FIFO takes them or they are lost.
void deliver(int fd, uint64_t t, uint64_t rate_bps)
{
    const uint64_t due = (uint64_t)((double)(t - start_ns) * (double)rate_bps / 1e9 / (kPacket * 8));
    while (st.generated < due) {
        const int n = (int)(due - st.generated < (uint64_t)kGroup ? due - st.generated : kGroup);
        const uint64_t written_at = stamp_write ? now_ns() : 0;
        for (int i = 0; i < n; i++) {
            const uint64_t seq = st.generated + (uint64_t)i;
            const uint64_t ts = stamp_write ? written_at
                : start_ns + (uint64_t)((double)seq * (kPacket * 8) * 1e9 / (double)rate_bps);
            make_packet(group + i * kPacket, seq, ts);
        }
        st.generated += (uint64_t)n;
        st.writes++;
        const ssize_t w = write(fd, group, (size_t)n * kPacket);
        if (w == (ssize_t)n * kPacket) {
            st.written += (uint64_t)n;
            st.drop_run = 0;
            continue;
        }
        if (w >= 0 || errno != EAGAIN) {
            fprintf(stderr, "bench_hol_device: write: %zd %s\n", w, strerror(errno));
            exit(1);
        }
        st.dropped += (uint64_t)n;
        st.refused_writes++;
        st.drop_run += (uint64_t)n;
        if (st.drop_run > st.longest_drop_run)
            st.longest_drop_run = st.drop_run;
        if (!st.first_drop_ns)
            st.first_drop_ns = t;
        st.last_drop_ns = t;
    }
    int fill = 0;
    if (ioctl(fd, FIONREAD, &fill) == 0 && (uint64_t)fill > st.max_fill)
        st.max_fill = (uint64_t)fill;
}

// The command line's settings.
struct Options {
    const char *fifo = nullptr;
    int pipe_bytes = 1 << 20, step_us = 1000;
    uint64_t rate_bps = 0;
};

// Reads the options into o (and -w into stamp_write); 0, or 2 when they are
// wrong (the usage is printed for a bad set).
int parse_options(int argc, char **argv, Options *o)
{
    int opt;
    while ((opt = getopt(argc, argv, "f:r:S:s:w")) != -1) {
        switch (opt) {
        case 'f': o->fifo = optarg; break;
        case 'r': o->rate_bps = strtoull(optarg, nullptr, 10) * 1000u; break;
        case 'S': o->pipe_bytes = atoi(optarg); break;
        case 's': o->step_us = atoi(optarg); break;
        case 'w': stamp_write = true; break;
        default: return 2;
        }
    }
    if (!o->fifo || o->rate_bps == 0 || o->pipe_bytes <= 0 || o->step_us <= 0) {
        fprintf(stderr, "usage: bench_hol_device -f FIFO -r KBIT/S [-S PIPE_BYTES] [-s STEP_US] [-w]\n");
        return 2;
    }
    return 0;
}

// Opens the FIFO without blocking and sets its pipe to o->pipe_bytes, which
// then holds the size the kernel gave; the descriptor, or -1.
int open_device(Options *o)
{
    // Read-write: the open neither blocks nor fails while the server holds no reader.
    const int fd = open(o->fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(o->fifo);
        return -1;
    }
    if (fcntl(fd, F_SETPIPE_SZ, o->pipe_bytes) < 0) {
        perror("F_SETPIPE_SZ");
        return -1;
    }
    o->pipe_bytes = fcntl(fd, F_GETPIPE_SZ);
    return fd;
}

char line[256];  // standard input not yet taken as commands
size_t have = 0;

// Carries out one command and answers it ("start" sets the tuner's start
// and *next); false for "quit".
bool command(const Options &o, const char *cmd, uint64_t *next)
{
    if (strcmp(cmd, "start") == 0 && !start_ns) {
        start_ns = *next = now_ns();
        printf("ok\n");
    } else if (strcmp(cmd, "report") == 0) {
        report(o.pipe_bytes, o.rate_bps, o.step_us);
    } else if (strcmp(cmd, "quit") == 0) {
        return false;
    } else {
        printf("ok\n");
    }
    return true;
}

// Takes what standard input has (waiting up to 100 ms while stopped, not at
// all once started) and carries out its whole lines; false at its end or on
// "quit".
bool read_commands(const Options &o, uint64_t *next)
{
    pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, start_ns ? 0 : 100) <= 0)
        return true;
    const ssize_t r = read(0, line + have, sizeof line - 1 - have);
    if (r <= 0)
        return false;
    have += (size_t)r;
    line[have] = '\0';
    char *nl;
    while ((nl = strchr(line, '\n')) != nullptr) {
        *nl = '\0';
        if (!command(o, line, next))
            return false;
        const size_t used = (size_t)(nl + 1 - line);
        memmove(line, nl + 1, have - used + 1);
        have -= used;
    }
    if (have >= sizeof line - 1)
        have = 0;
    return true;
}

// Sleeps until the next step of the clock after *next, which it advances;
// the time of waking up (a step late by more than 100 ms restarts the clock
// from there).
uint64_t wait_step(uint64_t *next, int step_us)
{
    *next += (uint64_t)step_us * 1000u;
    timespec ts = {(time_t)(*next / 1000000000u), (long)(*next % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const uint64_t t = now_ns();
    if (t - *next > st.max_late_ns)
        st.max_late_ns = t - *next;
    if (t > *next + 100000000u)  // asleep for more than 100 ms: take the clock as it is
        *next = t;
    st.steps++;
    return t;
}

}  // namespace

// Delivers the stream into the FIFO from "start" on; 0 at "quit" or the end
// of standard input, 1 when the FIFO cannot be set up, 2 for bad options.
int main(int argc, char **argv)
{
    Options o;
    if (parse_options(argc, argv, &o) != 0)
        return 2;
    const int fd = open_device(&o);
    if (fd < 0)
        return 1;
    build_pmt_payload(pmt_payload, kProgram, kVideoPid, kAudioPid);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    uint64_t next = now_ns();
    for (;;) {
        if (!read_commands(o, &next))
            return 0;
        if (start_ns)
            deliver(fd, wait_step(&next, o.step_us), o.rate_bps);
    }
}
