// The fan-out: a device's block into its ring, then to every client on its chain.
#pragma once
#include "demux/dvb_demux_8k.h"
#include "demux/input_state.h"
#include "demux/ring.h"

// Reads one block of a readable device into its ring and sends it to the
// chain: the bytes read (> 0), 1 for a tolerated failed read, or 0 or less
// when the loop is to give the demux up (failed reads, no live client left).
int OnDemuxRead(demux_info *demux);

// True when a device gave a full block since the last call: the loop then
// leaves the rarely ready descriptors out of a pass now and then.
bool demux_read_full_take();
