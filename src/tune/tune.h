// Service tuning: which demux slot carries a request, and the tune's states
// in steps of the loop (stream request, zap, pause), the zap rule.
#pragma once
#include <cstdint>

#include "client/client.h"
#include "demux/dvb_demux_8k.h"

// The last zap of the receiver, for the rule of when the next one may come.
struct zap_record {
    bool any;                // a zap was asked for since start
    bool found;              // the tune after it got its service
    int64_t at_ms;           // when (monotonic ms)
    const demux_info *by;    // the slot whose tune asked for it, until that tune ends
};

// The last zap, as the tune path notes it.
extern zap_record last_zap;

// Tunes client (its stream partner receives) to ref: shares, re-tunes its own
// demux or takes a free one. 0 or more on success, -1, TUNE_NO_SERVICE, or
// TUNE_PENDING in the loop, where the same call later returns the result.
int OnSetTuner(client_info *client, const char *ref, int sid, int freq);

// As OnSetTuner for the numeric form: ref empty, key its fields (shorter
// than DEMUX_REF_SIZE), so that only a request naming the same shares.
int OnSetTunerKey(client_info *client, const char *ref, const char *key, int sid, int freq);

// Stops watching and closes demux's em2 socket, if it is open.
void close_em2(demux_info *demux);

// True while tunes run as states of the loop (the loop sets it); false: a
// tune runs to its end in the call, as tests and tools use it.
extern bool tune_in_loop;

// Stops watching demux's device and closes it, if it is open. The chain and the ring stay:
// a demux re-tuned in place keeps its viewers, and the next PID line opens
// the device it names with only the new service's PIDs.
void demux_device_close(demux_info *demux);

// True while client's request waits for a tune that has not ended.
bool tune_waiting(const client_info *client);

// The exchange socket of a tune is ready: goes on with the exchange.
void tune_io(demux_info *demux);

// The time of a tune step has come: the pause after a zap ends, or the
// exchange ran past the receiver time limit.
void tune_timer(demux_info *demux);

// When the tune of demux next needs the loop's attention by time; INT64_MAX when never.
int64_t tune_deadline(const demux_info *demux);

// Gives up the tune client waits for (the client is closing).
void tune_abandon(client_info *client);
