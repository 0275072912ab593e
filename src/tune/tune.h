// Service tuning: which demux slot carries a request, and the tune's states
// in steps of the loop (stream request, zap, pause), the zap rule. Each demux
// slot's tune is this unit's: others read it through the functions below.
#pragma once
#include <cstdint>

#include "client/client.h"
#include "demux/dvb_demux_8k.h"
#include "tune/exchange.h"

enum { TUNE_STEP_NONE, TUNE_STEP_ZAP, TUNE_STEP_PAUSE, TUNE_STEP_STREAM, TUNE_STEP_DONE };
constexpr int ZAP_PAUSE_MS = 500;

// The tune of one demux slot, run by the loop in steps.
struct tune_info {
    bool busy;                 // a tune uses the slot: it runs, or a waiter has yet to take its result
    int step;                  // TUNE_STEP_*
    exchange_info x;           // the exchange with the receiver
    int64_t pause_until;       // end of the pause after a zap
    char ref[DEMUX_REF_SIZE];  // the service asked for
    char key[DEMUX_REF_SIZE];  // the key the slot gets when the tune succeeds
    int sid, freq;
    bool zapped;               // the one zap of this tune was asked for
    int rc;                    // the result once TUNE_STEP_DONE
    client_info *owner;        // the client that asked for it (or another waiter, once it left)
    int waiters;               // open clients whose request waits for it (tune_wait)
};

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
// TUNE_PENDING while the tune runs in the loop; the same call, once the tune
// has ended, returns its result.
int OnSetTuner(client_info *client, const char *ref, int sid, int freq);

// As OnSetTuner for the numeric form: ref empty, key its fields (shorter
// than DEMUX_REF_SIZE), so that only a request naming the same shares.
int OnSetTunerKey(client_info *client, const char *ref, const char *key, int sid, int freq);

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

// The tune of demux's slot, to read.
const tune_info *tune_of(const demux_info *demux);
// True while a tune uses demux, so that its slot is not free.
bool tune_busy(const demux_info *demux);
// True while demux's tune runs and a request for its service is to wait for it.
bool demux_tune_running(const demux_info *demux);
// The exchange socket of demux's tune, or -1.
int tune_exchange_fd(const demux_info *demux);
// True while demux's tune waits for its exchange socket to be writable
// (connecting or sending), false while it waits for the answer or for none.
bool tune_wants_write(const demux_info *demux);
// Empties every slot's tune, as at start-up.
void tune_reset();
// Registers how a finished tune hands a waiter's request back to its
// handler (the input's input_resume, set at start-up before any tune runs).
void tune_set_resume(void (*resume)(client_info *client));
// The slot that carries the service ref and key name or is being tuned to
// it: the first whose device or em2 socket is open with ref and key, or whose
// tune to them is still running (step before TUNE_STEP_DONE), not one marked
// to close; null if none.
// key is empty for a service reference, the numeric form's fields for that
// form (whose ref is empty). The one place that decides which requests share
// a slot.
demux_info *demux_for_ref(const char *ref, const char *key);
// The lowest slot free for a new tune (no device, no em2 socket, no client
// on its chain, no tune), raising demux_count; null when none is free.
demux_info *demux_get_free();
