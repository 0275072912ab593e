// Peer addresses; see peer.h.
#include "net/peer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {

// True when a (16 bytes) is ::ffff:a.b.c.d.
bool v4_mapped(const uint8_t *a)
{
    static const uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // The first 12 bytes decide alone; the last 4 may hold any IPv4 address.
    return memcmp(a, PREFIX, sizeof PREFIX) == 0;
}

// True when a (16 bytes) is a link-local address, in fe80::/10.
bool link_local(const uint8_t *a)
{
    // The prefix is 10 bits long, so only the top two bits of the second byte count: fe80 to febf
    // match, while fec0 gives 0xC0 and does not.
    return a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
}

// The IPv6 peer of address a (16 bytes) at port, held as IPv4 when a is mapped.
net_peer peer_v6(const uint8_t *a, uint16_t port, uint32_t scope)
{
    // This comes first so that a mapped address never becomes a PEER_V6 peer; otherwise one IPv4
    // host would compare as two, depending on the socket it used. Its scope is dropped.
    if (v4_mapped(a)) {
        uint32_t v4;
        memcpy(&v4, a + 12, 4);
        return peer_v4(v4, port);
    }
    net_peer p{};
    p.family = PEER_V6;
    memcpy(p.addr, a, 16);
    p.port = port;
    // peer_same_host and peer_same_key compare scopes, so a scope kept on a global address would
    // split one host by the interface it came through.
    p.scope = link_local(a) ? scope : 0;
    return p;
}

}  // namespace

net_peer peer_v4(uint32_t addr_net, uint16_t port)
{
    // Clearing all of p keeps the 12 address bytes that IPv4 leaves unused at 0, which
    // peer_same_host relies on when it compares all 16.
    net_peer p{};
    p.family = PEER_V4;
    memcpy(p.addr, &addr_net, 4);
    p.port = port;
    return p;
}

int peer_from_sockaddr(net_peer *p, const sockaddr *sa, socklen_t len)
{
    *p = net_peer{};
    // The family may be read only once len covers it; each branch below then checks len again for
    // its own full structure.
    if (!sa || len < (socklen_t)sizeof(sa_family_t))
        return -1;
    if (sa->sa_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in)) {
        // Copying into a local structure avoids reading sa through a pointer of another type or
        // alignment.
        sockaddr_in in;
        memcpy(&in, sa, sizeof in);
        *p = peer_v4(in.sin_addr.s_addr, ntohs(in.sin_port));
        return 0;
    }
    if (sa->sa_family == AF_INET6 && len >= (socklen_t)sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        memcpy(&in6, sa, sizeof in6);
        *p = peer_v6(in6.sin6_addr.s6_addr, ntohs(in6.sin6_port), in6.sin6_scope_id);
        return 0;
    }
    return -1;
}

int peer_parse(const char *text, net_peer *p)
{
    in_addr a4;
    in6_addr a6;
    // IPv4 is tried first, and the two forms cannot be confused: inet_pton takes only dotted quads
    // here and only IPv6 text below. Neither accepts a "%scope" suffix.
    if (inet_pton(AF_INET, text, &a4) == 1) {
        *p = peer_v4(a4.s_addr, 0);
        return 0;
    }
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        *p = peer_v6(a6.s6_addr, 0, 0);
        return 0;
    }
    return -1;
}

socklen_t peer_sockaddr(const net_peer *p, int family, uint16_t port, sockaddr_storage *out)
{
    memset(out, 0, sizeof *out);
    // p's own port is not used; the port argument goes into the result, so a peer's address can be
    // combined with another port.
    if (family == AF_INET && p->family == PEER_V4) {
        sockaddr_in in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        memcpy(&in.sin_addr, p->addr, 4);
        memcpy(out, &in, sizeof in);
        return sizeof in;
    }
    // An IPv6 peer asked for as AF_INET ends here with 0, as does any family other than the two.
    if (family != AF_INET6)
        return 0;
    sockaddr_in6 in6;
    memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    // Bytes 0 to 9 are already 0 from the memset, so two 0xFF bytes and the address complete
    // ::ffff:a.b.c.d, the form that peer_v6 turns back into IPv4.
    if (p->family == PEER_V4) {
        in6.sin6_addr.s6_addr[10] = 0xFF;
        in6.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(in6.sin6_addr.s6_addr + 12, p->addr, 4);
    } else {
        memcpy(in6.sin6_addr.s6_addr, p->addr, 16);
        in6.sin6_scope_id = p->scope;
    }
    memcpy(out, &in6, sizeof in6);
    return sizeof in6;
}

bool peer_same_host(const net_peer *a, const net_peer *b)
{
    return a->family == b->family && a->scope == b->scope && memcmp(a->addr, b->addr, sizeof a->addr) == 0;
}

