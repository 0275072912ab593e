// Scripted sessions against the server's handlers; see session.h.
#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvbsu.h"
#include "sdp_body.h"
#include "shim.h"
#include "sockhlp.h"
#include "tschangepat.h"

namespace session {
namespace {

constexpr int CONNS = 10;

struct Conn {
    client_info *slot = nullptr;
    int fd = -1;
    unsigned gen = 0;
};

Conn conns[CONNS];
const char *conn_roles = "";
// Also checks what is left once every client has gone (FUZZ_LEAKS=0: not).
const bool check_leaks = getenv("FUZZ_LEAKS") == nullptr || strcmp(getenv("FUZZ_LEAKS"), "0") != 0;

// The event loop's receive buffer: 2056 bytes, of which a read fills at most
// 2047 and a NUL; what lies behind the NUL is left from earlier reads.
char rbuf[RECV_BUF_SIZE];

// The connection whose data is being handled (-1: none), and how many sends
// it got so far in this step.
int data_fd = -1;
int data_sends = 0;
bool data_file = false;  // the step's first reply opened a file body

client_info *slot_of(int fd)
{
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock == fd)
            return &client_infos[i];
    return nullptr;
}

bool alive(const Conn &c)
{
    return c.slot && shim::is_client(c.fd) && shim::generation(c.fd) == c.gen && c.slot->sock == c.fd;
}

bool starts(const uint8_t *data, size_t len, const char *text)
{
    const size_t n = strlen(text);
    return len >= n && memcmp(data, text, n) == 0;
}

bool equals(const uint8_t *data, size_t len, const char *text)
{
    return len == strlen(text) && memcmp(data, text, len) == 0;
}

void check_control_reply(const uint8_t *data, size_t len)
{
    if (equals(data, len, g_OK) || equals(data, len, g_FAIL))
        return;
    size_t i = 0;
    while (i < len && data[i] >= '0' && data[i] <= '9')
        i++;
    // The GETTIME reply: seconds, a space and OK, at most 16 bytes.
    if (i == 0 || len > 16 || !equals(data + i, len - i, " OK.\r\n"))
        shim::fail("control reply '%.*s'", (int)len, (const char *)data);
}

void check_rtsp_reply(const uint8_t *data, size_t len)
{
    const char *text = (const char *)data;
    if (len >= RTSP_REPLY_SIZE)
        shim::fail("RTSP reply of %zu bytes", len);
    if (!starts(data, len, "RTSP/1.0 200 OK\r\n") && !starts(data, len, "RTSP/1.0 500 OK\r\n"))
        shim::fail("RTSP reply '%.*s'", (int)len, text);
    if (memchr(data, '\0', len))
        shim::fail("RTSP reply with a NUL byte");
    const char *end = (const char *)memmem(text, len, "\r\n\r\n", 4);
    if (!end)
        shim::fail("RTSP reply without the end of its header: '%.*s'", (int)len, text);
    if (!memmem(text, end - text, "CSeq: ", 6))
        shim::fail("RTSP reply without CSeq: '%.*s'", (int)len, text);
    // Only DESCRIBE has a body: the SDP text. The URL quoted in Content-Base
    // is the client's own and may hold line ends, so the body is found from
    // the end of the reply.
    if (memmem(text, len, "Content-Length: ", 16)) {
        const size_t body = sizeof SDP_BODY - 1;
        if (!memmem(text, end - text + 4, "Content-Length: 131\r\n", 21) || len < body + 4 ||
            memcmp(text + len - body, SDP_BODY, body) != 0 || memcmp(text + len - body - 4, "\r\n\r\n", 4) != 0)
            shim::fail("DESCRIBE reply that does not end with its 131-byte body: '%.*s'", (int)len, text);
    } else if (end + 4 != text + len) {
        shim::fail("RTSP reply with bytes after its header and no Content-Length: '%.*s'", (int)len, text);
    }
}

// What a client connection may get from the server.
void on_send(int fd, const uint8_t *data, size_t len)
{
    client_info *c = slot_of(fd);
    if (!c)
        shim::fail("send to fake descriptor %d, which no client slot holds", fd);
    if (data_fd < 0) {
        // The fan-out: RTSP clients get '$' frames, the others whole packets.
        if (c->flags & CLI_RTSP) {
            if (len < 4 || data[0] != 0x24 || data[1] != 0 || (size_t)(data[2] << 8 | data[3]) != len - 4)
                shim::fail("RTSP frame of %zu bytes with a wrong header", len);
        } else if (len == 0 || len % TS_PACKET_SIZE != 0 || data[0] != 0x47) {
            shim::fail("stream data of %zu bytes that is not whole packets", len);
        }
        return;
    }
    if (fd != data_fd)
        shim::fail("data from %d answered on another connection %d", data_fd, fd);
    const int nth = data_sends++;
    if (c->flags & CLI_CTRL) {
        check_control_reply(data, len);
    } else if (c->flags & CLI_STREAM) {
        if (!equals(data, len, g_STREAM_RESP) || nth > 0)
            shim::fail("stream channel reply '%.*s'", (int)len, (const char *)data);
    } else if (c->flags & (CLI_RTSP | CLI_HTTP)) {
        // An HTTP connection may go on with RTSP requests and the other way
        // round: the message decides the kind of reply.
        if (nth == 0 && starts(data, len, "RTSP/1.0 ")) {
            check_rtsp_reply(data, len);
        } else if (nth == 0) {
            if (!equals(data, len, g_STREAM_RESP) && !equals(data, len, "HTTP/1.0 404 Not Found\r\n\r\n") &&
                !equals(data, len, "HTTP/1.0 200 OK\r\n\r\n"))
                shim::fail("HTTP reply '%.*s'", (int)len, (const char *)data);
            data_file = equals(data, len, "HTTP/1.0 200 OK\r\n\r\n");
        } else if (!data_file) {
            shim::fail("second reply '%.*s' to one request", (int)len, (const char *)data);
        }
    } else {
        shim::fail("reply to a client with flags 0x%x", c->flags);
    }
}

// The tables after a step of the loop.
void check()
{
    if (client_info_count < 0 || client_info_count > CLIENT_MAX)
        shim::fail("client_info_count %d", client_info_count);
    if (demux_count < 0 || demux_count > DEMUX_MAX)
        shim::fail("demux_count %d", demux_count);
    for (int i = 0; i < CLIENT_MAX; i++) {
        const client_info *c = &client_infos[i];
        if (i >= client_info_count && c->sock != 0)
            shim::fail("slot %d in use above client_info_count %d", i, client_info_count);
        if (c->sock <= 0) {
            if (c->pair || c->next || c->demux)
                shim::fail("closed slot %d still linked (pair %p next %p demux %p)", i,
                           (void *)c->pair, (void *)c->next, (void *)c->demux);
            continue;
        }
        if (!shim::is_client(c->sock))
            shim::fail("slot %d holds descriptor %d, which is no open connection", i, c->sock);
        for (int j = 0; j < i; j++)
            if (client_infos[j].sock == c->sock)
                shim::fail("slots %d and %d hold the same descriptor %d", j, i, c->sock);
        if (const client_info *p = c->pair) {
            if (p < client_infos || p >= client_infos + CLIENT_MAX || p == c)
                shim::fail("slot %d paired with %p", i, (const void *)p);
            if (p->sock <= 0 || p->pair != c)
                shim::fail("slot %d paired with slot %d, which is %s", i, (int)(p - client_infos),
                           p->sock <= 0 ? "closed" : "paired elsewhere");
        }
        if (c->demux && (c->demux < demux_infos || c->demux >= demux_infos + DEMUX_MAX))
            shim::fail("slot %d tuned to %p", i, (const void *)c->demux);
    }

    bool on_chain[CLIENT_MAX] = {};
    int em2_count = 0, device_count = 0;
    for (int i = 0; i < DEMUX_MAX; i++) {
        const demux_info *d = &demux_infos[i];
        if (i >= demux_count && (d->fd != 0 || d->clients || d->em2_sock != 0))
            shim::fail("demux slot %d in use above demux_count %d", i, demux_count);
        int steps = 0;
        for (const client_info *c = d->clients; c; c = c->next) {
            if (++steps > CLIENT_MAX)
                shim::fail("chain of demux %d does not end", i);
            if (c < client_infos || c >= client_infos + CLIENT_MAX)
                shim::fail("chain of demux %d holds %p", i, (const void *)c);
            const int idx = (int)(c - client_infos);
            if (c->sock <= 0)
                shim::fail("chain of demux %d holds closed slot %d", i, idx);
            if (on_chain[idx])
                shim::fail("slot %d is on two chains (or twice on one)", idx);
            on_chain[idx] = true;
        }
        if (d->pid_count < 0 || d->pid_count > DEMUX_PIDS)
            shim::fail("demux %d pid_count %d", i, d->pid_count);
        if (d->fd > 0) {
            device_count++;
            if (!shim::is_device(d->fd))
                shim::fail("demux %d holds device %d, which is not open", i, d->fd);
            for (int j = 0; j < i; j++)
                if (demux_infos[j].fd == d->fd)
                    shim::fail("demux %d and %d hold the same device %d", j, i, d->fd);
        }
        if (d->em2_sock > 0) {
            em2_count++;
            if (!shim::is_receiver(d->em2_sock))
                shim::fail("demux %d holds em2 socket %d, which is not open", i, d->em2_sock);
            for (int j = 0; j < i; j++)
                if (demux_infos[j].em2_sock == d->em2_sock)
                    shim::fail("demux %d and %d hold the same em2 socket %d", j, i, d->em2_sock);
        }
    }
    for (int fd = 0; fd < FD_SETSIZE; fd++) {
        if (fd % 64 == 0) {  // skip empty words of the set quickly
            uint64_t word;
            memcpy(&word, (const char *)&master + fd / 8, sizeof word);
            if (word == 0) {
                fd += 63;
                continue;
            }
        }
        if (!FD_ISSET(fd, &master))
            continue;
        if (!shim::fd_open(fd))
            shim::fail("the watched set holds descriptor %d, which is not open", fd);
        if (fd > fdmax)
            shim::fail("watched descriptor %d above fdmax %d", fd, fdmax);
    }
    if (shim::receivers_open() != em2_count)
        shim::fail("%d receiver connections open, %d held as em2 sockets", shim::receivers_open(),
                   em2_count);
    if (shim::devices_open() != device_count)
        shim::fail("%d demux devices open, %d held by demux slots", shim::devices_open(), device_count);
}

// With every client gone, what a demux slot still holds must be on its way
// out: an open device only when it is watched (its next read finds no client
// and gives the demux up), an em2 socket only next to such a device.
void check_left_over()
{
    for (int i = 0; i < demux_count; i++) {
        const demux_info *d = &demux_infos[i];
        const bool reaped = d->fd > 0 && FD_ISSET(d->fd, &master);
        if ((d->fd > 0 || d->em2_sock > 0) && !reaped)
            shim::fail("no client left, but demux %d keeps device %d and em2 socket %d (%s)", i, d->fd,
                       d->em2_sock, d->fd > 0 ? "device not watched" : "no device");
    }
}

unsigned role_flags(char role)
{
    switch (role) {
    case 'c': return CLI_CTRL;
    case 's': return CLI_STREAM;
    case 'n': return CLI_CTRL | CLI_NEW;
    case 'm': return CLI_STREAM | CLI_NEW;
    default: return CLI_RTSP;
    }
}

// A connection accepted as on_accept does it; false when it is refused.
bool accept_conn(int k)
{
    Conn &c = conns[k];
    c = Conn();
    const int fd = shim::client_open();
    if (fd < 0)
        return false;
    addToMaster(fd);
    client_info *slot = get_FreeClient();
    if (!slot) {
        removeFromMaster(fd);
        SocketClose(fd, -1);
        return false;
    }
    slot->sock = fd;
    slot->flags = role_flags(conn_roles[k]);
    slot->session = 0xFFFFFFF0u + (unsigned)k;  // ten digits: the longest RTSP head
    c.slot = slot;
    c.fd = fd;
    c.gen = shim::generation(fd);
    return true;
}

// One read of a client connection as on_client handles it.
void client_read(client_info *c, const uint8_t *data, size_t n)
{
    memcpy(rbuf, data, n);
    rbuf[n] = '\0';
    if (c->flags & CLI_NEW) {
        if (strncmp(rbuf, "SETID", 5) != 0)
            c->flags = CLI_RTSP;
        c->flags &= ~CLI_NEW;
    }
    data_fd = c->sock;
    data_sends = 0;
    data_file = false;
    int rc;
    if (c->flags & CLI_CTRL)
        rc = OnClientData(c, rbuf, (int)n);
    else if (c->flags & CLI_STREAM)
        rc = OnClientDataStream(c, rbuf, (int)n);
    else
        rc = OnClientDataRTSP(c, rbuf, (int)n);
    data_fd = -1;
    if (rc != 0)
        OnClientClose(c, 1);
}

void deliver(int k, const uint8_t *text, size_t len)
{
    if (!alive(conns[k]) && !accept_conn(k))
        return;
    if (len == 0) {  // the peer disconnected: the read gives 0
        OnClientClose(conns[k].slot, 1);
        check();
        return;
    }
    // A long message arrives in reads of at most 2047 bytes.
    for (size_t off = 0; off < len && alive(conns[k]); off += CLIENT_READ_MAX) {
        const size_t n = len - off < (size_t)CLIENT_READ_MAX ? len - off : (size_t)CLIENT_READ_MAX;
        client_read(conns[k].slot, text + off, n);
        check();
    }
}

// A demux given up as the loop does after a failed read or when no client is left.
void give_up(demux_info *demux)
{
    while (client_info *c = demux->clients) {
        if (OnClientClose(c, 0) < 0)
            shim::fail("closed client on the chain of a demux being given up");
    }
    close_em2(demux);
    removeFromMaster(demux->fd);
    demux_close(demux);
}

void devices_readable(bool fail_reads)
{
    shim::set_read_mode(fail_reads ? shim::ReadMode::fail : shim::ReadMode::data);
    for (int fd = 0; fd <= fdmax && fd < FD_SETSIZE; fd++) {
        if (!FD_ISSET(fd, &master) || !shim::is_device(fd))
            continue;
        for (int i = 0; i < demux_count; i++) {
            demux_info *d = &demux_infos[i];
            if (d->fd == fd && OnDemuxRead(d) <= 0)
                give_up(d);
        }
        check();
    }
}

void em2_text(int k, const uint8_t *text, size_t len)
{
    if (k < 0 || k >= DEMUX_MAX)
        return;
    demux_info *d = &demux_infos[k];
    const int fd = d->em2_sock;
    if (fd <= 0 || !FD_ISSET(fd, &master))
        return;  // the loop reads only what it watches
    if (len == 0) {
        removeFromMaster(fd);
        SocketClose(fd, -1);
        d->em2_sock = -1;
    } else {
        const size_t n = len < (size_t)EM2_READ_MAX ? len : (size_t)EM2_READ_MAX;
        memcpy(rbuf, text, n);
        rbuf[n] = '\0';
        if (d->pmt == 0)
            dm8k_parse_lines(d, rbuf);
        if (d->fd > 0)
            addToMaster(d->fd);
    }
    check();
}

void cycle_mode(int k)
{
    if (!alive(conns[k]))
        return;
    const int fd = conns[k].fd;
    switch (shim::client_mode(fd)) {
    case shim::SendMode::ok: shim::client_set_mode(fd, shim::SendMode::fail); break;
    case shim::SendMode::fail: shim::client_set_mode(fd, shim::SendMode::short_write); break;
    case shim::SendMode::short_write: shim::client_set_mode(fd, shim::SendMode::ok); break;
    }
}

int digit(const uint8_t *rec, size_t len, size_t at)
{
    return (at < len && rec[at] >= '0' && rec[at] <= '9') ? rec[at] - '0' : 0;
}

void record(const uint8_t *rec, size_t len)
{
    const uint8_t op = len ? rec[0] : 0;
    if (op >= '0' && op <= '9') {
        deliver(op - '0', rec + 1, len - 1);
        return;
    }
    switch (op) {
    case OP_SEND_MODE: cycle_mode(digit(rec, len, 1)); return;
    case OP_DEVICES: devices_readable(len > 1 && rec[1] == '0'); return;
    case OP_EM2:
        if (len >= 2 && rec[1] >= '0' && rec[1] <= '9')
            em2_text(rec[1] - '0', rec + 2, len - 2);
        return;
    case OP_SCRIPT: shim::script_push((const char *)rec + 1, len - 1); return;
    case OP_ZAP: demux_option ^= TUNE_ZAP; return;
    case OP_VERBOSE: verbose = 101; return;
    default: deliver(0, rec, len); return;
    }
}

}  // namespace

void run(const char *roles, const uint8_t *data, size_t size)
{
    shim::reset();
    shim::set_send_hook(on_send);
    conn_roles = roles;
    for (Conn &c : conns)
        c = Conn();
    memset(rbuf, 0xA5, sizeof rbuf);
    data_fd = -1;

    const uint8_t *p = data, *rec;
    size_t len;
    while (shim::next_record(&p, data + size, &rec, &len))
        record(rec, len);
    for (int k = 0; k < CONNS; k++) {
        if (alive(conns[k])) {
            OnClientClose(conns[k].slot, 1);
            check();
        }
    }
    if (check_leaks)
        check_left_over();
    shim::set_send_hook(nullptr);
}

}  // namespace session
