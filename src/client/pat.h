// The PAT the server sends a client in place of the broadcast's: the bursts
// at the start of its stream and the single PATs after them.
#pragma once
#include <cstdint>

#include "client/client.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"

constexpr int PAT_BURST = 7;
constexpr int PAT_BUF_SIZE = RING_HEAD + PAT_BURST * 188;  // one burst, framed
constexpr int PAT_CC_END = 28;             // the counter after the last of the four bursts
constexpr int PAT_VERSION = 4;             // the version number of every PAT the server sends

// Composes into ts (room for PAT_BURST packets) the PAT packets of the
// client's service due before the record with these marks at its position:
// a burst while bursts are due (*bursts_over set after the last one), else a
// single PAT when its repeat is due (-P ms since the last, or with -P 0 a
// record whose block had a PAT). Their length; 0 when none is due or the
// service's PMT PID is not known yet.
int pat_due(const demux_info *demux, client_info *client, uint8_t marks, uint8_t *ts, bool *bursts_over);
// False when pat_due would surely find nothing due before a record with these
// marks at now: the bursts are over and the repeat is not due (a look at the
// client's counter and due time, for the path every record takes).
inline bool pat_may_be_due(const client_pat *pat, uint8_t marks, int64_t now, int repeat_ms)
{
    if (pat->cc != 0)
        return true;
    if (repeat_ms <= 0)
        return (marks & RING_MARK_PAT) != 0;
    return pat->due_ms > 0 && now >= pat->due_ms;
}

// Starts the client's PAT bursts anew (its stream starts, or it is tuned).
void pat_start(client_info *client);
