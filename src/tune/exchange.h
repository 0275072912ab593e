// One HTTP exchange with the receiver's web interface, in steps that never
// wait: a non-blocking connect, the request sent as the socket takes it, and
// the answer read across as many receives as it takes, until its head has
// ended and a first body byte is there, within a deadline.
#pragma once
#include <cstdint>

constexpr int EXCHANGE_REQUEST_SIZE = 256;
constexpr int EXCHANGE_ANSWER_SIZE = 2048;

struct exchange_info {
    int sock;                           // > 0 while the exchange runs
    bool connecting;                    // connect() has not finished
    char request[EXCHANGE_REQUEST_SIZE];
    int request_len, request_sent;
    char answer[EXCHANGE_ANSWER_SIZE];  // NUL-terminated
    int answer_len;
    int64_t deadline_ms;                // the exchange fails when it runs past this
    int failed_rc;                      // after a failed step: the receive's result (0: closed)
    bool closed;                        // the peer closed its side
};

// Starts the exchange: connects to host:port without waiting and keeps the
// request for sending. 0, or -1 (nothing is left open).
int exchange_start(exchange_info *x, const char *host, int port, const char *request,
                   int64_t now_ms, int timeout_ms);
// True while the loop must wait for the socket to be writable (connecting or
// sending), false when it waits for the answer.
bool exchange_wants_write(const exchange_info *x);
// Goes on after the socket was reported ready: 1 when the answer is whole (its
// head and a body byte, or all the peer sent before closing or that fits), 0
// when more is to come, -1 when the exchange failed. The caller may go on
// stepping after 1 when it needs more of the body.
int exchange_step(exchange_info *x);
// The offset of the body of a whole answer whose status is 200, or -1.
int exchange_body(const exchange_info *x);
// The offset of the body of a whole answer with an HTTP/1.x status line,
// whatever its status, or -1.
int exchange_body_any(const exchange_info *x);
// Hands the socket over to the caller (the exchange no longer owns it).
int exchange_take(exchange_info *x);
// Closes the socket if the exchange still owns it (the caller stopped
// watching it) and empties the exchange.
void exchange_close(exchange_info *x);