net_peer peer_key(const net_peer *p)
{
    net_peer k = *p;
    k.port = 0;
    if (k.family == PEER_V6)
        memset(k.addr + 8, 0, 8);
    // A device on the link may give itself any number of link-local /64s
    // (fe80:0:0:N::): one link's addresses are one prefix.
    if (k.family == PEER_V6 && link_local(k.addr)) {
        // The second byte may be anything from 0x80 to 0xBF within fe80::/10, so it is set to one
        // value too: febf:0:0:7::1 and fe80::1 both give fe80::, told apart only by scope.
        k.addr[1] = 0x80;
        memset(k.addr + 2, 0, 6);
    }
    return k;
}

bool peer_same_key(const net_peer *a, const net_peer *b)
{
    // Gives the same answer as comparing two peer_key results, without building them. Scopes are
    // compared first, so link-local peers on different interfaces stay apart.
    if (a->family != b->family || a->scope != b->scope)
        return false;
    if (a->family == PEER_V6 && link_local(a->addr))
        return link_local(b->addr);
    return memcmp(a->addr, b->addr, a->family == PEER_V6 ? 8 : 4) == 0;
}

bool peer_in_net(const net_peer *p, const net_peer *net, int bits)
{
    const int max = p->family == PEER_V6 ? 128 : 32;
    if (p->family != net->family || bits < 0 || bits > max)
        return false;
    // Whole bytes are compared at once, then the remaining bits under a mask. For bits = 10, whole
    // is 1 and rest is 2; 0xFF00 >> 2 is 0x3FC0, cut to the mask 0xC0.
    const int whole = bits / 8, rest = bits % 8;
    if (memcmp(p->addr, net->addr, (size_t)whole) != 0)
        return false;
    const uint8_t mask = (uint8_t)(0xFF00 >> rest);
    // rest == 0 must be tested first: with bits = 128, whole is 16 and addr[16] lies past the
    // array.
    return rest == 0 || ((p->addr[whole] ^ net->addr[whole]) & mask) == 0;
}

int peer_host_text(const net_peer *p, char *buf, int size)
{
    if (size <= 0)
        return -1;
    int n;
    if (p->family == PEER_V4) {
        n = snprintf(buf, (size_t)size, "%u.%u.%u.%u", p->addr[0], p->addr[1], p->addr[2], p->addr[3]);
    } else {
        char ip[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, p->addr, ip, sizeof ip))
            return -1;
        // "%%%u" prints a percent sign and then the scope number, so fe80::1 with scope 2 reads
        // fe80::1%2.
        n = p->scope ? snprintf(buf, (size_t)size, "%s%%%u", ip, (unsigned)p->scope)
                     : snprintf(buf, (size_t)size, "%s", ip);
    }
    // snprintf returns the length it needed, so n >= size means the text was cut; buf is emptied
    // rather than left with part of an address.
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

int peer_text(const net_peer *p, char *buf, int size)
{
    char host[PEER_TEXT_SIZE];
    // size is checked before buf is touched, since the failure path below writes buf[0].
    if (peer_host_text(p, host, sizeof host) < 0 || size <= 0)
        return -1;
    const int n = p->family == PEER_V6 ? snprintf(buf, (size_t)size, "[%s]:%u", host, (unsigned)p->port)
                                       : snprintf(buf, (size_t)size, "%s:%u", host, (unsigned)p->port);
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

int peer_url_host(const net_peer *p, char *buf, int size)
{
    char ip[INET6_ADDRSTRLEN];
    if (size <= 0)
        return -1;
    int n;
    if (p->family == PEER_V4)
        n = peer_host_text(p, buf, size);
    else if (!inet_ntop(AF_INET6, p->addr, ip, sizeof ip))
        n = -1;
    else if (p->scope)
        n = snprintf(buf, (size_t)size, "[%s%%25%u]", ip, (unsigned)p->scope);
    else
        n = snprintf(buf, (size_t)size, "[%s]", ip);
    // A failed inet_ntop arrives here as n = -1, so it empties buf just as text that does not fit
    // does. In the zone form, "%%25" prints "%25": scope 2 gives [fe80::1%252].
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

int peer_local(int fd, net_peer *p)
{
    sockaddr_storage local;
    socklen_t len = sizeof local;
    memset(&local, 0, sizeof local);
    // When getsockname fails, *p is left as it was; an unsupported family instead clears it in
    // peer_from_sockaddr.
    if (getsockname(fd, (sockaddr *)&local, &len) < 0)
        return -1;
    return peer_from_sockaddr(p, (const sockaddr *)&local, len);
}
