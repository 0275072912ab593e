// The client table and pairing (a control and a stream connection with one id).
#pragma once
#include <cstdint>

#include "client/client.h"

// The client table: a slot per connection, open while its sock is > 0.
extern client_info client_infos[CLIENT_MAX];
extern int client_info_count;

// A slot whose connection is closed, cleared for a new one (raising
// client_info_count); null when all 64 are open.
client_info *get_FreeClient();

// The connection's kind (CLI_*) becomes flags: what it was accepted as,
// then what its first request and the protocols make of it.
void client_set_kind(client_info *client, unsigned flags);

// The slot whose connection is sock, or null.
client_info *get_Client(int sock);

// The open connection of the other kind (control for a stream connection and
// back) whose id equals client's; null when client has no id or none matches.
client_info *get_Client_uuid(client_info *client);

// The connection that receives client's stream: client itself unless it is a
// control connection, else its partner, paired now by id when needed; null
// when a control connection has no free partner.
client_info *FindConnPair(client_info *client);

// The RTSP session number of a peer: its address (an IPv6 one as the sum of
// its four 32-bit words) plus its port bytes swapped, modulo 2^32; each word
// read with its first byte lowest.
uint32_t session_from_addr(const net_peer *peer);

// Sets client's id to the first len bytes of text, cut to 39 characters.
void copy_id(client_info *client, const char *text, int len);

// True (and logged) when another open connection of client's kind from
// client's address holds the id text[0..len) (cut as copy_id cuts it):
// client may not take that id, and whatever holds it stays as it is. Ids of
// other addresses never count: a pair is its address's and id's.
bool id_taken(const client_info *client, const char *text, int len);

// Drops client's partnership; the partner's link back is cleared too.
void pair_unlink(client_info *client);

// Makes a and b partners, clearing any older link either of them held.
void pair_link(client_info *a, client_info *b);
