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
// A bare packet is a device packet (shim.h), or a PAT packet (PID 0): the
// first 28 of a stream in bursts of seven, then single ones, their counter
// going on mod 16. A `$` frame holds whole packets: a PAT burst, a single
// PAT, or device packets that follow each other (one device read, or for a
// standard client up to seven of one), possibly closed with null packets
// (PID 0x1FFF) when the ring lost the rest. A standard client's frame is on
// the channel its SETUP reply named and starts with an RTP header (version 2,
// payload type 33, the SSRC of that reply), numbered one up from the last.
// A dialect connection may get a standard 505 for another RTSP version.
// Standard RTSP replies: a status line of a known code and reason, CSeq,
// Server, the Session once there is one (always the same), the lines of the
// method, and exactly the body Content-Length announces (an SDP). Device packets of one device
// generation arrive in increasing order and never twice; a gap (a packet that
// does not follow the one before) is counted for the session to judge. After
// a 404 or 413, or a file body, nothing may follow; when the server shuts the
// connection down, the last unit must be whole (a file body complete).
#pragma once
#include <cstddef>
#include <cstdint>

namespace wire {

enum class Kind : uint8_t { ctrl, stream, web };

// How an RTSP/HTTP connection is while bytes are sent (bits of feed's framing).
constexpr unsigned FRAMED = 1;    // `$` frames may arrive (RTSP, the dialect's or standard over TCP)
constexpr unsigned RTP = 2;       // a frame holds an RTP packet: 12-byte header, then transport packets
constexpr unsigned STANDARD = 4;  // RTSP replies are standard ones (a client of an /rtp/ URL)

constexpr int TEXT_MAX = 2048;  // the longest reply

struct Peer {
    int id;             // for messages: the connection number
    // The unit being received.
    uint8_t unit;
    int have;           // bytes of it in buf (packets, frame heads, text)
    uint8_t buf[TEXT_MAX + 8];
    int head_end;       // RTSP: end of the reply's header, 0 while unknown
    bool describe;      // RTSP: the header announced the SDP body
    uint16_t cand;      // the replies the text so far may still become (one bit each)
    unsigned framing_now; // FRAMED, RTP, STANDARD: the connection while these bytes are sent
    bool std_unit;      // the RTSP reply being received is a standard one
    int body_want;      // standard RTSP: bytes of body behind the head
    bool frame_rtp;     // the frame being received is an RTP packet
    int frame_left;     // bytes of the frame still to come
    int frame_packets;  // packets of the frame so far
    uint8_t frame_what; // what the frame holds: 0 unknown, PAT, data, nulls
    // The stream so far.
    bool header_seen;   // a stream header arrived: bare packets may follow
    bool final_seen;    // an answer after which nothing may follow
    int pat_seg;        // bare PAT packets of the bursts in a row
    int pat_cc;         // continuity counter of the last PAT packet, -1 before the first
    int pat_total;      // PAT packets since the stream started (again); the first 28 are the bursts
    int frame_pat_start;// pat_total before the PAT frame being received
    int frame_cc0;      // continuity counter of that frame's first packet
    // Standard RTSP over TCP: what SETUP's reply named, and the RTP numbering.
    int rtp_channel;    // interleaved channel, -1 before a Transport line
    uint32_t rtp_ssrc;
    int rtp_seq;        // sequence number of the last RTP packet, -1 before the first
    char session[17];   // the Session id the replies name, empty before the first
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
// n bytes arrived; kind and framing (FRAMED, RTP, STANDARD) describe the
// connection as it is while they are sent.
void feed(Peer *p, Kind kind, unsigned framing, const uint8_t *data, size_t n);
// The server shut its sending side down after its last answer: the stream
// must end whole.
void finish(Peer *p);
// True when the stream so far ends where a unit ends (nothing half-sent).
bool whole(const Peer *p);

}  // namespace wire
