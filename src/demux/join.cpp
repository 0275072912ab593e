// Random access points and the PMT of a slot's service, noted as its blocks
// enter the ring.
#include "demux/join.h"

#include <cstring>

#include "ts/tschangepat.h"

int video_kind(int stream_type)
{
    switch (stream_type) {
    case 0x01:
    case 0x02: return VIDEO_MPEG2;
    case 0x1B: return VIDEO_H264;
    case 0x24: return VIDEO_H265;
    default: return VIDEO_NONE;
    }
}

// Offset of the payload in the packet at p, or -1 when it carries none.
static int ts_payload_at(const uint8_t *p)
{
    const int afc = (p[3] >> 4) & 3;
    if ((afc & 1) == 0)
        return -1;
    const int at = (afc & 2) ? 5 + p[4] : 4;
    return at < TS_PACKET_SIZE ? at : -1;
}

// What one start code's value says about the picture that follows it (b: the
// bytes behind the code, n of them): 1 a random access point, 0 none, -1 not
// decided yet (a later start code tells).
static int start_code_verdict(int kind, int code, const uint8_t *b, int n)
{
    if (kind == VIDEO_MPEG2) {
        if (code == 0xB3)
            return 1;  // a sequence header
        if (code != 0x00)
            return -1;
        return n >= 2 && ((b[1] >> 3) & 7) == 1 ? 1 : 0;  // picture_coding_type I
    }
    if (kind == VIDEO_H264) {
        const int type = code & 0x1F;
        if (type == 5 || type == 7)
            return 1;  // IDR slice, SPS
        return type >= 1 && type <= 4 ? 0 : -1;
    }
    const int type = (code >> 1) & 0x3F;  // H.265
    if (type >= 16 && type <= 23)
        return 1;  // IRAP
    return type <= 9 ? 0 : -1;
}

// True when the elementary stream bytes from p[at] to the packet's end begin
// a random access point.
static bool es_starts_rap(const uint8_t *p, int at, int kind)
{
    for (int i = at; i + 3 < TS_PACKET_SIZE; i++) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
            continue;
        const int v = start_code_verdict(kind, p[i + 3], p + i + 4, TS_PACKET_SIZE - i - 4);
        if (v >= 0)
            return v == 1;
        i += 3;
    }
    return false;
}

