// What is put into a client's output beside the ring's records: the PAT
// bursts and repeats, and the PMT of a joiner at a random access point.
#pragma once
#include <cstdint>

#include "client/client.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"

constexpr int PAT_BURST = 7;
constexpr int PAT_BUF_SIZE = RING_HEAD + PAT_BURST * 188;  // one burst, framed
constexpr int PAT_CC_END = 28;             // the counter after the last of the four bursts
constexpr int PAT_VERSION = 4;             // the version number of every PAT the server sends

// Puts the PAT burst that opens one of the client's first blocks into out;
// after the last of them Nagle goes back on once out is sent.
void queue_pat_burst(const demux_info *demux, client_info *client);

// True when the client's bursts are over and its next single PAT is due
// before the record with these marks: its repeat time has come, or, without
// a repeat, the record's block had a PAT of its own.
bool pat_repeat_due(const client_info *client, uint8_t marks);

// Puts one PAT packet into out (framed for RTSP clients), its counter going on
// from the one before, and sets when the next is due.
void queue_pat_repeat(const demux_info *demux, client_info *client);

// A joiner's first record, once its PAT burst went: the PMT is queued, and a
// bare client starts at the packet of the random access point (framed and
// RTP clients get the record whole, as their frames are records).
bool join_start(const demux_info *demux, client_info *client);
