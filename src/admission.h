// Who may hold a client slot: the first-request time limit, the cap of
// connections per peer address, the choice of a slot to free when the table is
// full, and TCP keepalive, so that silent, vanished and hostile peers cannot
// keep the slots from real viewers.
#pragma once
#include <cstdint>

struct client_info;

constexpr int ADMIT_FIRST_MS_DEFAULT = 10000;
constexpr int ADMIT_PER_ADDR_DEFAULT = 8;
constexpr int KEEPALIVE_SEC_DEFAULT = 30;
constexpr int KEEPALIVE_PROBES = 3;

extern int admit_first_ms;    // time for a connection's first whole message; 0: none
extern int admit_per_addr;    // connections one address may hold; 0: any number
extern int keepalive_sec;     // idle time before keepalive probes; 0: off

// Open connections from addr (network order).
int admission_count(uint32_t addr);
// The open connection accepted first of those without a whole message, from
// addr only when from_addr is true; null when there is none.
client_info *admission_victim(uint32_t addr, bool from_addr);
// True when client has had its time for a first message by now_ms.
bool admission_expired(const client_info *client, int64_t now_ms);
// When client's time for a first message ends; INT64_MAX when it has none.
int64_t admission_deadline(const client_info *client);
// Turns keepalive on for a client socket; 0, or -1 when a setting failed.
int admission_keepalive(int fd);
