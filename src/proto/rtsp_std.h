// Standard RTSP beside the dialect, for players such as ffmpeg, GStreamer and
// VLC: chosen by the URL path /rtp/, it answers with an SDP of RTP payload
// type 33 and sends the stream as RTP, interleaved on the RTSP connection or
// over UDP to the port the client names.
#pragma once
#include <cstdint>

struct client_info;
struct request;

constexpr int RTSP_SESSION_TIMEOUT_S = 60;  // a session not playing over TCP must be heard from this often

// True when req's URL (rtsp://HOST[:PORT]/PATH or /PATH) asks for standard
// RTSP: its path is /rtp or begins with /rtp/.
bool rtsp_std_url(const request *req);
// One request of a standard RTSP client, parsed (method, URL, headers), cseq
// its CSeq. The client becomes a standard one. 0 keeps the connection, 1 closes
// it once the reply is sent, TUNE_PENDING while a tune runs (the request
// comes back, whole, once it has ended).
int rtsp_std_request(client_info *client, const request *req, int cseq);
// Answers a standard client's request that cannot be served as it came
// with status alone (400: no CSeq, 505: another RTSP version); cseq < 0
// leaves CSeq out. 1 (close once sent) for 400, else 0.
int rtsp_std_refuse(client_info *client, int status, int cseq);
// True when a standard client's session has run out by now (monotonic ms):
// after SETUP, no request (and for UDP no RTCP datagram) came for the session
// timeout, unless it plays over TCP. A client before SETUP holds nothing: the
// idle limit (-i) is its limit.
bool rtsp_std_expired(const client_info *client, int64_t now_ms);
