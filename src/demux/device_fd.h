// A demux slot's descriptors as the loop reports them: device, em2 socket, tune exchange.
#pragma once
#include "demux/dvb_demux_8k.h"

constexpr int EM2_READ_MAX = 1023;

// Hands a readable or writable fd to the demux slot that owns it: its device
// (a read that asks for it gives the demux up), its em2 socket or its tune
// exchange. True when a slot owned fd.
bool OnDemuxFd(int fd, char *buf);

// Gives a demux up: closes every client on its chain and marks the slot to
// be released at the step's end (its em2 socket, its device, every link to it).
void OnDemuxGiveUp(demux_info *demux);
