// Socket helpers of the server: listeners, UDP, closing, random bytes.
#pragma once
#include <cstdint>
#include <netinet/in.h>

// A listening TCP socket on port of every local IPv4 address, or -1.
int CreateSeverSocket(int port);
// As CreateSeverSocket, on port of the IPv4 address ip (network order; INADDR_ANY: every one).
int CreateSeverSocketAt(in_addr_t ip, int port);
// A UDP socket, bound to port when port > 0; rcvbuf_size != 0 sets SO_RCVBUF. -1 on failure.
int SocketOpenUDP(int port, int rcvbuf_size);
// As SocketOpenUDP, bound to port of the IPv4 address ip (network order) when port > 0.
int SocketOpenUDPAt(in_addr_t ip, int port, int rcvbuf_size);
// Fills raw with size bytes from /dev/urandom; 0, or -1.
int random_bytes(uint8_t *raw, int size);
// Closes fd1 then fd2, each only when it is greater than 0.
void SocketClose(int fd1, int fd2);
