// The loop's clock; see clock.h.

#include "core/clock.h"

#include <ctime>

int64_t clock_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
