// Continuity errors counted on each slot's input; see ccscan.h.
#include "demux/ccscan.h"

#include <cstring>

#include "demux/slots.h"
#include "ts/tschangepat.h"

constexpr int CC_HEAD = 6;  // sync, PID, counter byte, adaptation length and flags

struct cc_pid {
    uint16_t pid;
    uint8_t cc;       // the last counter of a packet with payload
    bool repeated;    // that packet was already a repeat of the one before
};

struct cc_slot {
    cc_pid pids[CC_PIDS];
    int count;                // entries used
    uint32_t errors;
    uint8_t head[CC_HEAD];    // the start of a packet the last read did not end
    int head_len;             // its bytes kept (at most CC_HEAD)
    int part_len;             // its bytes read in all; 0: none
};

static cc_slot slots[DEMUX_MAX];

// The entry of pid in the slot's table, added when there is room; null when full.
static cc_pid *pid_entry(cc_slot *s, int pid, bool *fresh)
{
    *fresh = false;
    for (int i = 0; i < s->count; i++)
        if (s->pids[i].pid == pid)
            return &s->pids[i];
    if (s->count >= CC_PIDS)
        return nullptr;
    *fresh = true;
    cc_pid *e = &s->pids[s->count++];
    e->pid = (uint16_t)pid;
    e->repeated = false;
    return e;
}

// Judges one packet by its first CC_HEAD bytes; 1 for a continuity error, else 0.
static int judge(cc_slot *s, const uint8_t *h)
{
    const int pid = (h[1] & 0x1F) << 8 | h[2];
    if (h[0] != TS_SYNC || (h[1] & 0x80) || pid == 0x1FFF)
        return 0;
    const int afc = (h[3] >> 4) & 3;
    if ((afc & 1) == 0)
        return 0;  // no payload: the counter does not move
    const int cc = h[3] & 0x0F;
    bool fresh = false;
    cc_pid *e = pid_entry(s, pid, &fresh);
    if (!e)
        return 0;
    const bool discontinuity = (afc & 2) && h[4] > 0 && (h[5] & 0x80);
    int error = 0;
    if (fresh || discontinuity) {
        e->repeated = false;
    } else if (cc == e->cc && !e->repeated) {
        e->repeated = true;  // a duplicate packet, allowed once
    } else {
        error = cc != ((e->cc + 1) & 0x0F);
        e->repeated = false;
    }
    e->cc = (uint8_t)cc;
    return error;
}

int ccscan(int slot, const uint8_t *data, int len, int cut)
{
    if (slot < 0 || slot >= DEMUX_MAX || len <= 0)
        return 0;
    cc_slot *s = &slots[slot];
    int errors = 0;
    if (cut < 0)
        cut = 0;
    if (s->part_len > 0) {  // the rest of the packet the last read began
        const int rest = TS_PACKET_SIZE - s->part_len;
        if (cut != rest)
            s->part_len = 0;  // not the packet that was begun: it is not judged
        const int take = len < rest ? len : rest;
        const int head = CC_HEAD - s->head_len < take ? CC_HEAD - s->head_len : take;
        if (s->part_len > 0 && head > 0) {
            memcpy(s->head + s->head_len, data, (size_t)head);
            s->head_len += head;
        }
        if (s->part_len > 0) {
            s->part_len += take;
            if (s->part_len == TS_PACKET_SIZE) {
                errors += judge(s, s->head);
                s->part_len = 0;
            }
        }
        if (s->part_len > 0)
            return 0;  // the whole read was the rest of that packet
    }
    int at = cut;
    for (; at + TS_PACKET_SIZE <= len && data[at] == TS_SYNC; at += TS_PACKET_SIZE)
        errors += judge(s, data + at);
    const int rest = len - at;
    s->part_len = 0;
    if (rest > 0 && rest < TS_PACKET_SIZE && data[at] == TS_SYNC) {
        s->head_len = rest < CC_HEAD ? rest : CC_HEAD;
        memcpy(s->head, data + at, (size_t)s->head_len);
        s->part_len = rest;
    }
    s->errors += (uint32_t)errors;
    return errors;
}

uint32_t ccscan_errors(int slot)
{
    return slot >= 0 && slot < DEMUX_MAX ? slots[slot].errors : 0;
}

void ccscan_reset(int slot)
{
    if (slot >= 0 && slot < DEMUX_MAX)
        slots[slot] = cc_slot{};
}
