// CRC-32/MPEG-2, the one-program PAT packet, taking packets out of a block.

#include "ts/tschangepat.h"

#include <cstring>

static_assert(crc_table[1] == 0x04C11DB7u, "CRC table built from the MPEG-2 polynomial");

// CRC-32/MPEG-2 over count bytes: register starts at all ones, no final XOR.
uint32_t calc_crc32(const uint8_t *data, int count)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < count; i++)
        crc = (crc << 8) ^ crc_table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// Transport packet header. Only the continuity counter is masked; the caller
// passes PID 0, no scrambling and payload-only adaptation control.
int ts_header(uint8_t *buf, int payload_unit_start, int pid, int scrambling,
              int adaptation_control, int continuity_counter)
{
    buf[0] = 0x47;
    buf[1] = (uint8_t)((payload_unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0xFF));
    buf[2] = (uint8_t)(pid & 0xFF);
    buf[3] = (uint8_t)((scrambling << 6) | (adaptation_control << 4) | (continuity_counter & 0x0F));
    return 4;
}

// PAT section with one program entry and no network PID entry. The reserved
// bits before the version are written as 00, as receivers of ours expect.
int createSimplePAT(uint8_t *buf, uint16_t transport_stream_id, uint8_t version,
                    uint16_t program_number, uint16_t pmt_pid)
{
    buf[0] = 0x00;
    buf[3] = (uint8_t)(transport_stream_id >> 8);
    buf[4] = (uint8_t)(transport_stream_id & 0xFF);
    buf[5] = (uint8_t)((version * 2 + 1) & 0xFF);
    buf[6] = 0x00;
    buf[7] = 0x00;
    buf[8] = (uint8_t)(program_number >> 8);
    buf[9] = (uint8_t)(program_number & 0xFF);
    buf[10] = (uint8_t)(0xE0 | (pmt_pid >> 8));
    buf[11] = (uint8_t)(pmt_pid & 0xFF);
    const int section_length = 12 - 3 + 4;
    buf[1] = (uint8_t)(0xB0 | (section_length >> 8));
    buf[2] = (uint8_t)(section_length & 0xFF);
    const uint32_t crc = calc_crc32(buf, 12);
    buf[12] = (uint8_t)(crc >> 24);
    buf[13] = (uint8_t)(crc >> 16);
    buf[14] = (uint8_t)(crc >> 8);
    buf[15] = (uint8_t)crc;
    return 16;
}

// One 188-byte packet: header, pointer field, PAT section, 0xFF stuffing.
int createPatTs(uint8_t *buf, uint16_t continuity_counter, uint16_t version,
                uint16_t program_number, uint16_t pmt_pid)
{
    ts_header(buf, 1, 0, 0, 1, continuity_counter);
    buf[4] = 0x00;
    const int n = createSimplePAT(buf + 5, PAT_TS_ID, (uint8_t)version, program_number, pmt_pid);
    memset(buf + 5 + n, 0xFF, TS_PACKET_SIZE - 5 - n);
    return TS_PACKET_SIZE;
}

// PID of the packet at p.
static int ts_pid(const uint8_t *p)
{
    return (p[1] & 0x1F) << 8 | p[2];
}

// One pass with a write position behind the read position: nothing moves
// until the first packet is taken out, which in a block without one is never.
int ts_take_pid(uint8_t *data, int len, int pid, int *cut, int *taken)
{
    *taken = 0;
    if (len <= 0)
        return 0;
    if (*cut >= len) {
        *cut -= len;
        return len;
    }
    int at = *cut > 0 ? *cut : 0;
    int kept = at;
    while (at + TS_PACKET_SIZE <= len && data[at] == TS_SYNC) {
        if (ts_pid(data + at) == pid) {
            (*taken)++;
        } else {
            if (kept != at)
                memmove(data + kept, data + at, TS_PACKET_SIZE);
            kept += TS_PACKET_SIZE;
        }
        at += TS_PACKET_SIZE;
    }
    const int rest = len - at;  // a lost sync byte's block, or a packet the next block ends
    if (kept != at)
        memmove(data + kept, data + at, (size_t)rest);
    *cut = rest > 0 && rest < TS_PACKET_SIZE && data[kept] == TS_SYNC ? TS_PACKET_SIZE - rest : 0;
    return kept + rest;
}