bool ts_rap_start(const uint8_t *p, int kind)
{
    if (p[0] != TS_SYNC || (p[1] & 0x40) == 0 || kind == VIDEO_NONE)
        return false;  // a random access point begins a PES
    const bool af = (p[3] & 0x20) != 0;
    if (af && p[4] > 0 && 5 + p[4] <= TS_PACKET_SIZE && (p[5] & 0x40) != 0)
        return true;  // random_access_indicator
    const int at = ts_payload_at(p);
    if (at < 0 || at + 9 > TS_PACKET_SIZE || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
        return false;
    const int es = at + 9 + p[at + 8];  // behind the PES header
    return es < TS_PACKET_SIZE && es_starts_rap(p, es, kind);
}

int pmt_video(const uint8_t *sec, int len, int sid, int *pid, int *kind)
{
    *pid = -1;
    *kind = VIDEO_NONE;
    if (len < 16 || sec[0] != 0x02 || (sec[1] & 0x80) == 0)
        return -1;
    const int total = 3 + ((sec[1] & 0x0F) << 8 | sec[2]);
    if (total < 16 || total > len || (sec[5] & 0x01) == 0)
        return -1;
    if (sid > 0 && (sec[3] << 8 | sec[4]) != sid)
        return -1;
    if (calc_crc32(sec, total) != 0)
        return -1;  // over the section and its CRC: 0 when whole
    const int end = total - 4;
    int at = 12 + ((sec[10] & 0x0F) << 8 | sec[11]);
    while (at + 5 <= end) {
        const int k = video_kind(sec[at]);
        if (k != VIDEO_NONE) {
            *pid = (sec[at + 1] & 0x1F) << 8 | sec[at + 2];
            *kind = k;
            return 0;
        }
        at += 5 + ((sec[at + 3] & 0x0F) << 8 | sec[at + 4]);
    }
    return 0;
}

void join_reset(join_info *j)
{
    j->video_pid = -1;
    j->video_kind = VIDEO_NONE;
    j->part_len = 0;
    j->sec_len = 0;
    j->sec_need = 0;
    j->pmt_len = 0;
    j->rap_pmt_len = 0;
    j->rap_seen = false;
    j->rap_ms = 0;
    j->gop_ms = 0;
}

// Appends the section bytes of the packet at p from offset at to j's section.
static void section_take(join_info *j, const uint8_t *p, int at)
{
    int n = TS_PACKET_SIZE - at;
    if (n > j->sec_need - j->sec_len)
        n = j->sec_need - j->sec_len;
    memcpy(j->sec + j->sec_len, p + at, (size_t)n);
    j->sec_len += n;
}

// A PMT section is whole: when it is a valid one of the program, its packets
// become the newest PMT and its video stream the one watched.
static void pmt_done(join_info *j, int sid)
{
    int pid = -1, kind = VIDEO_NONE;
    const int len = j->part_len;
    j->part_len = 0;
    if (pmt_video(j->sec, j->sec_need, sid, &pid, &kind) < 0)
        return;
    memcpy(j->pmt, j->part, (size_t)len);
    j->pmt_len = len;
    if (pid != j->video_pid || kind != j->video_kind)
        j->rap_seen = false;
    j->video_pid = pid;
    j->video_kind = kind;
}

// One packet on the PMT PID: begins, continues or ends the section collected.
static void pmt_packet(join_info *j, const uint8_t *p, int sid)
{
    const int at = ts_payload_at(p);
    if (at < 0)
        return;
    const int cc = p[3] & 0x0F;
    if (p[1] & 0x40) {
        j->part_len = 0;
        const int s = at + 1 + p[at];  // behind the pointer field
        if (s + 3 > TS_PACKET_SIZE)
            return;
        j->sec_need = 3 + ((p[s + 1] & 0x0F) << 8 | p[s + 2]);
        if (j->sec_need < 16 || j->sec_need > JOIN_SECTION_MAX + 3)
            return;
        j->sec_len = 0;
        section_take(j, p, s);
    } else {
        if (j->part_len == 0 || cc != ((j->part_cc + 1) & 0x0F) || j->part_len + TS_PACKET_SIZE > JOIN_PMT_SIZE) {
            j->part_len = 0;  // no section begun, or a packet of it lost
            return;
        }
        section_take(j, p, at);
    }
    memcpy(j->part + j->part_len, p, TS_PACKET_SIZE);
    j->part_len += TS_PACKET_SIZE;
    j->part_cc = cc;
    if (j->sec_len >= j->sec_need)
        pmt_done(j, sid);
}

// The packet at offset at of the record at pos starts a random access point.
static void rap_noted(join_info *j, uint64_t pos, int at, int64_t now)
{
    if (j->pmt_len <= 0)
        return;  // a joiner could not be told the stream's make-up
    memcpy(j->rap_pmt, j->pmt, (size_t)j->pmt_len);
    j->rap_pmt_len = j->pmt_len;
    j->gop_ms = j->rap_seen && now >= j->rap_ms ? (int)(now - j->rap_ms) : 0;
    j->rap_seen = true;
    j->rap_pos = pos;
    j->rap_off = at;
    j->rap_ms = now;
}

void join_packet(join_info *j, const uint8_t *p, int pid, int at, int pmt_pid, int sid, uint64_t pos, int64_t now)
{
    if (pid == pmt_pid)
        pmt_packet(j, p, sid);
    else if (pid == j->video_pid && (p[1] & 0x40) && ts_rap_start(p, j->video_kind))
        rap_noted(j, pos, at, now);
}

void join_scan(join_info *j, const uint8_t *data, int len, int cut, int pmt_pid, int sid, uint64_t pos,
               int64_t now)
{
    for (int at = cut > 0 ? cut : 0; at + TS_PACKET_SIZE <= len && data[at] == TS_SYNC; at += TS_PACKET_SIZE) {
        const int pid = (data[at + 1] & 0x1F) << 8 | data[at + 2];
        if (join_wants(j, data + at, pid, pmt_pid))
            join_packet(j, data + at, pid, at, pmt_pid, sid, pos, now);
    }
}
