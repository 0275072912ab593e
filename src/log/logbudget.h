// The log's budget: every line the server writes (stdout and stderr) is
// charged to the peer whose event the loop is handling (a client's address,
// a discovery sender, the receiver) or to the server itself; the peers
// of one IPv6 /64 count as one. Each of them
// may write log_peer_per_sec lines a second (-L, default 20), with bursts
// of up to LOG_BURST_SECONDS times as many; all together LOG_ALL_FACTOR
// times as many. Lines over it are dropped and counted; once the peer's
// burst has ended (a second without lines from it, or a minute of them)
// one line "ADDR: N lines suppressed" tells how many.
#pragma once
#include <cstdint>

#include "net/peer.h"

constexpr int LOG_BURST_SECONDS = 100;
constexpr int LOG_ALL_FACTOR = 5;
constexpr int LOG_PEERS = 32;                   // peers tracked at once; the longest quiet one makes room
constexpr net_peer LOG_SERVER = {};            // the server's own lines (no peer)
constexpr net_peer LOG_RECEIVER = {PEER_V4, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 0};  // the receiver's exchanges and stream connections

// Puts stdout (line-buffered) and stderr (unbuffered) through the budget;
// 0, or -1 when this C library cannot (then nothing changes).
int log_budget_install();
// Charges the lines written from now on to peer (its port aside; or
// LOG_SERVER / LOG_RECEIVER), at the loop's time now.
void log_peer(const net_peer *peer, int64_t now);
// Writes the suppressed-lines line of each peer whose burst has ended by now.
void log_budget_tick(int64_t now);
// True when a line charged to the current peer would be written now (and
// charges it); tests and the stream writers call this once per line.
bool log_line_allowed();
// Forgets every peer and refills the budgets (tests).
void log_budget_reset();
