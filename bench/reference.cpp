// bench_ref: the least work of the fan-out, the yardstick the server is held to.
//
// One select() loop over the listener, the FIFOs and the clients. A readable
// FIFO gets one read() of at most 15040 bytes into a buffer behind a 4-byte
// interleaved header, and every client streaming it one send(): the framed
// bytes for RTSP, the bare bytes for HTTP. Requests get the replies the
// benchmark's clients expect and nothing more.
//
// Each -f adds a FIFO (up to 16); with -e REF after it, requests that contain
// REF stream that FIFO, the others the first. With -D MS, a FIFO whose read
// returned less than 15040 bytes is not watched again for MS milliseconds
// (select()'s timeout is the nearest such moment): the plain way to read a
// live stream in larger pieces.
//
//   bench_ref -f FIFO [-e REF] [-f FIFO [-e REF] ...] -P PORTFILE [-c SEC] [-D MS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <ctime>
#include <unistd.h>

static const char HEADER[] = "HTTP/1.1 200 OK\r\nServer: TARVO\r\nContent-Type: video/mpeg2\r\n\r\n";

namespace {

constexpr int kBlock = 15040;
constexpr int kDevs = 16;

struct Dev {
    const char *path = nullptr, *ref = nullptr;
    int fd = -1, streaming = 0;
    long long rest_until = 0;  // ns, monotonic: not watched before
};

// The monotonic clock in nanoseconds.
long long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A client: its socket (> 0 open, -1 closed), the device it streams and how.
struct Client {
    int fd, dev;
    bool rtsp, on;
};

Dev devs[kDevs];
int ndev = 0;
const char *port_file = nullptr;
int limit = 3, delay_ms = 0;  // the send time limit (s); the rest after a short read (ms)
Client cl[64] = {};
int ncl = 0;
int lis = -1, top = -1;  // the listener; the highest descriptor watched
fd_set master;           // the listener and the clients
unsigned char buf[4 + kBlock] = {0x24, 0x00};
char req[2048];

// Reads the options into the globals; 0, or 2 when they are wrong.
int parse_options(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "f:e:P:c:D:")) != -1) {
        if (opt == 'f' && ndev < kDevs)
            devs[ndev++].path = optarg;
        else if (opt == 'e' && ndev > 0)
            devs[ndev - 1].ref = optarg;
        else if (opt == 'P')
            port_file = optarg;
        else if (opt == 'c')
            limit = atoi(optarg);
        else if (opt == 'D')
            delay_ms = atoi(optarg);
        else
            return 2;
    }
    return ndev == 0 || !port_file ? 2 : 0;
}

// Opens the listener's socket and the FIFOs; false when one fails.
bool open_all()
{
    lis = socket(AF_INET, SOCK_STREAM, 0);
    top = lis;
    for (int d = 0; d < ndev; d++) {
        devs[d].fd = open(devs[d].path, O_RDWR | O_NONBLOCK);
        if (devs[d].fd < 0)
            return false;
        top = devs[d].fd > top ? devs[d].fd : top;
    }
    return true;
}

// Listens on a free loopback port and writes it to the port file (whole,
// by a rename); false when that fails.
bool listen_and_tell()
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(lis, (sockaddr *)&a, sizeof a) < 0 || listen(lis, 64) < 0 || getsockname(lis, (sockaddr *)&a, &alen) < 0)
        return false;
    std::string tmp = std::string(port_file) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "%d\n", ntohs(a.sin_port));
    fclose(f);
    rename(tmp.c_str(), port_file);
    return true;
}

// Adds to rd the FIFOs that are streamed and not resting; the wait until
// the first resting one may be read again in *tv, and tv, or null when none
// rests.
timeval *watch_devices(fd_set *rd, timeval *tv)
{
    long long now = delay_ms > 0 ? now_ns() : 0, next = 0;  // no clock without -D
    for (int d = 0; d < ndev; d++) {
        if (!devs[d].streaming)
            continue;
        if (devs[d].rest_until <= now)
            FD_SET(devs[d].fd, rd);
        else if (!next || devs[d].rest_until < next)
            next = devs[d].rest_until;
    }
    if (!next)
        return nullptr;
    tv->tv_sec = (time_t)((next - now) / 1000000000LL);
    tv->tv_usec = (suseconds_t)((next - now) % 1000000000LL / 1000);
    return tv;
}

