// The log's budget; see logbudget.h.
#include "log/logbudget.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/settings.h"

namespace {

// A token bucket in thousandths of a line: refilled by per_sec lines a second up to burst.
struct bucket {
    int64_t milli;
    int64_t at;  // when it was last refilled
};

struct peer_budget {
    net_peer peer;        // peer_key of the peer
    bool used;
    bucket lines;
    unsigned suppressed;  // lines dropped since the last report
    int64_t last_ms;      // the last line charged to it
    int64_t report_ms;    // the first line dropped since the last report
};

peer_budget peers[LOG_PEERS];
int suppressing;  // peers whose suppressed lines are not reported yet: a tick without any does nothing
bucket all_lines = {-1, 0};  // -1: to be filled at the first line
int current = -1;            // index in peers, -1: none yet
int64_t clock_now = 0;

// Refills b for the time since it was last refilled; true (and one line
// taken) when a whole line is in it.
bool take(bucket *b, int64_t per_sec, int64_t now)
{
    const int64_t burst = per_sec * LOG_BURST_SECONDS;
    if (b->milli < 0)
        b->milli = burst * 1000;
    if (now > b->at) {
        const int64_t full = (int64_t)burst * 1000;
        const int64_t gain = (now - b->at) * per_sec;
        b->milli = gain >= full - b->milli ? full : b->milli + gain;
        b->at = now;
    }
    if (b->milli < 1000)
        return false;
    b->milli -= 1000;
    return true;
}

// Writes all of text to fd, past interruptions; what is not taken is lost.
void write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

// The peer's name in a report: its address (an IPv6 one as its /64;
// written into buf, size bytes), "receiver" or "server".
const char *peer_name(const net_peer *peer, char *buf, int size)
{
    if (peer_same_host(peer, &LOG_SERVER))
        return "server";
    if (peer_same_host(peer, &LOG_RECEIVER))
        return "receiver";
    const int n = peer_host_text(peer, buf, size);
    if (n < 0 || (peer->family == PEER_V6 && snprintf(buf + n, (size_t)(size - n), "/64") != 3))
        return "?";
    return buf;
}

// Writes the report of p's dropped lines to standard output and clears the count.
void report(peer_budget *p)
{
    char name[PEER_TEXT_SIZE];
    char line[PEER_TEXT_SIZE + 40];
    const int n =
        snprintf(line, sizeof line, "%s: %u lines suppressed\n", peer_name(&p->peer, name, sizeof name), p->suppressed);
    if (n > 0 && n < (int)sizeof line)
        write_all(STDOUT_FILENO, line, (size_t)n);
    if (p->suppressed > 0)
        suppressing--;
    p->suppressed = 0;
}

// The entry of peer: its own, a free one, or the one quiet longest (its
// report written first).
int entry_of(const net_peer *peer)
{
    int free_at = -1, oldest = 0;
    for (int i = 0; i < LOG_PEERS; i++) {
        if (peers[i].used && peer_same_host(&peers[i].peer, peer))
            return i;
        if (!peers[i].used && free_at < 0)
            free_at = i;
        if (peers[i].last_ms < peers[oldest].last_ms)
            oldest = i;
    }
    const int i = free_at >= 0 ? free_at : oldest;
    if (peers[i].used && peers[i].suppressed > 0)
        report(&peers[i]);
    peers[i] = peer_budget{*peer, true, {-1, clock_now}, 0, clock_now, 0};
    return i;
}

// What a stream through the budget knows between its writes.
struct stream_state {
    int fd;
    bool mid_line;  // the last write ended within a line
    bool dropping;  // that line is dropped
};

stream_state out_state = {STDOUT_FILENO, false, false};
stream_state err_state = {STDERR_FILENO, false, false};

// The stdio write function of both streams: each line that begins here is
// charged (written or dropped whole).
ssize_t budget_write(void *cookie, const char *buf, size_t size)
{
    stream_state *s = (stream_state *)cookie;
    size_t at = 0;
    while (at < size) {
        if (!s->mid_line)
            s->dropping = !log_line_allowed();
        const char *lf = (const char *)memchr(buf + at, '\n', size - at);
        const size_t end = lf ? (size_t)(lf - buf) + 1 : size;
        if (!s->dropping)
            write_all(s->fd, buf + at, end - at);
        s->mid_line = lf == nullptr;
        at = end;
    }
    return (ssize_t)size;
}

}  // namespace

bool log_line_allowed()
{
    if (cfg.log_peer_per_sec <= 0)
        return true;
    if (current < 0)
        current = entry_of(&LOG_SERVER);
    peer_budget *p = &peers[current];
    p->last_ms = clock_now;
    if (take(&p->lines, cfg.log_peer_per_sec, clock_now) &&
        take(&all_lines, (int64_t)cfg.log_peer_per_sec * LOG_ALL_FACTOR, clock_now))
        return true;
    if (p->suppressed++ == 0) {
        p->report_ms = clock_now;
        suppressing++;
    }
    return false;
}

void log_peer(const net_peer *peer, int64_t now)
{
    if (now > clock_now)
        clock_now = now;
    const net_peer key = peer_key(peer);
    if (current < 0 || !peers[current].used || !peer_same_host(&peers[current].peer, &key))
        current = entry_of(&key);
}

void log_budget_tick(int64_t now)
{
    if (now > clock_now)
        clock_now = now;
    if (suppressing == 0)
        return;
    for (peer_budget &p : peers)
        if (p.used && p.suppressed > 0 && (now - p.last_ms >= 1000 || now - p.report_ms >= 60000))
            report(&p);
}

void log_budget_reset()
{
    for (peer_budget &p : peers)
        p = peer_budget{};
    suppressing = 0;
    all_lines = bucket{-1, clock_now};
    current = -1;
}

int log_budget_install()
{
#if defined(__GLIBC__)
    static const cookie_io_functions_t io = {nullptr, budget_write, nullptr, nullptr};
    static char out_buf[4096];
    FILE *out = fopencookie(&out_state, "w", io);
    FILE *err = fopencookie(&err_state, "w", io);
    if (!out || !err)
        return -1;
    fflush(stdout);
    fflush(stderr);
    setvbuf(out, out_buf, _IOLBF, sizeof out_buf);
    setvbuf(err, nullptr, _IONBF, 0);
    stdout = out;
    stderr = err;
    return 0;
#else
    return -1;
#endif
}
