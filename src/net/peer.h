// A peer's address as the server shows, judges and sends to it: IPv4 or
// IPv6 with its port. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, what a
// dual-stack socket reports for an IPv4 peer) is held as its IPv4 self, so
// that one host is one peer whichever socket it came by. Stateless.
#pragma once
#include <cstdint>
#include <sys/socket.h>

// PEER_V4 is 0: a cleared peer is 0.0.0.0 port 0, as a slot never connected reads.
enum : uint8_t { PEER_V4 = 0, PEER_V6 = 1 };

// "[" + INET6_ADDRSTRLEN - 1 + "%" + 10 digits + "]:" + 5 digits + NUL.
constexpr int PEER_TEXT_SIZE = 72;
// A host in a URL at its widest: "[" + 39 + "%25" + 10 digits + "]" + NUL.
constexpr int PEER_URL_HOST_SIZE = 55;

struct net_peer {
    uint8_t family;    // PEER_V4 or PEER_V6
    uint8_t addr[16];  // network order; an IPv4 address in the first 4 bytes, the rest 0
    uint16_t port;     // host order
    uint32_t scope;    // an IPv6 link-local address's interface, else 0
};

// The IPv4 peer addr (network order) at port (host order).
net_peer peer_v4(uint32_t addr_net, uint16_t port);
// The peer an accept() or recvfrom() reported: 0 with *p set, or -1 (and *p
// cleared) for another family or a short address.
int peer_from_sockaddr(net_peer *p, const sockaddr *sa, socklen_t len);
// The address text of one host, "a.b.c.d" or an IPv6 address without
// brackets (an IPv4-mapped one as IPv4; no scope): 0 with *p set (port 0), else -1.
int peer_parse(const char *text, net_peer *p);
// p at port as a socket address of family (AF_INET or AF_INET6: an IPv4 peer
// becomes its IPv4-mapped form for an IPv6 socket) into *out: its length, or
// 0 when p cannot be reached from a socket of that family.
socklen_t peer_sockaddr(const net_peer *p, int family, uint16_t port, sockaddr_storage *out);
// True when a and b are the same host (family, address, scope; ports aside).
bool peer_same_host(const net_peer *a, const net_peer *b);
// What admission counts a peer by: an IPv4 address whole, an IPv6 one by its
// /64 (privacy addresses of one device share it), a link-local one by its
// link (fe80::/10 and the scope); port 0.
net_peer peer_key(const net_peer *p);
// True when a and b count as one peer for admission.
bool peer_same_key(const net_peer *a, const net_peer *b);
// True when the first bits bits of p's address are those of net's, of the same family.
bool peer_in_net(const net_peer *p, const net_peer *net, int bits);
// The host's address as text into buf ("a.b.c.d", an IPv6 address with
// "%scope" when it has one): its length, or -1 when it does not fit.
int peer_host_text(const net_peer *p, char *buf, int size);
// The peer as text into buf: "a.b.c.d:port", or "[addr]:port" for IPv6:
// its length, or -1 when it does not fit.
int peer_text(const net_peer *p, char *buf, int size);
// The host as a URL names it, into buf: "a.b.c.d", or "[addr]" (a zone
// behind "%25"): its length, or -1 when it does not fit.
int peer_url_host(const net_peer *p, char *buf, int size);
// The local address socket fd is bound to, as a peer: 0 with *p set, or -1.
int peer_local(int fd, net_peer *p);
