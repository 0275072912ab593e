// The status page, its JSON and the playlist as HTTP replies, and who may read them.
#pragma once
#include "client/client.h"

// 1 for the URL path (no query) "/status", 2 for "/status.json", else 0.
int status_path(const char *path, int len);

// Answers a status request with the page composed into a free status buffer
// (403 for an address the setting leaves out, 503 when every buffer is busy
// or the page does not fit). Never 0: the connection closes after the answer.
int http_status(client_info *client, int which);

// Answers the playlist request: the playlist composed into its buffer, with
// URLs on the web port at the address the client reached (503 while another
// is being sent or when it does not fit). Never 0.
int http_playlist(client_info *client);
