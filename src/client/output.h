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

// Turns Nagle's delay off (on = 1) or back on (0) for a client socket. A
// streaming client wants Nagle: under load the kernel then joins blocks into
// fewer segments, which on loopback costs a third less CPU per byte.
void set_nodelay(int fd, int on);

// True when replies or a file body are still to be sent; the client's further
// requests wait until they are.
bool replies_pending(const client_info *client);

// Moves what is left of the record client is half-way through out of the
// ring, which is about to lose it or which client is leaving: its kind of
// output says what keeps what it receives whole packets and frames (the rest
// of the packet being sent, null packets to the frame's end).
void cut_record(client_info *client);

// The ring is about to lose the record at client's position: the client jumps
// to the newest block, keeping what it receives whole, and the skip is counted.
void skip_to_head(client_info *client);
