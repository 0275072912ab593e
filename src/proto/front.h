// The RTSP and HTTP front end: a request's first line and head, the refusals,
// and the dispatch to the dialect, standard RTSP and HTTP.
#pragma once
#include "client/client.h"


// One whole RTSP or HTTP request: replies (queued) and tunes; 0 keeps the
// connection, any other value closes it once the answer is sent
// (TUNE_PENDING: the request comes back when its tune has ended).
int OnClientDataRTSP(client_info *client, char *message, int length);

