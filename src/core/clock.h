// The loop's clock: milliseconds of a monotonic clock.
#pragma once
#include <cstdint>

// Milliseconds since an arbitrary start that never goes back.
int64_t clock_ms();
