// The receivers' RTSP dialect: the replies and the SDP of DESCRIBE.
#pragma once
#include "client/client.h"

struct request;

// One RTSP request with a CSeq; 0 keeps the connection, -1 (TEARDOWN) closes it.
int rtsp_request(client_info *client, const request *req, int cseq);
