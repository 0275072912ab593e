// CRC-32/MPEG-2, the one-program PAT packet that opens every client's stream,
// and taking the packets of one PID out of a block.
#pragma once
#include <array>
#include <cstdint>

constexpr int TS_PACKET_SIZE = 188;
constexpr int PAT_TS_ID = 1105;  // transport_stream_id of every PAT we build
constexpr int TS_SYNC = 0x47;
constexpr int TS_PID_NONE = -1;  // ts_take_pid: take no packet out

// Table of CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, no reflection).
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; k++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        t[i] = r;
    }
    return t;
}
inline constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// CRC-32/MPEG-2 of count bytes; 0xFFFFFFFF for a count of 0 or less.
uint32_t calc_crc32(const uint8_t *data, int count);

// Writes a 4-byte transport packet header into buf; returns 4.
int ts_header(uint8_t *buf, int payload_unit_start, int pid, int scrambling,
              int adaptation_control, int continuity_counter);

// Writes a 16-byte PAT section with one program into buf; returns 16.
int createSimplePAT(uint8_t *buf, uint16_t transport_stream_id, uint8_t version,
                    uint16_t program_number, uint16_t pmt_pid);

// Writes one whole 188-byte PAT packet on PID 0 into buf; returns 188.
int createPatTs(uint8_t *buf, uint16_t continuity_counter, uint16_t version,
                uint16_t program_number, uint16_t pmt_pid);

// Takes every whole packet on pid (TS_PID_NONE: none) out of the len bytes of
// transport packets at data, moving the packets behind it forward. *cut holds
// how many bytes at the front finish a packet that the block before began, and
// is set for the block after. A packet split between blocks, and everything
// from a lost sync byte on, stay as they are. The bytes left (0 to len);
// *taken is set to the count of packets taken out.
int ts_take_pid(uint8_t *data, int len, int pid, int *cut, int *taken);
