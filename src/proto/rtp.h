// RTP packets of the transport stream (payload type 33, MP2T/90000) for the
// standard RTSP clients: over TCP in interleaved `$` frames on the RTSP
// connection, over UDP as datagrams from one shared socket.
#pragma once
#include <cstdint>
#include <ctime>

#include "proto/rtp_state.h"

struct client_info;
struct output_kind;

constexpr int RTP_PT_MP2T = 33;

constexpr int RTCP_READ_MAX = 1500;     // bytes of an RTCP datagram read (the rest is not looked at)
constexpr int RTCP_SR_PERIOD_MS = 5000; // a sender report to each UDP client this often
constexpr int RTCP_SR_SIZE = 28;        // a sender report without report blocks
constexpr int RTCP_PT_SR = 200;
constexpr int RTCP_PT_RR = 201;
constexpr int RTCP_PT_SDES = 202;

// The shared UDP socket the datagrams go out from, opened at the first UDP
// SETUP on an even port; -1 until then. Watched: what comes to it is read
// and dropped.
extern int rtp_udp_sock;
// The socket on the port above it, where the clients' RTCP arrives and the
// sender reports leave from: watched; -1 until the first UDP SETUP.
extern int rtcp_udp_sock;
// Where the system keeps IPv6 and IPv4 sockets apart, the two above reach
// IPv4 peers and these two IPv6 ones (on the same ports where they were
// free), opened at the first UDP SETUP from an IPv6 peer; -1 otherwise.
extern int rtp_udp_sock6;
extern int rtcp_udp_sock6;

// Seeds the generator of session ids and SSRCs from /dev/urandom (start-up
// calls it once); 0, or -1 when that could not be read (then it is seeded
// from the clocks and the process id).
int rtp_random_seed();
// The next value of that generator, never 0 (seeded on first use when
// start-up did not).
uint64_t rtp_random();
// Opens the shared UDP socket and the RTCP socket (non-blocking, a pair of
// ports) that reach a peer of peer_family (PEER_V4 or PEER_V6) unless they
// are open, and watches both; their RTP port, or -1.
int rtp_udp_open(int peer_family);
// Stops watching and closes every RTP and RTCP socket that is open.
void rtp_udp_close();
// Reads what waits on fd when it is the RTP or the RTCP socket (a bounded
// number of datagrams a call): RTCP renews the session of the UDP client it
// comes from (its address, and its RTP or RTCP port) and its receiver
// reports are kept; RTP-port datagrams are dropped. False for another fd.
bool rtp_socket_read(int fd, int64_t now_ms);
// Takes the reports of one RTCP datagram from client: the report block about
// its SSRC (or the first one) of a receiver or sender report. 1 when a
// report block was kept, 0 when the datagram is RTCP without one, -1 when
// it is no RTCP (then it does not count as the client's).
int rtcp_take(client_info *client, const uint8_t *data, int len);
// Takes an interleaved frame of len bytes at frame ($, channel, length,
// data) that an RTP-over-TCP client sent on the channel above its RTP one:
// its RTCP as rtcp_take takes a datagram's, and it renews the session
// (rtp.rtcp_ms = now_ms) as a UDP client's does. True when it was such a frame
// with RTCP in it; false (nothing taken) for any other.
bool rtcp_frame_take(client_info *client, const uint8_t *frame, int len, int64_t now_ms);
// Composes the client's sender report with its SDES CNAME into buf (at
// least RTCP_SR_SIZE + 16 bytes): the NTP time of wall, the RTP time of
// now_ms, the packets and payload octets sent. Its length, or -1.
int rtcp_sender_report(const client_info *client, int64_t now_ms, const timespec *wall, uint8_t *buf, int size);
// Sends a sender report to each UDP client that plays and whose report is
// due by now_ms (the first one a period after PLAY, then every period).
void rtcp_send_reports(int64_t now_ms);
// Writes a 12-byte RTP header at p.
void rtp_header(uint8_t *p, uint16_t seq, uint32_t timestamp, uint32_t ssrc);
// The RTP timestamp (90 kHz) of a monotonic time in ms.
uint32_t rtp_clock(int64_t ms);
// The kind of output of a standard RTSP client once SETUP chose its
// transport: RTP packets of up to seven transport packets, over TCP in `$`
// frames on the RTSP connection (one sendmsg() a record from where the last
// left off; a record the ring loses closed within its current frame), or
// over UDP every datagram of a record at once from the shared socket (those
// a full socket refuses dropped and counted). Null before SETUP.
const output_kind *rtp_kind(const client_info *client);
// SETUP chose RTP over TCP on interleaved channel a (tcp), or over UDP to
// the client's ports a (RTP) and b (RTCP). The SSRC, drawn the first time
// and fixed for the connection.
uint32_t rtp_transport(client_info *client, bool tcp, int a, int b);
// The client left standard RTSP (it asked for HTTP): what it receives from
// now on is bare.
void rtp_transport_end(client_info *client);
// The client's session id, drawn at its first standard request.
uint64_t rtp_session_of(client_info *client);
