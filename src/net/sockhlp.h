// Socket helpers of the server: listeners, UDP, closing, random bytes.
#pragma once
#include <cstdint>
#include <netinet/in.h>

struct net_peer;

// A listening TCP socket on port of every local IPv4 address, or -1.
int CreateSeverSocket(int port);
// A listening TCP socket on port of addr (an IPv6 address takes IPv6 only),
// or with addr null of every IPv6 and IPv4 address in one socket: the
// socket, -1 when a step failed (logged), or, when addr is null and this
// system has no such socket (nothing logged), -2 without IPv6 sockets and -3
// when it keeps IPv6 and IPv4 apart.
int CreateSeverSocketPeer(const net_peer *addr, int port);
// An IPv6 socket of type that IPv4 peers reach too (IPV6_V6ONLY off), or
// (nothing logged) -2 when this system has no IPv6 sockets, -3 when its
// IPv6 sockets do not take IPv4 peers.
int dual_socket(int type);
// A UDP socket, bound to port when port > 0; rcvbuf_size != 0 sets SO_RCVBUF. -1 on failure.
int SocketOpenUDP(int port, int rcvbuf_size);
// As SocketOpenUDP, bound to port of the IPv4 address ip (network order) when port > 0.
int SocketOpenUDPAt(in_addr_t ip, int port, int rcvbuf_size);
// Fills addr with AF_INET, the low 16 bits of port and ip (network order).
void sock_addr4(sockaddr_in *addr, in_addr_t ip, int port);
// Fills raw with size bytes from /dev/urandom; 0, or -1.
int random_bytes(uint8_t *raw, int size);
// Closes fd1 then fd2, each only when it is greater than 0.
void SocketClose(int fd1, int fd2);
