// The demux table, the DVB demux device, the receiver's answer to a stream
// request and its PID-line parser.
#pragma once
#include <cstdint>

#include "demux/join.h"
#include "demux/ring.h"
#include "demux/slots.h"

struct client_info;

constexpr int DEMUX_PIDS = 16;
constexpr int DEMUX_REF_SIZE = 64;
constexpr int DEMUX_BUFFER_SIZE = 1048576;
constexpr int TUNE_NO_SERVICE = -100;
constexpr int TUNE_PENDING = -200;  // the tune runs in the loop; its result comes later
constexpr int DEMUX_LINE_PART_SIZE = 256;

struct demux_info {
    int fd;                      // device; > 0 open, 0 never opened, -1 closed, -2/-3 failed open
    int freq;
    char ref[DEMUX_REF_SIZE];    // service reference, at most 63 characters
    char key[DEMUX_REF_SIZE];    // what a numeric reference named (its fields); empty for a service reference
    client_info *clients;        // head of the client chain
    // The open clients tuned to the slot and, of them, the standard RTSP
    // sessions that hold a transport but do not play and the clients that
    // play: kept by demux/chain (slot_users_note) as clients are tuned, play,
    // pause and close.
    int tuned_count;
    int paused_count;
    int playing_count;
    // The device's read state, kept by demux/chain: a stream was started on
    // the open device (a client played on it, or the receiver's note came),
    // and it rests because a read found only PAUSEd sessions holding it.
    bool read_started;
    bool read_rests;
    bool close_marked;           // to be released at the end of the step (demux/chain: demux_close_mark)
    int tune_waiters;            // requests that wait for the slot's tune: the tune tells the chain (slot_waiters_note)
    int sid;
    int pmt;                     // PMT PID, 0 until known
    int em2_sock;                // open stream request to the receiver
    int16_t pids[DEMUX_PIDS];    // the device filter's PIDs; -1 = removed
    bool pid_named[DEMUX_PIDS];  // the entry's PID came in the receiver's PID lines
    uint16_t pid_named_roles[DEMUX_PIDS];  // what the receiver's name of it says (ROLE_*), 0 if nothing
    int pid_count;
    bool sdt_on;                 // PID 0x11 is on the device beside pids[] (the service names)
    int read_errors;
    ring_info ring;              // the blocks read, for the clients to send
    int ts_cut;                  // bytes at the front of the next read that end a packet begun
    uint8_t marks_due;           // marks of a read that left no record, for the next record
    join_info join;              // the service's video PID, PMT and newest random access point
    // Figures for the status page.
    uint64_t bytes_read;         // since the slot was tuned
    int64_t tuned_ms;            // when it was tuned (monotonic ms)
    unsigned overflows;          // reads that found the device buffer overflowed
    unsigned read_failures;      // failed reads in all
    uint32_t rate_bps;           // input over the last second or so, bits per second
    uint64_t rate_mark;          // bytes_read when rate_bps was last computed
    int64_t hold_until_ms;       // the device is not read before this (after a short read)
    char em2_part[DEMUX_LINE_PART_SIZE];  // a PID line whose end has not come yet
    int em2_part_len;
};

extern demux_info demux_infos[DEMUX_MAX];
extern int demux_count;

// Opens and configures demux<number>; the descriptor, -2 (open) or -3 (configure).
int open_demux(int number);
// True when demux holds nothing of its own: no device, no em2 socket, no
// client on its chain, and it is not marked to close (a tune may still use
// it: see demux_get_free).
bool demux_unused(const demux_info *demux);
// True when an open client receives from demux, is tuned to it or waits for its tune.
bool demux_in_use(const demux_info *demux);
// Takes slot number slot (below DEMUX_MAX) into use, raising demux_count to
// cover it; the slot.
demux_info *demux_claim(int slot);
// Index of pid among the used entries of pids, or -1.
int find_pid(const demux_info *demux, int16_t pid);
// Adds (add != 0) or removes pid; 0, or the negative result of a failed addition.
int demux_pid(demux_info *demux, int16_t pid, int add);
// demux_pid for each entry > 0 of list, stopping at the first failure; last result or 0.
int demux_pids(demux_info *demux, const int16_t *list, int count, int add);
// True when pid is in the filter because the receiver's PID lines named it.
bool demux_pid_named(const demux_info *demux, int16_t pid);
// The filter entries still free for PIDs not in it yet.
int demux_pid_room(const demux_info *demux);
// The numeric form of a reference named the service's PMT PID itself.
void demux_set_pmt(demux_info *demux, int pmt);
// Closes the device and empties the PID list (the chain and the ring stay
// the chain's and the fan-out's); always 0.
int demux_close(demux_info *demux);

// True when ref fits a slot's reference (at most 63 characters); logs the
// refusal when it does not.
bool demux_ref_fits(const char *ref);
// True when a stream request's answer body says the receiver has no such service.
bool demux_no_service(const char *body);
// Takes the body of the receiver's answer to a stream request on sock:
// "-SERVICE ERROR:-257" closes sock and gives TUNE_NO_SERVICE; else the PID
// lines are parsed, *kept is set (sock is to be the slot's em2 socket, which
// the tune keeps) and the parse result (>= 0 ok) is returned; -1 (sock
// closed) when sock or ref cannot be kept.
int demux_tune_answer(demux_info *demux, const char *ref, int freq, int sid, int sock, const char *body, bool *kept);
// True when the body of a stream request's answer so far (len bytes, no LF)
// may still turn out to be "no such service": more is to be read first.
bool demux_answer_undecided(const char *body, int len);
// Formats the zap (zap true) or stream request for ref into req (size
// bytes); 0, or -1 when it does not fit.
int demux_request(char *req, int size, bool zap, const char *ref);
// Parses the lines of text (each LF becomes NUL); last result, 0 when none.
int dm8k_parse_lines(demux_info *demux, char *text);
// Parses the whole PID lines of the receiver's text on its stream connection
// (len bytes), finishing a line an earlier text began; a last line without
// its LF is kept for the next text (one longer than the room for it is
// dropped). The last result, 0 when no line was whole.
int dm8k_parse_stream(demux_info *demux, const char *text, int len);
// One PID line: 0, -1 (neither form), -3 (device cannot be opened).
int dm8k_parse_pids(demux_info *demux, char *line);
