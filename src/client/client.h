// A client connection's state, and the constants of the client table.
#pragma once
#include <cstdint>

#include "demux/dvb_demux_8k.h"
#include "net/peer.h"
#include "proto/framing.h"
#include "proto/rtp_state.h"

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

// Each part of a client's state has one unit that writes it; the others read
// it, or ask that unit through its functions. A slot is cleared whole by the
// table when a new connection takes it.

// The chain of the demux the client receives (demux/chain).
struct client_link {
    client_info *next;    // next client on the chain of the demux we receive
    demux_info *chain;    // the demux whose chain holds us, or null
    bool plays;           // our handler started our stream on the slot's device (cleared by a tune or its shut)
    demux_info *counted;  // the slot whose users count us as tuned to it, or null
    bool counted_paused;  // and as a session that does not play
    bool counted_plays;   // and as one that plays
};

// Where the client reads the ring, and the rest of a record the ring lost
// (client/output).
struct client_reader {
    uint64_t pos;         // the record being sent or next due, in chain's ring
    int off;              // bytes of it sent, on the wire as the client's output kind has it
    bool burst_done;      // the PAT burst for the record at pos went out
    bool join_pmt;        // joined at a random access point: the PMT goes after the first burst
    int join_skip;        // bytes of the first record before that point (bare clients skip them)
    uint8_t rest[TS_REST_SIZE];  // what finishes the frame of a record the ring lost
    int rest_len, rest_sent;
    int fill;             // null-packet bytes still owed to close a frame
    int fill_done;
    unsigned skips;       // times the ring ran past us
};

// The PAT the server sends the client in place of the broadcast's (client/pat).
struct client_pat {
    int cc;               // PAT counter: > 0 while bursts are due
    int64_t due_ms;       // after the bursts: when the next single PAT is due; 0 none
    int repeat_cc;        // its continuity counter (the bursts' count goes on)
};

// What is queued for the socket beside the ring's records, and how the socket
// takes it (client/output).
struct client_out {
    char out[CLIENT_OUT_SIZE];  // replies, stream header, PAT bursts
    int out_len, out_sent;
    const char *body;     // a reply body composed elsewhere (the status page), sent after out
    int body_len, body_sent;
    int body_slot;        // > 0: the status buffer (number + 1) the body lies in
    int file_fd;          // > 0: a file body being sent
    bool nagle_due;       // Nagle goes back on once out is empty
    bool closing;         // close once out and the file are sent
    bool failed;          // a send failed: the loop closes the connection
    bool waiting;         // something was due that the socket did not take
    int64_t progress_ms;  // when the socket last took a byte while something was due
    uint64_t sent_bytes;
};

// Input, assembled until a whole message is there (client/input).
struct client_in {
    char in[CLIENT_IN_SIZE + 1];
    int in_len;
    int in_skip;          // bytes of an interleaved frame still to drop
    bool lf_skip;         // the last line ended with CR: drop a following LF
    int64_t heard_ms;     // when the last whole request came (counted once it is framed)
    int msgs;             // whole messages handled
};

// The demux slot the client is tuned to (demux/chain).
struct client_session {
    demux_info *demux;      // set by client_tune_to, counted among the slot's users
};

// The tune the client's request waits for (tune/tune).
struct client_tune {
    demux_info *wait;       // the demux whose tune our request waits for
};

// What the control channel keeps of a connection (proto/control).
struct client_control {
    int tune_rc;            // the last SETTUNER's result
};

// The PIDs a control connection added to its demux's filter (beyond the
// receiver's); only its own ADDPID and DELPID change them (demux/ownpids).
struct client_own_pids {
    int16_t pids[CLIENT_PIDS];
    int pid_count;
};

// What the RTSP and HTTP front end keeps of a connection (proto/front).
struct client_request {
    char agent[CLIENT_AGENT_SIZE];  // the player's User-Agent, printable and cut; "" none
};

// What the receivers' RTSP dialect keeps of a connection (proto/rtsp_dialect).
struct client_dialect {
    bool setup;             // it sent SETUP or PLAY: from then on its tune is held
};

// Admission's note of the client (net/admission).
struct client_admit {
    int64_t busy_ms;      // when it was last seen holding something (admission_note)
};

// The figures of the loop's rates (core/loop).
struct client_figures {
    uint32_t rate_bps;    // sent over the last second or so, bits per second
    uint64_t rate_mark;   // sent_bytes when rate_bps was last computed
};

// One slot of the client table. The fields at its top are the connection's
// own, written by the table, accept and close; a new connection finds
// everything behind sock cleared.
struct client_info {
    int sock;             // > 0 open, -1 closed, 0 never used
    client_info *pair;    // partner connection with the same id
    unsigned flags;
    uint32_t session;
    char id[CLIENT_ID_SIZE];
    net_peer peer;        // address and port
    int64_t since_ms;     // accepted at
    uint64_t seq;         // order of acceptance
    bool web;             // accepted on the stream port, which is also the web port
    uint8_t close_mark;   // CLOSE_MARK_*: to be closed at the end of the loop's step (client/close)

    client_link link;
    client_reader rd;
    client_pat pat;
    client_out tx;
    client_in rx;
    client_session ses;
    client_tune tn;
    client_control ctl;
    client_own_pids own;
    client_request req;
    client_dialect dia;
    client_admit adm;
    client_figures fig;
    rtp_state rtp;        // standard RTSP's transport and RTP numbering (proto/rtp)
};
