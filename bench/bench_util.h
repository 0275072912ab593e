// Small pieces the benchmark programs share: the packet size, the monotonic
// clock, the little-endian 64-bit fields the writers stamp into packets and
// the PMT the device models put on the air.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

constexpr int kPacket = 188;

// The monotonic clock in nanoseconds.
inline uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Stores v at p, least significant byte first.
inline void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// The value put64() stored at p.
inline uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The CRC-32 of MPEG-2 sections over n bytes at p.
inline uint32_t crc32_mpeg(const uint8_t *p, int n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < n; i++) {
        crc ^= (uint32_t)p[i] << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Fills the 184-byte payload of a packet that starts a one-program PMT section
// (video MPEG-2 on video_pid, which carries the PCR, audio MPEG-1 on audio_pid):
// the pointer field, the section, 0xFF stuffing.
inline void build_pmt_payload(uint8_t *payload, uint16_t program, uint16_t video_pid, uint16_t audio_pid)
{
    memset(payload, 0xFF, kPacket - 4);
    payload[0] = 0;  // pointer field
    uint8_t *s = payload + 1;
    const uint8_t body[] = {
        0x02, 0xB0, 0x17, (uint8_t)(program >> 8), (uint8_t)(program & 0xFF), 0xC1, 0x00, 0x00,
        (uint8_t)(0xE0 | (video_pid >> 8)), (uint8_t)(video_pid & 0xFF), 0xF0, 0x00,
        0x02, (uint8_t)(0xE0 | (video_pid >> 8)), (uint8_t)(video_pid & 0xFF), 0xF0, 0x00,
        0x03, (uint8_t)(0xE0 | (audio_pid >> 8)), (uint8_t)(audio_pid & 0xFF), 0xF0, 0x00,
    };
    memcpy(s, body, sizeof body);
    const uint32_t crc = crc32_mpeg(s, (int)sizeof body);
    s[sizeof body + 0] = (uint8_t)(crc >> 24);
    s[sizeof body + 1] = (uint8_t)(crc >> 16);
    s[sizeof body + 2] = (uint8_t)(crc >> 8);
    s[sizeof body + 3] = (uint8_t)crc;
}
