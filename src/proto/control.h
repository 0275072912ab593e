// The control channel: one command per line, each connection's own PIDs.
#pragma once
#include <cstdint>

#include "client/client.h"
#include "demux/dvb_demux_8k.h"

constexpr int CMD_REPLIED = 20;  // OnCmd: the command wrote its own reply over the line

inline constexpr char g_OK[] = "OK.\r\n";
inline constexpr char g_FAIL[] = "FAILED.\r\n";

// A control-channel line (text, NUL-terminated, written over): each command
// up to a CR gets its reply queued. 0, or TUNE_PENDING while a SETTUNER's tune runs.
int OnClientData(client_info *client, char *text, int length);

// One command line: 0 or more for OK., CMD_REPLIED when it wrote its own reply
// over line (GETTIME), a negative result for FAILED. (TUNE_PENDING: no reply yet).
int OnCmd(client_info *client, char *line);

// At most count decimal numbers of 0 to 2^32-1, each after one space, tab or
// comma (one more may end the text): how many were stored, or -1 when any is
// no such number or there are more (nothing is stored then).
int ParseNum32(const char *text, uint32_t *values, unsigned count);

// As ParseNum32, for PIDs: decimal numbers of 0 to 8191.
int ParseNum(const char *text, int16_t *values, unsigned count);

constexpr int64_t PID_MAX = 8191;
