// The RTSP and HTTP front end: a request's first line and head, the refusals,
// and the dispatch to the dialect, standard RTSP and HTTP.
#pragma once
#include "client/client.h"

constexpr int RTSP_REPLY_SIZE = 2048;

// Splits a request's method and URL in place (*url set): its CSeq (>= 0) for
// RTSP, -2 for HTTP, -1 for neither, CMD_BAD_CSEQ for an RTSP request whose
// head has no CSeq line ("CSeq:", any case, blanks, decimal 0 to 2^31-1, blanks).
int ParseCMD(char *message, char **url);

constexpr int CMD_BAD_CSEQ = -3;

// One whole RTSP or HTTP request: replies (queued) and tunes; 0 keeps the
// connection, any other value closes it once the answer is sent
// (TUNE_PENDING: the request comes back when its tune has ended).
int OnClientDataRTSP(client_info *client, char *message, int length);

// Starts (on) or stops the stream of an RTSP client tuned to a demux: on
// puts it on the demux's chain with its PAT bursts due and watches the device.
void client_play(client_info *client, bool on);
