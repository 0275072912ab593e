// Who may hold a client slot: the idle limit, the cap of connections per peer
// address, the choice of a slot to free when the table is full, and TCP
// keepalive, so that silent, vanished and hostile peers cannot keep the slots
// from real viewers. A connection is idle while it holds nothing (no stream,
// no tune, no answer being sent, no standard RTSP session), whatever it has
// said: only idle connections are closed by the idle limit or evicted.
#pragma once
#include <cstdint>

struct client_info;
struct net_peer;

constexpr int KEEPALIVE_PROBES = 3;

// True when client, or the partner it is paired with, holds something: it
// receives a stream, is tuned, waits for a tune, is sent a file or a page,
// or has a standard RTSP session.
bool client_busy(const client_info *client);
// Notes at now_ms that a client which holds something still does: its idle
// limit runs from the last such note on.
void admission_note(client_info *client, int64_t now_ms);
// Open connections that count as addr's (peer_key: an IPv6 peer's /64).
int admission_count(const net_peer *addr);
// The idle connection to close for a newcomer: from addr only when from_addr
// is true, else from the address that holds the most slots; within it, the
// one silent longest (accepted first on a tie). Null when none is idle.
client_info *admission_victim(const net_peer *addr, bool from_addr);
// True when client has been idle for its time by now_ms.
bool admission_expired(const client_info *client, int64_t now_ms);
// When client's idle time ends; INT64_MAX while it holds something or has no limit.
int64_t admission_deadline(const client_info *client);
// admission_note, then admission_deadline, in one look at what the client holds.
int64_t admission_note_deadline(client_info *client, int64_t now_ms);
// Turns keepalive on for a client socket; 0, or -1 when a setting failed.
int admission_keepalive(int fd);
