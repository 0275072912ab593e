// Small pieces the benchmark programs share: the packet size, the monotonic
// clock and the little-endian 64-bit fields the writers stamp into packets.
#pragma once

#include <cstdint>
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
