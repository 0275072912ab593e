// Stream helpers for client programs: transport packets in UDP datagrams, whole reads.
#pragma once
#include <cstdint>
#include <netinet/in.h>

struct ts_udp_info {
    uint8_t buf[1316];
    int space;
    int sock;
};

// Sends data to addr in 1316-byte datagrams, keeping a rest in info for the
// next call; the last send's result, or 0 when nothing was sent.
int ts_udp_send(ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data, int len);

// Reads exactly size bytes; size, or the failed read's result.
int read_full(int fd, void *buf, int size);
