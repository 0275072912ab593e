// Stream helpers for client programs: transport packets in UDP datagrams, whole reads.
#include "streamhlp.h"

#include <cstring>
#include <unistd.h>

// Sends one 1316-byte datagram to addr.
static int udp_datagram(const ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data)
{
    return (int)sendto(info->sock, data, sizeof info->buf, 0, (const sockaddr *)addr, sizeof *addr);
}

int ts_udp_send(ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data, int len)
{
    const int full = (int)sizeof info->buf;
    int rc = 0;
    if (info->space > 0) {
        uint8_t *tail = info->buf + (full - info->space);
        if (len < info->space) {
            memcpy(tail, data, len);
            info->space -= len;
            return 0;
        }
        memcpy(tail, data, info->space);
        data += info->space;
        len -= info->space;
        info->space = 0;
        rc = udp_datagram(info, addr, info->buf);
        if (rc < 0)
            return rc;
    }
    for (; len >= full; data += full, len -= full) {
        rc = udp_datagram(info, addr, data);
        if (rc < 0)
            return rc;
    }
    if (len > 0) {
        memcpy(info->buf, data, len);
        info->space = full - len;
    }
    return rc;
}

int read_full(int fd, void *buf, int size)
{
    uint8_t *p = (uint8_t *)buf;
    int got = 0;
    while (got < size) {
        int n = (int)read(fd, p + got, size - got);
        if (n <= 0)
            return n;
        got += n;
    }
    return size;
}
