// A demux slot's input: what its device's reads leave behind (a packet cut
// between two reads, the marks due, the hold after a short read, the failed
// reads) and its figures.
#pragma once
#include <cstdint>

#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"

constexpr int DEMUX_READ_MAX = RING_DATA_MAX;  // 80 transport packets
constexpr int DEMUX_READ_ERRORS_MAX = 21;  // failed reads in a row that are tolerated

// A failed read: tolerated (1) up to the 21st in a row, else the read result.
int demux_read_failed(demux_info *demux, int n);

// The n bytes just read at data (in the ring, behind the head of its next
// record): counted, made the ring's newest record, and the device held
// after a short read.
void demux_input_enter(demux_info *demux, uint8_t *data, int n);

// The slot's device was closed (a re-tune in place or a release): the next
// device's reads start on a packet, with no hold and no mark due, and what
// the slot noted for joiners is forgotten.
void demux_input_restart(demux_info *demux);

// The slot was tuned at now: its input figures and rate start again.
void demux_figures_restart(demux_info *demux, int64_t now);

// The slot's input rate over the ms since it was last taken.
void demux_rate_update(demux_info *demux, int64_t ms);
