// What is put into a client's output beside the ring's records: the PAT
// bursts and repeats, and the PMT of a joiner at a random access point.
#include "client/pat.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/output.h"
#include "core/pass.h"
#include "core/settings.h"
#include "demux/dvb_demux_8k.h"
#include "demux/join.h"
#include "demux/ring.h"
#include "proto/rtp.h"
#include "ts/tschangepat.h"

// Puts count PAT packets of demux's service into client's output buffer,
// their counters from cc on: in one `$` frame for the dialect's RTSP
// clients, bare for the others, wrapped in RTP for standard ones.
static void queue_pats(const demux_info *demux, client_info *client, int cc, int count)
{
    static_assert(PAT_BUF_SIZE <= CLIENT_OUT_SIZE, "a PAT burst fits the output buffer");
    uint8_t *pat = (uint8_t *)client->tx.out;
    const int at = framed(client) ? RING_HEAD : 0;
    const int len = count * TS_PACKET_SIZE;
    pat[0] = 0x24;
    pat[1] = 0x00;
    pat[2] = (uint8_t)(len >> 8);
    pat[3] = (uint8_t)(len & 0xFF);
    for (int i = 0; i < count; i++)
        createPatTs(pat + at + i * TS_PACKET_SIZE, (uint16_t)(cc + i), PAT_VERSION, (uint16_t)demux->sid,
                    (uint16_t)demux->pmt);
    client->tx.out_len = at + len;
    client->tx.out_sent = 0;
    if (client->rtp.mode)
        rtp_wrap_out(client, now_ms);
}

// Puts the PAT burst that opens one of the client's first blocks into out;
// after the last of them Nagle goes back on once out is sent.
void queue_pat_burst(const demux_info *demux, client_info *client)
{
    printf("send pat %d 0x%x, 0x%x(%d), pmt_len: %d\n", client->pat.cc, demux->sid, demux->pmt,
           demux->pmt, -1);
    queue_pats(demux, client, client->pat.cc, PAT_BURST);
    client->pat.cc += PAT_BURST;
    if (client->pat.cc > PAT_CC_END) {
        client->pat.repeat_cc = client->pat.cc & 0x0F;
        client->pat.cc = 0;
        client->tx.nagle_due = true;
        client->pat.due_ms = cfg.pat_repeat_ms > 0 ? now_ms + cfg.pat_repeat_ms : 0;
    }
}

// True when the client's bursts are over and its next single PAT is due
// before the record with these marks: its repeat time has come, or, without
// a repeat, the record's block had a PAT of its own.
bool pat_repeat_due(const client_info *client, uint8_t marks)
{
    if (client->pat.cc != 0)
        return false;
    if (cfg.pat_repeat_ms <= 0)
        return (marks & RING_MARK_PAT) != 0;
    return client->pat.due_ms > 0 && now_ms >= client->pat.due_ms;
}

// Puts one PAT packet into out (framed for RTSP clients), its counter going on
// from the one before, and sets when the next is due.
void queue_pat_repeat(const demux_info *demux, client_info *client)
{
    queue_pats(demux, client, client->pat.repeat_cc, 1);
    client->pat.repeat_cc = (client->pat.repeat_cc + 1) & 0x0F;
    client->pat.due_ms = cfg.pat_repeat_ms > 0 ? now_ms + cfg.pat_repeat_ms : 0;
}

// Puts the PMT packets that were newest at the random access point a joiner
// starts from into out (framed for RTSP clients, wrapped in RTP for standard
// ones); their counters run on into the PMT packets of the records after it.
static void queue_join_pmt(const demux_info *demux, client_info *client)
{
    static_assert(RING_HEAD + JOIN_PMT_SIZE <= CLIENT_OUT_SIZE, "a PMT fits the output buffer");
    static_assert(JOIN_PMT_SIZE <= RTP_PAYLOAD, "a PMT fits one RTP packet");
    uint8_t *out = (uint8_t *)client->tx.out;
    const int at = framed(client) ? RING_HEAD : 0;
    const int len = demux->join.rap_pmt_len;
    out[0] = 0x24;
    out[1] = 0x00;
    out[2] = (uint8_t)(len >> 8);
    out[3] = (uint8_t)(len & 0xFF);
    memcpy(out + at, demux->join.rap_pmt, (size_t)len);
    client->tx.out_len = at + len;
    client->tx.out_sent = 0;
    if (client->rtp.mode)
        rtp_wrap_out(client, now_ms);
}

// A joiner's first record, once its PAT burst went: the PMT is queued, and a
// bare client starts at the packet of the random access point (framed and
// RTP clients get the record whole, as their frames are records).
bool join_start(const demux_info *demux, client_info *client)
{
    if (client->rd.join_pmt) {
        client->rd.join_pmt = false;
        if (demux->join.rap_pmt_len > 0) {
            queue_join_pmt(demux, client);
            return true;
        }
    }
    const int skip = client->rd.join_skip;
    client->rd.join_skip = 0;
    if (skip > 0 && !framed(client) && !client->rtp.mode && skip < ring_data_len(&demux->ring, client->rd.pos))
        client->rd.off = skip;
    return false;
}
