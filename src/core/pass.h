// The time of the current pass of the loop.
#pragma once
#include <cstdint>

// The time of the current pass, read after every select().
extern int64_t now_ms;
