// A standard RTSP client's transport and RTP numbering, kept in its client
// slot and written only by the RTP unit (proto/rtp).
#pragma once
#include <cstdint>

#include "demux/ring.h"
#include "ts/tschangepat.h"

constexpr int RTP_HEAD = 12;                               // version 2, no CSRC, no extension
constexpr int RTP_FRAME_HEAD = RING_HEAD + RTP_HEAD;       // `$` head and RTP header over TCP
constexpr int RTP_PAYLOAD = 7 * TS_PACKET_SIZE;            // seven transport packets a packet
constexpr int RTP_FRAMES_MAX = (RING_DATA_MAX + RTP_PAYLOAD - 1) / RTP_PAYLOAD;  // per record
constexpr int RTP_TCP = 1;  // rtp_state.mode: RTP in frames on the RTSP connection
constexpr int RTP_UDP = 2;  // RTP in datagrams to the client's port

struct rtp_state {
    int mode;             // RTP_TCP or RTP_UDP; 0 before SETUP
    int channel;          // interleaved channel of the RTP frames (TCP)
    uint16_t port;        // the client's RTP port (UDP), host order
    uint16_t rtcp_port;   // the client's RTCP port (UDP), host order
    uint16_t seq;         // sequence number of the next RTP packet
    uint32_t ssrc;        // drawn at the first SETUP
    uint64_t session;     // the session id, drawn at the first standard request; 0 none
    unsigned drops;       // datagrams the shared socket did not take
    uint32_t packets;     // RTP packets sent over UDP, for the sender reports
    uint32_t octets;      // their payload bytes, modulo 2^32
    int64_t sr_due_ms;    // when the next sender report is due; 0: none sent yet
    uint32_t rr_count;    // receiver reports read from the client
    uint8_t rr_loss;      // the last one's fraction lost, in 256ths
    int32_t rr_lost;      // its cumulative packets lost
    uint32_t rr_jitter;   // its interarrival jitter, in RTP clock units (90 kHz)
    int64_t rtcp_ms;      // when the client's last RTCP came (a datagram, or a frame over TCP)
    uint8_t heads[RTP_FRAMES_MAX][RTP_FRAME_HEAD];  // of the record being sent
};
