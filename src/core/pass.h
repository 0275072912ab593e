// The time of the current pass of the loop.
#pragma once
#include <cstdint>

// The time of the current pass, read after every select().
extern int64_t now_ms;

// The earliest time a client's deadline (send time limit, idle limit) may
// fall due, as the timers last found it or a handler since told: OnPassSetup
// keeps select() from waiting past it, OnTimers finds it anew.
extern int64_t clients_due_ms;

// Starts a pass at `now` (monotonic ms): the loop after select(), the timers.
void pass_start(int64_t now);

// Tells the loop that a client's deadline falls due at `at` (monotonic ms).
void pass_due(int64_t at);

// The clients' earliest deadline as the timers found it anew over the table.
void pass_due_anew(int64_t at);
