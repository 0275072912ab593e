// Client output: nothing waits for a peer. What a client is due is sent
// with non-blocking calls as far as its socket takes it, in a fixed order.
#pragma once
#include <cstdint>

#include "client/client.h"

// Queues a reply (or the stream header) for client, sending at once what the
// socket takes when nothing is due before it; 0, or -1 when it does not fit
// behind the replies still due. A connection found broken is closed by the loop.
int client_queue(client_info *client, const void *data, int len);

// Sends client everything due that its socket takes now, without waiting.
// 0, or -1 when it is to be closed: a send failed, or it was closing and all
// is sent. The caller closes it.
int client_flush(client_info *client);

// One non-blocking send of the record at data (its 4-byte `$` head and
// len - 4 bytes of data) from where client left it: framed for RTSP clients,
// else from 4 bytes later. 1 when the record is all sent, 0 when the socket
// is full, -1 when the connection failed.
int do_send(client_info *client, const uint8_t *data, int len);

// Turns Nagle's delay off (on = 1) or back on (0) for a client socket. A
// streaming client wants Nagle: under load the kernel then joins blocks into
// fewer segments, which on loopback costs a third less CPU per byte.
void set_nodelay(int fd, int on);

// True when replies or a file body are still to be sent; the client's further
// requests wait until they are.
bool replies_pending(const client_info *client);

// True for the dialect's RTSP clients, whose stream goes in `$` frames of
// whole records (standard RTSP clients get RTP packets, others bare data).
bool framed(const client_info *client);

// Moves what is left of the record client is half-way through out of the
// ring, which is about to lose it or which client is leaving: the rest of the
// packet being sent is copied, and a framed client gets null packets for the
// rest of its frame, so that what it receives stays whole packets and frames.
void cut_record(client_info *client);

// The ring is about to lose the record at client's position: the client jumps
// to the newest block, keeping what it receives whole, and the skip is counted.
void skip_to_head(client_info *client);
