// Continuity errors of each demux slot's input, counted as blocks enter the
// ring: per PID of the slot, the continuity counter of the last packet with
// payload. A packet with payload whose counter is neither the next one nor
// (once) the same again is an error; the discontinuity indicator allows any
// counter; packets in error, null packets and the first packet of a PID are
// not judged. A packet split between two reads is judged when its header is
// whole. One table of CC_PIDS PIDs per slot: PIDs beyond it are not counted.
#pragma once
#include <cstdint>

constexpr int CC_PIDS = 20;   // the filter's 16, PID 0, PID 0x11 and room for a stray one

// Counts the continuity errors of the len bytes at data, the slot's next
// read; the packets begin at cut (the rest of a packet the last read began
// comes before it). The errors found in it.
int ccscan(int slot, const uint8_t *data, int len, int cut);
// The three steps of ccscan, for a walk that reads each packet once: the
// rest of a packet the last read began, judged once whole (-1 when the read
// was all that rest, or no read at all: nothing more of it to judge; else 0);
// each whole packet at its sync byte in turn (1 for an error, else 0); the
// start of a packet the read did not end, from at, where the whole packets stopped.
int ccscan_head(int slot, const uint8_t *data, int len, int cut);
int ccscan_packet(int slot, const uint8_t *p);
// Judges the run of whole packets from at on (at most len) that are the next
// on the PID judged last, or on the one before it when the first packet is
// its: payload only, no PES start, no transport error, each counter the one
// after the last. Where the run ends (at when it is empty); the counts are
// what ccscan_packet would leave for each packet of the run.
int ccscan_run(int slot, const uint8_t *data, int at, int len);
void ccscan_tail(int slot, const uint8_t *data, int len, int at);
// The slot's continuity errors since its device was opened.
uint32_t ccscan_errors(int slot);
// Forgets the slot's PIDs and errors, for a new device.
void ccscan_reset(int slot);
