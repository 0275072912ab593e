// The figures of the run, for the status page, and how a rate is taken
// from a growing count.
#pragma once
#include <cstdint>

// Figures of the whole run, for the status page.
struct server_stats {
    int64_t started_ms;       // monotonic ms at start
    uint64_t accepted;        // connections given a slot
    uint64_t refused_full;    // refused: the table was full
    uint64_t refused_addr;    // refused: the address held its cap
    uint64_t evicted;         // closed to give a newer connection their slot
    uint64_t closed_idle;     // closed: idle (holding nothing) for the idle limit
    uint64_t closed_stalled;  // closed: the socket took nothing for the send time limit
    uint64_t tunes;           // tunes asked of the receiver
    uint64_t zaps;            // zaps asked of the receiver
    uint64_t tune_failures;   // tunes that failed
};

// The figures of this run; the loop and the handlers count into it.
extern server_stats stats;

// The rate in bits per second of total over the ms since *mark was taken;
// *mark becomes total.
uint32_t rate_of(uint64_t total, uint64_t *mark, int64_t ms);