// One read of FIFO d, sent to each client streaming it (framed for RTSP); a
// client whose send falls short stops streaming.
void fan_out(int d)
{
    int n = (int)read(devs[d].fd, buf + 4, kBlock);
    if (delay_ms > 0 && n < kBlock)
        devs[d].rest_until = now_ns() + delay_ms * 1000000LL;
    buf[2] = (unsigned char)(n >> 8);
    buf[3] = (unsigned char)n;
    for (int i = 0; n > 0 && i < ncl; i++)
        if (cl[i].on && cl[i].dev == d &&
            (cl[i].rtsp ? send(cl[i].fd, buf, n + 4, 0) != n + 4 : send(cl[i].fd, buf + 4, n, 0) != n))
            cl[i].on = false, devs[d].streaming--;
}

// Accepts a client with the send time limit; false when accept fails or the
// descriptor is too high for select().
bool accept_client()
{
    timeval snd = {limit, 0};
    int fd = accept(lis, nullptr, nullptr);
    if (fd < 0 || fd >= FD_SETSIZE)
        return false;
    cl[ncl++].fd = fd;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    FD_SET(fd, &master);
    top = fd > top ? fd : top;
    return true;
}

// Answers what client i sent (a GET with the stream header, anything else
// with an RTSP 200 of its CSeq); GET and DESCRIBE start its stream, of the
// FIFO whose REF the request contains, else the first. A closed connection
// is dropped.
void serve_request(int i)
{
    int n = (int)recv(cl[i].fd, req, sizeof req - 1, 0);
    if (n <= 0) {
        FD_CLR(cl[i].fd, &master);
        close(cl[i].fd);
        cl[i].fd = -1;
        devs[cl[i].dev].streaming -= cl[i].on;
        cl[i].on = false;
        return;
    }
    req[n] = '\0';
    const char *cseq = strstr(req, "CSeq: ");
    char reply[128];
    int len = snprintf(reply, sizeof reply, "RTSP/1.0 200 OK\r\nCSeq: %d\r\n\r\n", cseq ? atoi(cseq + 6) : 0);
    if (strncmp(req, "GET ", 4) == 0)
        send(cl[i].fd, HEADER, sizeof HEADER - 1, 0);
    else
        send(cl[i].fd, reply, len, 0);
    if (!cl[i].on && (strncmp(req, "GET ", 4) == 0 || strncmp(req, "DESCRIBE ", 9) == 0)) {
        int d = 0;
        for (int k = 0; k < ndev; k++)
            if (devs[k].ref && strstr(req, devs[k].ref))
                d = k;
        cl[i].rtsp = req[0] == 'D';
        cl[i].on = true;
        cl[i].dev = d;
        devs[d].streaming++;
    }
}

}  // namespace

// Serves the clients from the FIFOs until an error; 1 then, 2 for bad options.
int main(int argc, char **argv)
{
    if (parse_options(argc, argv) != 0)
        return 2;
    if (!open_all() || !listen_and_tell())
        return 1;
    FD_ZERO(&master);
    FD_SET(lis, &master);
    for (;;) {
        fd_set rd = master;
        timeval tv = {0, 0};
        if (select(top + 1, &rd, nullptr, nullptr, watch_devices(&rd, &tv)) < 0)
            return 1;
        for (int d = 0; d < ndev; d++)
            if (devs[d].streaming && FD_ISSET(devs[d].fd, &rd))
                fan_out(d);
        if (FD_ISSET(lis, &rd) && ncl < 64 && !accept_client())
            return 1;
        for (int i = 0; i < ncl; i++)
            if (cl[i].fd > 0 && FD_ISSET(cl[i].fd, &rd))
                serve_request(i);
    }
}
