// What the peer of one client connection receives, checked as it arrives:
// the byte stream must be whole units one after the other, each of a kind the
// connection may get at that point, and the stream data in order.
//
//   control connection  "OK.\r\n", "FAILED.\r\n", "<seconds> OK.\r\n"; bare
//                       packets when it receives a stream as a partner
//   stream connection   the 61-byte stream header, then bare packets
//   RTSP/HTTP           RTSP replies (a DESCRIBE reply with its SDP body), the
//                       HTTP replies (stream header, 404, 413, file header and
//                       the file's exact body), `$` frames while RTSP, bare
//                       packets after a stream header while HTTP
//
// A bare packet is a device packet (shim.h), or a PAT packet (PID 0) of a
// burst of seven. A `$` frame holds whole packets: a PAT burst, or one device
// read whose packets follow each other, possibly closed with null packets
// (PID 0x1FFF) when the ring lost the rest. Device packets of one device
// generation arrive in increasing order and never twice; a gap (a packet that
// does not follow the one before) is counted for the session to judge. After
// a 404 or 413, or a file body, nothing may follow; when the server shuts the
// connection down, the last unit must be whole (a file body complete).
#pragma once
#include <cstddef>
#include <cstdint>

namespace wire {

enum class Kind : uint8_t { ctrl, stream, web };

constexpr int TEXT_MAX = 2048;  // the longest reply

struct Peer {
    int id;             // for messages: the connection number
    // The unit being received.
    uint8_t unit;
    int have;           // bytes of it in buf (packets, frame heads, text)
    uint8_t buf[TEXT_MAX + 8];
    int head_end;       // RTSP: end of the reply's header, 0 while unknown
    bool describe;      // RTSP: the header announced the SDP body
    uint8_t cand;       // the replies the text so far may still become (one bit each)
    bool framed_now;    // the connection is RTSP while these bytes are sent
    int frame_left;     // bytes of the frame still to come
    int frame_packets;  // packets of the frame so far
    uint8_t frame_what; // what the frame holds: 0 unknown, PAT, data, nulls
    // The stream so far.
    bool header_seen;   // a stream header arrived: bare packets may follow
    bool final_seen;    // an answer after which nothing may follow
    int pat_run;        // PAT packets in a row
    int pat_cc;         // continuity counter of the last PAT packet, -1 before the first
    char file_base;     // the file whose body is arriving
    size_t file_len;
    bool have_last;
    uint32_t last_gen, last_serial;
    // Figures the session reads and clears.
    int replies;        // whole control replies
    int headers;        // stream headers
    int packets;        // device packets
    int gaps;           // device packets that did not follow the one before
};

// A fresh stream for connection id.
void start(Peer *p, int id);
// n bytes arrived; kind and framed (RTSP) describe the connection as it is
// while they are sent.
void feed(Peer *p, Kind kind, bool framed, const uint8_t *data, size_t n);
// The server shut its sending side down after its last answer: the stream
// must end whole.
void finish(Peer *p);
// True when the stream so far ends where a unit ends (nothing half-sent).
bool whole(const Peer *p);

}  // namespace wire
