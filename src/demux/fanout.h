// The fan-out: a device's block into its ring, then to every client on its chain.
#pragma once
#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"

constexpr int DEMUX_READ_MAX = RING_DATA_MAX;  // 80 transport packets
constexpr int DEMUX_READ_ERRORS_MAX = 21;  // failed reads in a row that are tolerated

// Reads one block of a readable device into its ring and sends it to the
// chain: the bytes read (> 0), 1 for a tolerated failed read, or 0 or less
// when the loop is to give the demux up (failed reads, no live client left).
int OnDemuxRead(demux_info *demux);

// The slot's device was closed (a re-tune in place or a release): the next
// device's reads start on a packet, with no hold and no mark due, and what
// the slot noted for joiners is forgotten.
void demux_input_restart(demux_info *demux);

// The slot was tuned at now: its input figures and rate start again.
void demux_figures_restart(demux_info *demux, int64_t now);

// The slot's input rate over the ms since it was last taken.
void demux_rate_update(demux_info *demux, int64_t ms);
