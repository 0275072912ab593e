// The stream channel: SETID pairs a stream connection with its control connection.
#pragma once
#include "client/client.h"

constexpr int STREAM_RESP_LEN = 61;
// The stream header of the control and stream ports (STREAM_RESP_LEN bytes).
extern const char g_STREAM_RESP[];

// A stream-channel line "SETID <id>": pairs and attaches the connection and
// queues the stream header; 0, -2 (no SETID, or a paired id), -1 (no room).
int OnClientDataStream(client_info *client, char *text, int length);
