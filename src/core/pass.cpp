// The time of the current pass of the loop.
#include "core/pass.h"

// The time of the current pass, read after every select().
int64_t now_ms = 0;
