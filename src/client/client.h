// A client connection's state, and the constants of the client table.
#pragma once
#include <cstdint>

#include "demux/dvb_demux_8k.h"
#include "proto/framing.h"
#include "proto/rtp.h"

constexpr int CLIENT_MAX = 64;
constexpr int CLIENT_ID_SIZE = 40;
constexpr int CLIENT_PIDS = 8;  // PIDs the connections of one address may add to a demux's filter
constexpr unsigned CLI_CTRL = 0x1;
constexpr unsigned CLI_STREAM = 0x2;
constexpr unsigned CLI_RTSP = 0x4;
constexpr unsigned CLI_HTTP = 0x8;
constexpr unsigned CLI_RTP = 0x20;   // an RTSP client of the standard kind (RTP)
constexpr unsigned CLI_NEW = 0x1000;
constexpr int CLIENT_AGENT_SIZE = 40;  // a player's name as the status page shows it
constexpr int CLIENT_OUT_SIZE = 2048;  // replies, stream header and PAT bursts not yet sent
constexpr int CLIENT_IN_SIZE = MSG_MAX + 1;
constexpr int TS_REST_SIZE = 188;       // what finishes one packet of a record that is lost

struct client_info {
    client_info *next;    // next client on the chain of the demux we receive
    client_info *pair;    // partner connection with the same id
    int sock;             // > 0 open, -1 closed, 0 never used
    unsigned flags;
    uint32_t session;
    int pat_cc;           // PAT counter: > 0 while bursts are due
    demux_info *demux;
    int tune_rc;
    char id[CLIENT_ID_SIZE];

    // Output, sent in this order whenever the socket has room: the rest of the
    // record being sent from the ring (or, when the ring lost it, its packet's
    // rest and null packets up to the frame's end), then the replies in out,
    // then a file body, then the records of the demux whose chain we are on.
    demux_info *chain;    // the demux whose chain holds us, or null
    // The PIDs this connection added to its demux's filter (beyond the
    // receiver's); only its own ADDPID and DELPID change them.
    int16_t pids[CLIENT_PIDS];
    int pid_count;
    uint64_t ring_pos;    // the record being sent or next due, in chain's ring
    int ring_off;         // bytes of it sent (framed or bare, as we receive)
    bool burst_done;      // the PAT burst for the record at ring_pos went out
    bool join_pmt;        // joined at a random access point: the PMT goes after the first burst
    int join_skip;        // bytes of the first record before that point (bare clients skip them)
    bool nagle_due;       // Nagle goes back on once out is empty
    int64_t pat_due_ms;   // after the bursts: when the next single PAT is due; 0 none
    int pat_repeat_cc;    // its continuity counter (the bursts' count goes on)
    uint8_t rest[TS_REST_SIZE];
    int rest_len, rest_sent;
    int fill;             // null-packet bytes still owed to close a frame
    int fill_done;
    char out[CLIENT_OUT_SIZE];
    int out_len, out_sent;
    int file_fd;          // > 0: a file body being sent
    bool closing;         // close once out and the file are sent
    bool failed;          // a send failed: the loop closes the connection
    bool waiting;         // something was due that the socket did not take
    bool rtsp_setup;      // a dialect RTSP client sent SETUP or PLAY: from then on its tune is held
    int64_t progress_ms;  // when the socket last took a byte while something was due

    // Standard RTSP: the transport SETUP chose and the RTP numbering (zero: idle).
    int rtp_mode;         // RTP_TCP or RTP_UDP; 0 before SETUP
    int rtp_channel;      // interleaved channel of the RTP frames (TCP)
    uint16_t rtp_port;    // the client's RTP port (UDP), host order
    uint16_t rtp_seq;     // sequence number of the next RTP packet
    uint32_t rtp_ssrc;    // drawn at the first SETUP
    uint64_t rtp_session; // the session id, drawn at the first standard request; 0 none
    unsigned rtp_drops;   // datagrams the shared socket did not take
    uint16_t rtcp_port;   // the client's RTCP port (UDP), host order
    uint32_t rtp_packets; // RTP packets sent over UDP, for the sender reports
    uint32_t rtp_octets;  // their payload bytes, modulo 2^32
    int64_t sr_due_ms;    // when the next sender report is due; 0: none sent yet
    uint32_t rr_count;    // receiver reports read from the client
    uint8_t rr_loss;      // the last one's fraction lost, in 256ths
    int32_t rr_lost;      // its cumulative packets lost
    uint32_t rr_jitter;   // its interarrival jitter, in RTP clock units (90 kHz)
    int64_t heard_ms;     // when the last whole request came (counted once it is framed)
    int64_t rtcp_ms;      // when the last RTCP datagram of a UDP client came (rtcp_read)
    uint8_t rtp_heads[RTP_FRAMES_MAX][RTP_FRAME_HEAD];  // of the record being sent

    // Input, assembled until a whole message is there.
    char in[CLIENT_IN_SIZE + 1];
    int in_len;
    int in_skip;          // bytes of an interleaved frame still to drop
    bool lf_skip;         // the last line ended with CR: drop a following LF

    // Admission and figures.
    uint32_t peer_addr;   // network order
    uint16_t peer_port;   // host order
    int64_t since_ms;     // accepted at
    int64_t busy_ms;      // when it was last seen holding something (admission_note)
    int msgs;             // whole messages handled
    uint64_t sent_bytes;
    unsigned skips;       // times the ring ran past us
    uint32_t rate_bps;    // sent over the last second or so, bits per second
    uint64_t rate_mark;   // sent_bytes when rate_bps was last computed

    // A reply body composed elsewhere (the status page), sent after out.
    const char *body;
    int body_len, body_sent;
    int body_slot;        // > 0: the status buffer (number + 1) the body lies in

    demux_info *tune_wait;  // the demux whose tune our request waits for
    uint64_t seq;           // order of acceptance
    bool web;               // accepted on the stream port, which is also the web port
    char agent[CLIENT_AGENT_SIZE];  // the player's User-Agent, printable and cut; "" none
};
