// The server: start-up, the select() loop and the watched descriptor set, the
// client table and its three protocols, service tuning and the demux fan-out.
#pragma once
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>

#include "core/settings.h"
#include "dvb_demux_8k.h"
#include "framing.h"
#include "logtext.h"
#include "rtp.h"

constexpr int CLIENT_MAX = 64;
constexpr int CLIENT_ID_SIZE = 40;
constexpr int CLIENT_PIDS = 8;  // PIDs the connections of one address may add to a demux's filter
constexpr int CMD_REPLIED = 20;  // OnCmd: the command wrote its own reply over the line
constexpr unsigned CLI_CTRL = 0x1;
constexpr unsigned CLI_STREAM = 0x2;
constexpr unsigned CLI_RTSP = 0x4;
constexpr unsigned CLI_HTTP = 0x8;
constexpr unsigned CLI_RTP = 0x20;   // an RTSP client of the standard kind (RTP)
constexpr unsigned CLI_NEW = 0x1000;

constexpr int RECV_BUF_SIZE = 2056;
constexpr int CLIENT_READ_MAX = 2047;
constexpr int EM2_READ_MAX = 1023;
constexpr int DISCOVERY_READ_MAX = 127;
constexpr int DEMUX_READ_MAX = RING_DATA_MAX;  // 80 transport packets
constexpr int PAT_BURST = 7;
constexpr int PAT_BUF_SIZE = RING_HEAD + PAT_BURST * 188;  // one burst, framed
constexpr int PAT_CC_END = 28;             // the counter after the last of the four bursts
constexpr int PAT_VERSION = 4;             // the version number of every PAT the server sends
constexpr int DEMUX_READ_ERRORS_MAX = 21;  // failed reads in a row that are tolerated
constexpr int STREAM_RESP_LEN = 61;
constexpr int RTSP_REPLY_SIZE = 2048;
constexpr int LOOP_PASS_MS = 5000;  // the longest select() wait
constexpr int RATE_PERIOD_MS = 1000;  // how often the rates are computed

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

// Figures of the whole run, for the status page.
struct server_stats {
    int64_t started_ms;       // monotonic ms at start
    uint64_t accepted;        // connections given a slot
    uint64_t refused_full;    // refused: the table was full
    uint64_t refused_addr;    // refused: the address held its cap
    uint64_t evicted;         // closed to give a newer connection their slot
    uint64_t closed_idle;     // closed: idle (holding nothing) for the idle limit
    uint64_t closed_stalled;  // closed: the socket took nothing for the send time limit
    uint64_t tunes;           // tunes asked of the receiver
    uint64_t zaps;            // zaps asked of the receiver
    uint64_t tune_failures;   // tunes that failed
};
extern server_stats stats;

// The last zap of the receiver, for the rule of when the next one may come.
struct zap_record {
    bool any;                // a zap was asked for since start
    bool found;              // the tune after it got its service
    int64_t at_ms;           // when (monotonic ms)
    const demux_info *by;    // the slot whose tune asked for it, until that tune ends
};
extern zap_record last_zap;

extern client_info client_infos[CLIENT_MAX];
extern int client_info_count;

extern fd_set master;
extern int fdmin, fdmax;
extern int stream_sock;
extern volatile sig_atomic_t bExit;

extern const char g_OK[];
extern const char g_FAIL[];
extern const char g_STREAM_RESP[];
extern const char g_WEB_STREAM_RESP[];  // the stream header on the web port

// Watched descriptor set.
// Watches fd (0 < fd < FD_SETSIZE, else logged and ignored), widening the scan bounds.
void addToMaster(int fd);
// Stops watching fd, also in the current pass's ready sets; the caller closes it.
void removeFromMaster(int fd);

