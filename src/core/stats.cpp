// The figures of the run.
#include "core/stats.h"

server_stats stats;

uint32_t rate_of(uint64_t total, uint64_t *mark, int64_t ms)
{
    const uint64_t bits = (total - *mark) * 8;
    *mark = total;
    return ms > 0 ? (uint32_t)(bits * 1000 / (uint64_t)ms) : 0;
}
