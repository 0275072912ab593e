// The steps of one pass of the loop (set-up, the ready descriptors, the
// timers) and the clients' rates.
#pragma once
#include <cstdint>
#include <sys/time.h>

constexpr int LOOP_PASS_MS = 5000;  // the longest select() wait
constexpr int RATE_PERIOD_MS = 1000;  // how often the rates are computed

// Closes the clients whose time ran out by now (monotonic ms): a socket that
// took nothing for the send time limit while something was due, a standard
// RTSP session past its timeout, a connection idle for the idle limit.
void OnTimers(int64_t now);


// Loop steps. A pass of the loop is OnPassSetup, select() on pass_read and
// pass_write, OnPassFd for each descriptor from fdmin to fdmax, and OnTimers
// once its time has come; tests drive the same steps without select().
// Fills pass_read (master, without held devices, resting listeners and
// clients whose replies or tunes are due) and pass_write (clients and
// receiver exchanges that wait for room); the time to the nearest deadline,
// 5 s at most.
timeval OnPassSetup();

// Handles fd as the pass reported it: writable first, then readable, each
// only while its bit is still set (and clears it); then ends the step.
void OnPassFd(int fd, char *buf);

// The end of a step (OnPassFd, OnTimers): the clients marked to close are
// closed, then the demux slots marked to close (by those closes too) are
// released, so that no handler closes a descriptor under another. The count
// of clients and slots closed.
int OnStepEnd();

extern int64_t timers_due_ms;
