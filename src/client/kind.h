// The kinds of output a client's stream goes out as (bare, framed in `$`
// frames, RTP over TCP, RTP over UDP). Each kind is a table of functions
// that carry a ring record, and the packets the server makes (PAT, PMT), to
// the peer; client/output picks a client's kind and keeps every position a
// kind hands back, so that a new output is one more table.
#pragma once
#include <cstdint>

struct client_info;

constexpr int KIND_REST_SIZE = 188;  // a packet's rest, or a frame head's

// What finishes a record the ring loses half-way, so that the client still
// receives whole packets and frames: these bytes, then null packets.
struct kind_rest {
    uint8_t bytes[KIND_REST_SIZE];
    int len;
    int fill;  // bytes of null packets after them
};

struct output_kind {
    // The bytes on the wire of a record of len data bytes, its heads with it.
    int (*wire_len)(const client_info *client, int len);
    // Sends, without waiting, the record at rec (its `$` head, then len bytes
    // of data) from its wire byte off on: the new offset (wire_len once all
    // of it went), or -1 when the connection failed. *wire: the bytes sent.
    int (*send)(client_info *client, const uint8_t *rec, int len, int off, int64_t now_ms, int *wire);
    // The ring loses the record at rec (len bytes of data) of which the client
    // has off wire bytes (0 < off < wire_len): what finishes it, in *rest.
    void (*cut)(client_info *client, const uint8_t *rec, int len, int off, kind_rest *rest);
    // Frames len bytes of transport packets the server made (one RTP payload
    // at most) into buf (size bytes): the bytes to queue, 0 when they went out
    // at once (*wire: the bytes sent), -1 when they do not fit.
    int (*wrap)(client_info *client, const uint8_t *ts, int len, uint8_t *buf, int size, int64_t now_ms, int *wire);
    bool mid_record_join;  // a joiner may start at a packet inside its first record
};
