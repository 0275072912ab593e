// bench_ref: the least work of the fan-out, the yardstick the server is held to.
//
// One select() loop over the listener, the FIFO and the clients. A readable
// FIFO gets one read() of at most 15040 bytes into a buffer behind a 4-byte
// interleaved header, and every streaming client one send(): the framed bytes
// for RTSP, the bare bytes for HTTP. Requests get the replies the benchmark's
// clients expect and nothing more.
//
//   bench_ref -f FIFO -P PORTFILE [-c SEC]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

static const char HEADER[] = "HTTP/1.1 200 OK\r\nServer: TARVO\r\nContent-Type: video/mpeg2\r\n\r\n";

int main(int argc, char **argv)
{
    const char *fifo = nullptr, *port_file = nullptr;
    int limit = 3, opt;
    while ((opt = getopt(argc, argv, "f:P:c:")) != -1)
        opt == 'f' ? (void)(fifo = optarg) : opt == 'P' ? (void)(port_file = optarg) : (void)(limit = atoi(optarg));
    if (!fifo || !port_file)
        return 2;
    int lis = socket(AF_INET, SOCK_STREAM, 0), dev = open(fifo, O_RDWR | O_NONBLOCK);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (dev < 0 || bind(lis, (sockaddr *)&a, sizeof a) < 0 || listen(lis, 64) < 0 || getsockname(lis, (sockaddr *)&a, &alen) < 0)
        return 1;
    std::string tmp = std::string(port_file) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return 1;
    fprintf(f, "%d\n", ntohs(a.sin_port));
    fclose(f);
    rename(tmp.c_str(), port_file);

    struct { int fd; bool rtsp, on; } cl[64] = {};
    int ncl = 0, streaming = 0;
    static unsigned char buf[4 + 15040] = {0x24, 0x00};
    char req[2048];
    fd_set master, rd;
    FD_ZERO(&master);
    FD_SET(lis, &master);
    int top = lis > dev ? lis : dev;
    for (;;) {
        rd = master;
        if (select(top + 1, &rd, nullptr, nullptr, nullptr) < 0)
            return 1;
        if (streaming && FD_ISSET(dev, &rd)) {
            int n = (int)read(dev, buf + 4, 15040);
            buf[2] = (unsigned char)(n >> 8);
            buf[3] = (unsigned char)n;
            for (int i = 0; n > 0 && i < ncl; i++)
                if (cl[i].on && (cl[i].rtsp ? send(cl[i].fd, buf, n + 4, 0) != n + 4 : send(cl[i].fd, buf + 4, n, 0) != n))
                    cl[i].on = false, streaming--;
            if (!streaming)
                FD_CLR(dev, &master);
        }
        if (FD_ISSET(lis, &rd) && ncl < 64) {
            timeval tv = {limit, 0};
            int fd = accept(lis, nullptr, nullptr);
            if (fd < 0 || fd >= FD_SETSIZE)
                return 1;
            cl[ncl++].fd = fd;
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            FD_SET(fd, &master);
            top = fd > top ? fd : top;
        }
        for (int i = 0; i < ncl; i++) {
            if (cl[i].fd <= 0 || !FD_ISSET(cl[i].fd, &rd))
                continue;
            int n = (int)recv(cl[i].fd, req, sizeof req - 1, 0);
            if (n <= 0) {
                FD_CLR(cl[i].fd, &master);
                close(cl[i].fd);
                cl[i].fd = -1;
                streaming -= cl[i].on;
                cl[i].on = false;
                if (!streaming)
                    FD_CLR(dev, &master);
                continue;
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
                cl[i].rtsp = req[0] == 'D';
                cl[i].on = true;
                streaming++;
                FD_SET(dev, &master);
            }
        }
    }
}