// Client table and pairing.
// A slot whose connection is closed, cleared for a new one (raising
// client_info_count); null when all 64 are open.
client_info *get_FreeClient();
// The slot whose connection is sock, or null.
client_info *get_Client(int sock);
// The open connection of the other kind (control for a stream connection and
// back) whose id equals client's; null when client has no id or none matches.
client_info *get_Client_uuid(client_info *client);
// The connection that receives client's stream: client itself unless it is a
// control connection, else its partner, paired now by id when needed; null
// when a control connection has no free partner.
client_info *FindConnPair(client_info *client);
// Appends client to demux's chain (off any other chain first), from the
// ring's next block on; nothing when it is on that chain already.
void connect_client_demux(client_info *client, demux_info *demux);
// True when a viewer put on demux's chain now starts at a random access point
// that its ring still holds (and joining there is on).
bool demux_join_ready(const demux_info *demux);
// Closes client and its partner, takes them off their chain and gives up a
// tune client waits for; with close_demux, also a demux it was alone on and
// every demux nobody uses any more. 0, or -1 when client was not open.
int OnClientClose(client_info *client, int close_demux);
// The RTSP session number of a peer: its address plus its port bytes swapped, modulo 2^32.
uint32_t session_from_addr(const sockaddr_in *peer);
// Sets client's id to the first len bytes of text, cut to 39 characters.
void copy_id(client_info *client, const char *text, int len);

// Control channel.
// A control-channel line (text, NUL-terminated, written over): each command
// up to a CR gets its reply queued. 0, or TUNE_PENDING while a SETTUNER's tune runs.
int OnClientData(client_info *client, char *text, int length);
// One command line: 0 or more for OK., CMD_REPLIED when it wrote its own reply
// over line (GETTIME), a negative result for FAILED. (TUNE_PENDING: no reply yet).
int OnCmd(client_info *client, char *line);
// At most count decimal numbers of 0 to 2^32-1, each after one space, tab or
// comma (one more may end the text): how many were stored, or -1 when any is
// no such number or there are more (nothing is stored then).
int ParseNum32(const char *text, uint32_t *values, unsigned count);
// As ParseNum32, for PIDs: decimal numbers of 0 to 8191.
int ParseNum(const char *text, int16_t *values, unsigned count);

// Stream channel.
// A stream-channel line "SETID <id>": pairs and attaches the connection and
// queues the stream header; 0, -2 (no SETID, or a paired id), -1 (no room).
int OnClientDataStream(client_info *client, char *text, int length);

// RTSP and HTTP front end.
// Splits a request's method and URL in place (*url set): its CSeq (>= 0) for
// RTSP, -2 for HTTP, -1 for neither, CMD_BAD_CSEQ for an RTSP request whose
// head has no CSeq line ("CSeq:", any case, blanks, decimal 0 to 2^31-1, blanks).
int ParseCMD(char *message, char **url);
constexpr int CMD_BAD_CSEQ = -3;
// Tunes the service a URL's "?ref=" names: the tune's result, 0 without
// "ref=", -1 for a URL without a query, -2/-3 for an unreadable reference.
int ParseURL(client_info *client, char *url);
// One whole RTSP or HTTP request: replies (queued) and tunes; 0 keeps the
// connection, any other value closes it once the answer is sent
// (TUNE_PENDING: the request comes back when its tune has ended).
int OnClientDataRTSP(client_info *client, char *message, int length);

// Service tuning.
// Tunes client (its stream partner receives) to ref: shares, re-tunes its own
// demux or takes a free one. 0 or more on success, -1, TUNE_NO_SERVICE, or
// TUNE_PENDING in the loop, where the same call later returns the result.
int OnSetTuner(client_info *client, const char *ref, int sid, int freq);
// As OnSetTuner for the numeric form: ref empty, key its fields (shorter
// than DEMUX_REF_SIZE), so that only a request naming the same shares.
int OnSetTunerKey(client_info *client, const char *ref, const char *key, int sid, int freq);
// Stops watching and closes demux's em2 socket, if it is open.
void close_em2(demux_info *demux);

