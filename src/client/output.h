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

// The body composed elsewhere that client is sent after out: len bytes at
// body, lying in buffer slot (a number of its owner's, > 0; 0 none). The
// owner's buffer is taken while a client's body_slot names it; a null body
// only marks the client as that buffer's reader.
void client_body(client_info *client, int slot, const char *body, int len);

// The client is sent the file fd (open, read from its start) after its
// replies; the output closes it when it is sent.
void client_send_file(client_info *client, int fd);

// The client closes: its file is closed and its body let go, unsent.
void client_drop_output(client_info *client);

// The client's connection ends once what is due is sent.
void client_close_after(client_info *client);

// Turns Nagle's delay off (on = 1) or back on (0) for a client socket. A
// streaming client wants Nagle: under load the kernel then joins blocks into
// fewer segments, which on loopback costs a third less CPU per byte.
void set_nodelay(int fd, int on);

// True when replies or a file body are still to be sent; the client's further
// requests wait until they are.
inline bool replies_pending(const client_info *client)
{
    return client->tx.out_sent < client->tx.out_len || client->tx.body_sent < client->tx.body_len ||
           client->tx.file_fd > 0 || client->tx.closing || client->tx.failed;
}

// Moves what is left of the record client is half-way through out of the
// ring, which is about to lose it or which client is leaving: its kind of
// output says what keeps what it receives whole packets and frames (the rest
// of the packet being sent, null packets to the frame's end).
void cut_record(client_info *client);

// The client, put on a chain, reads its ring from the record at pos; with
// join, from a random access point: the PMT before that record, and for a
// bare client from skip bytes into it.
void reader_start(client_info *client, uint64_t pos, bool join, int skip);

// The client leaves its chain: a record it was half-way through is finished
// from its rest (cut_record), and no joining is due any more.
void reader_leave(client_info *client);

// The ring starts again at the front of its memory (every reader has read
// all it held): the client's next record is at front.
inline void reader_rewind(client_info *client, uint64_t front)
{
    client->rd.pos = front;
}

// The ring is about to lose the record at client's position: the client jumps
// to the newest block, keeping what it receives whole, and the skip is counted.
void skip_to_head(client_info *client);
