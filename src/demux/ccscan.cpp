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
    int last;                 // the entry found last: a PID's packets come in runs
    int prev;                 // the one found before it: runs of two PIDs take turns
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
    if (s->last < s->count && s->pids[s->last].pid == pid)
        return &s->pids[s->last];
    for (int i = 0; i < s->count; i++)
        if (s->pids[i].pid == pid) {
            s->prev = s->last;
            s->last = i;
            return &s->pids[i];
        }
    if (s->count >= CC_PIDS)
        return nullptr;
    *fresh = true;
    s->prev = s->last;
    s->last = s->count;
    cc_pid *e = &s->pids[s->count++];
    e->pid = (uint16_t)pid;
    e->repeated = false;
    return e;
}

// Judges one packet by its first CC_HEAD bytes; 1 for a continuity error, else 0.
// Kept out of line, so that the common packet's path saves no registers for it.
[[gnu::noinline]] static int judge(cc_slot *s, const uint8_t *h)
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

int ccscan_head(int slot, const uint8_t *data, int len, int cut)
{
    if (slot < 0 || slot >= DEMUX_MAX || len <= 0)
        return -1;
    cc_slot *s = &slots[slot];
    if (s->part_len <= 0)
        return 0;
    const int rest = TS_PACKET_SIZE - s->part_len;  // the rest of the packet the last read began
    if (cut != rest) {
        s->part_len = 0;  // not the packet that was begun: it is not judged
        return 0;
    }
    const int take = len < rest ? len : rest;
    const int head = CC_HEAD - s->head_len < take ? CC_HEAD - s->head_len : take;
    if (head > 0) {
        memcpy(s->head + s->head_len, data, (size_t)head);
        s->head_len += head;
    }
    s->part_len += take;
    if (s->part_len < TS_PACKET_SIZE)
        return -1;  // the whole read was the rest of that packet
    s->errors += (uint32_t)judge(s, s->head);
    s->part_len = 0;
    return 0;
}

// True for the common packet, judged at a glance: the PID found last, a
// payload without adaptation field, no transport error, the next counter.
static bool plain_next(cc_slot *s, const uint8_t *p)
{
    if (s->last >= s->count)
        return false;
    cc_pid *e = &s->pids[s->last];
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (e->pid != pid || (p[3] & 0x30) != 0x10 || (p[1] & 0x80) || p[0] != TS_SYNC ||
        (p[3] & 0x0F) != ((e->cc + 1) & 0x0F))
        return false;
    e->cc = (uint8_t)(p[3] & 0x0F);
    e->repeated = false;
    return true;
}

int ccscan_packet(int slot, const uint8_t *p)
{
    if (slot < 0 || slot >= DEMUX_MAX)
        return 0;
    cc_slot *s = &slots[slot];
    if (plain_next(s, p))
        return 0;
    const int error = judge(s, p);
    s->errors += (uint32_t)error;
    return error;
}

// The four head bytes b as one word, in the order memory holds them.
static uint32_t head_word(const uint8_t *b)
{
    uint32_t w;
    memcpy(&w, b, sizeof w);
    return w;
}

// Where the fourth head byte (the counter's) lies in a head word.
constexpr int CC_SHIFT = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 24 : 0;

// Makes the entry found before the last one the last when the packet at p is
// on its PID (runs of two PIDs take turns); the last entry then, or null when none.
static cc_pid *run_entry(cc_slot *s, const uint8_t *p)
{
    if (s->last >= s->count)
        return nullptr;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (s->pids[s->last].pid != pid && s->prev < s->count && s->pids[s->prev].pid == pid) {
        const int last = s->last;
        s->last = s->prev;
        s->prev = last;
    }
    return &s->pids[s->last];
}

int ccscan_run(int slot, const uint8_t *data, int at, int len)
{
    if (slot < 0 || slot >= DEMUX_MAX || at < 0 || at + TS_PACKET_SIZE > len)
        return at;
    cc_pid *e = run_entry(&slots[slot], data + at);
    if (!e)
        return at;
    // Transport error and PES start clear, payload only, the next counter.
    static constexpr uint8_t MASK[4] = {0xFF, 0xDF, 0xFF, 0x3F};
    const uint8_t base[4] = {TS_SYNC, (uint8_t)(e->pid >> 8), (uint8_t)e->pid, 0x10};
    const uint32_t mask = head_word(MASK), head = head_word(base);
    const uint8_t *p = data + at, *last = data + len - TS_PACKET_SIZE;
    unsigned cc = e->cc;
    for (; p <= last && (head_word(p) & mask) == (head | ((cc + 1) & 0x0F) << CC_SHIFT); p += TS_PACKET_SIZE)
        cc++;
    const int end = (int)(p - data);
    if (end > at) {
        e->cc = (uint8_t)(cc & 0x0F);
        e->repeated = false;
    }
    return end;
}

void ccscan_tail(int slot, const uint8_t *data, int len, int at)
{
    if (slot < 0 || slot >= DEMUX_MAX)
        return;
    cc_slot *s = &slots[slot];
    const int rest = len - at;
    s->part_len = 0;
    if (at >= 0 && rest > 0 && rest < TS_PACKET_SIZE && data[at] == TS_SYNC) {
        s->head_len = rest < CC_HEAD ? rest : CC_HEAD;
        memcpy(s->head, data + at, (size_t)s->head_len);
        s->part_len = rest;
    }
}

int ccscan(int slot, const uint8_t *data, int len, int cut)
{
    if (cut < 0)
        cut = 0;
    const uint32_t before = ccscan_errors(slot);
    if (ccscan_head(slot, data, len, cut) < 0)
        return 0;
    int at = cut;
    for (; at + TS_PACKET_SIZE <= len && data[at] == TS_SYNC; at += TS_PACKET_SIZE)
        ccscan_packet(slot, data + at);
    ccscan_tail(slot, data, len, at);
    return (int)(ccscan_errors(slot) - before);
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
