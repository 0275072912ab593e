// The PAT the server sends a client in place of the broadcast's: the bursts
// at the start of its stream and the single PATs after them.
#include "client/pat.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "core/pass.h"
#include "core/settings.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"
#include "ts/tschangepat.h"

// Each slot's PAT packet as last composed, for the service it names: the
// packets sent differ in their counter alone (16 x 192 bytes of .bss, one page
// touched per service in use).
struct pat_made {
    uint8_t ts[TS_PACKET_SIZE];
    uint16_t sid, pmt;  // the service it was composed for; pmt 0: none yet
};
static pat_made made[DEMUX_MAX];

// The slot's PAT packet for demux's service, composed anew when the service
// changed (a demux outside the table gets one composed each time).
static const uint8_t *pat_of(const demux_info *demux)
{
    static pat_made spare;
    const long slot = demux - demux_infos;
    pat_made *m = slot >= 0 && slot < DEMUX_MAX ? &made[slot] : &spare;
    const uint16_t sid = (uint16_t)demux->sid, pmt = (uint16_t)demux->pmt;
    if (m == &spare || m->pmt == 0 || m->sid != sid || m->pmt != pmt) {
        createPatTs(m->ts, 0, PAT_VERSION, sid, pmt);
        m->sid = sid;
        m->pmt = pmt;
    }
    return m->ts;
}

// Composes count PAT packets of demux's service into ts, their counters from cc on.
static int make_pats(const demux_info *demux, uint8_t *ts, int cc, int count)
{
    const uint8_t *pat = pat_of(demux);
    for (int i = 0; i < count; i++) {
        uint8_t *p = ts + i * TS_PACKET_SIZE;
        memcpy(p, pat, TS_PACKET_SIZE);
        p[3] = (uint8_t)((p[3] & 0xF0) | ((cc + i) & 0x0F));
    }
    return count * TS_PACKET_SIZE;
}

// The PAT burst that opens one of the client's first blocks; after the last
// of them the single PATs' counter goes on from the bursts'.
static int pat_burst(const demux_info *demux, client_info *client, uint8_t *ts, bool *bursts_over)
{
    printf("send pat %d 0x%x, 0x%x(%d), pmt_len: %d\n", client->pat.cc, demux->sid, demux->pmt,
           demux->pmt, -1);
    const int len = make_pats(demux, ts, client->pat.cc, PAT_BURST);
    client->pat.cc += PAT_BURST;
    if (client->pat.cc > PAT_CC_END) {
        client->pat.repeat_cc = client->pat.cc & 0x0F;
        client->pat.cc = 0;
        *bursts_over = true;
        client->pat.due_ms = cfg.pat_repeat_ms > 0 ? now_ms + cfg.pat_repeat_ms : 0;
    }
    return len;
}

// True when the client's bursts are over and its next single PAT is due
// before the record with these marks: its repeat time has come, or, without
// a repeat, the record's block had a PAT of its own.
static bool pat_repeat_due(const client_info *client, uint8_t marks)
{
    if (client->pat.cc != 0)
        return false;
    if (cfg.pat_repeat_ms <= 0)
        return (marks & RING_MARK_PAT) != 0;
    return client->pat.due_ms > 0 && now_ms >= client->pat.due_ms;
}

// One PAT packet, its counter going on from the one before; sets when the next is due.
static int pat_repeat(const demux_info *demux, client_info *client, uint8_t *ts)
{
    const int len = make_pats(demux, ts, client->pat.repeat_cc, 1);
    client->pat.repeat_cc = (client->pat.repeat_cc + 1) & 0x0F;
    client->pat.due_ms = cfg.pat_repeat_ms > 0 ? now_ms + cfg.pat_repeat_ms : 0;
    return len;
}

int pat_due(const demux_info *demux, client_info *client, uint8_t marks, uint8_t *ts, bool *bursts_over)
{
    if (demux->pmt <= 0)
        return 0;
    if (client->pat.cc > 0)
        return pat_burst(demux, client, ts, bursts_over);
    if (pat_repeat_due(client, marks))
        return pat_repeat(demux, client, ts);
    return 0;
}

void pat_start(client_info *client)
{
    client->pat.cc = 1;
    client->pat.due_ms = 0;
}
