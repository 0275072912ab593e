// A demux slot's em2 socket and device: kept, and closed with their watch.
#pragma once
#include "demux/dvb_demux_8k.h"

// The tune's exchange socket sock becomes demux's em2 socket, watched from
// here on as such when it is open.
void em2_keep(demux_info *demux, int sock);

// Stops watching and closes demux's em2 socket, if it is open.
void close_em2(demux_info *demux);

// Stops watching demux's device and closes it, if it is open. The chain and the ring stay:
// a demux re-tuned in place keeps its viewers, and the next PID line opens
// the device it names with only the new service's PIDs.
void demux_device_close(demux_info *demux);