// Queues a reply (or the stream header) for client, sending at once what the
// socket takes when nothing is due before it; 0, or -1 when it does not fit
// behind the replies still due. A connection found broken is closed by the loop.
int client_queue(client_info *client, const void *data, int len);
// Starts (on) or stops the stream of an RTSP client tuned to a demux: on
// puts it on the demux's chain with its PAT bursts due and watches the device.
void client_play(client_info *client, bool on);

// Demux fan-out and client output.
// Reads one block of a readable device into its ring and sends it to the
// chain: the bytes read (> 0), 1 for a tolerated failed read, or 0 or less
// when the loop is to give the demux up (failed reads, no live client left).
int OnDemuxRead(demux_info *demux);
// Sends client everything due that its socket takes now, without waiting.
// 0, or -1 when it is to be closed: a send failed, or it was closing and all
// is sent. The caller closes it.
int client_flush(client_info *client);
// A client's socket is readable: appends what fits to its input and handles
// the whole messages in it (text goes through buf, the loop's receive buffer);
// closes the client when its peer closed, a read failed or it is to be closed.
void OnClientRead(client_info *client, char *buf);
// A client's socket has room: sends what is due, then handles the messages
// that waited behind its replies (text goes through buf, the loop's receive
// buffer). 0, or -1 when the client was closed.
int OnClientWritable(client_info *client, char *buf);
// Closes the clients whose time ran out by now (monotonic ms): a socket that
// took nothing for the send time limit while something was due, a standard
// RTSP session past its timeout, a connection idle for the idle limit.
void OnTimers(int64_t now);
// One non-blocking send of the record at data (its 4-byte `$` head and
// len - 4 bytes of data) from where client left it: framed for RTSP clients,
// else from 4 bytes later. 1 when the record is all sent, 0 when the socket
// is full, -1 when the connection failed.
int do_send(client_info *client, const uint8_t *data, int len);

// Loop steps. A pass of the loop is OnPassSetup, select() on pass_read and
// pass_write, OnPassFd for each descriptor from fdmin to fdmax, and OnTimers
// once its time has come; tests drive the same steps without select().
// The ready sets of the current pass; closing a member clears it there too, so
// that a descriptor number reused later in the same pass is not taken as ready.
extern fd_set pass_read;
extern fd_set pass_write;
// True while tunes run as states of the loop (the loop sets it); false: a
// tune runs to its end in the call, as tests and tools use it.
extern bool tune_in_loop;
// Fills pass_read (master, without held devices, resting listeners and
// clients whose replies or tunes are due) and pass_write (clients and
// receiver exchanges that wait for room); the time to the nearest deadline,
// 5 s at most.
timeval OnPassSetup();
// Handles fd as the pass reported it: writable first, then readable, each
// only while its bit is still set (and clears it).
void OnPassFd(int fd, char *buf);
// Accepts one connection on listener (stream_sock gives a stream client, any
// other a control client) into a free slot, making room by admission; 0, also
// when accept() failed (noted, the listeners may rest) or the peer was refused.
int OnAccept(int listener);
// Hands a readable or writable fd to the demux slot that owns it: its device
// (a read that asks for it gives the demux up), its em2 socket or its tune
// exchange. True when a slot owned fd.
bool OnDemuxFd(int fd, char *buf);
// Gives a demux up: closes every client on its chain, its em2 socket and its
// device, and clears every link to it.
void OnDemuxGiveUp(demux_info *demux);

// Spare stream helpers for client programs.
struct ts_udp_info {
    uint8_t buf[1316];
    int space;
    int sock;
};
// Sends data to addr in 1316-byte datagrams, keeping a rest in info for the
// next call; the last send's result, or 0 when nothing was sent.
int ts_udp_send(ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data, int len);
// Reads exactly size bytes; size, or the failed read's result.
int read_full(int fd, void *buf, int size);

// Process.
// SIGINT and SIGHUP end the loop; SIGPIPE is logged and the server goes on.
void sig_handle(int sig);
// The server's main: 0 after SIGINT/SIGHUP or -h, 2 for a bad setting, -1
// when a listener cannot be opened.
int dvbsu_main(int argc, char **argv);
