// Where a client's messages end in the bytes received so far: lines of the
// control and stream channels, RTSP and HTTP requests, and the interleaved
// frames an RTSP client may send.
#pragma once

constexpr int MSG_MAX = 2047;  // the longest message a connection may send
constexpr int RTSP_REPLY_SIZE = 2048;  // the room an RTSP reply is composed in

// A line at text[0..len): its length without the line end, with *used set to
// the bytes up to and including the end (CR, LF or CR LF); -1 when no line end
// has arrived yet. A CR that is the last byte ends the line; the caller drops
// an LF that may follow it in the next read.
int frame_line(const char *text, int len, int *used);
// A request at text[0..len): the length of its head up to the empty line
// (CR LF CR LF or LF LF) plus the body its Content-Length announces; 0 when
// it is not whole yet; -1 when it can never be whole within MSG_MAX bytes.
int frame_request(const char *text, int len);
// An interleaved frame at text[0..len) ('$', channel, 16-bit length): its
// whole length, 0 while its 4-byte head is incomplete.
//
// Every text is NUL-terminated at len, so that a scan never runs past it.
int frame_interleaved(const char *text, int len);
