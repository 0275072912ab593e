// HTTP requests: streams by reference, the web pages and files.
#pragma once
#include "client/client.h"

struct request;

// The stream header on the web port.
extern const char g_WEB_STREAM_RESP[];

// One HTTP request: a stream when the URL holds "?ref=" (GET streams, HEAD
// answers the header, other methods get 405), the status page for its two
// paths (unless -S off), else a local file.
int http_request(client_info *client, const request *req);
