// The time of the current pass of the loop.
#include "core/pass.h"

#include <climits>

// The time of the current pass, read after every select().
int64_t now_ms = 0;

int64_t clients_due_ms = INT64_MAX;

void pass_start(int64_t now)
{
    now_ms = now;
}

void pass_due(int64_t at)
{
    if (at < clients_due_ms)
        clients_due_ms = at;
}

void pass_due_anew(int64_t at)
{
    clients_due_ms = at;
}
