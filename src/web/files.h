// HTTP files from below the web root (-w).
#pragma once
#include "client/client.h"

inline constexpr char HTTP_NOT_FOUND[] = "HTTP/1.0 404 Not Found\r\n\r\n";

// Answers a file request: the header, then the file's body piece by piece as
// the socket takes it (or the 404). The result is never 0, so the connection
// is closed once the answer is sent.
int http_file(client_info *client, const char *url);
