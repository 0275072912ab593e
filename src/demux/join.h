// What a slot notes about its service while blocks go into its ring, so that
// a viewer who joins a running service can start at a picture: the video PID
// and its coding (from the PMT), the newest PMT's packets, and the ring
// position of the newest packet that starts a random access point.
#pragma once
#include <cstdint>

#include "ts/tschangepat.h"

constexpr int JOIN_PMT_PACKETS = 6;  // a PMT section of the longest kind (1024 bytes) in packets
constexpr int JOIN_PMT_SIZE = JOIN_PMT_PACKETS * TS_PACKET_SIZE;
constexpr int JOIN_SECTION_MAX = 1024;
enum { VIDEO_NONE, VIDEO_MPEG2, VIDEO_H264, VIDEO_H265 };

struct join_info {
    int video_pid;                    // -1 until a PMT names one
    int video_kind;                   // VIDEO_*
    uint8_t part[JOIN_PMT_SIZE];      // the packets of the PMT section being collected
    int part_len;                     // 0: none is being collected
    int part_cc;                      // the continuity counter of its last packet
    uint8_t sec[JOIN_SECTION_MAX + 3];  // the section's bytes so far
    int sec_len, sec_need;            // bytes so far, bytes of the whole section
    uint8_t pmt[JOIN_PMT_SIZE];       // the newest whole PMT's packets
    int pmt_len;
    uint8_t rap_pmt[JOIN_PMT_SIZE];   // the newest whole PMT before the newest random access point
    int rap_pmt_len;
    bool rap_seen;                    // rap_pos and rap_off hold one
    uint64_t rap_pos;                 // the ring record holding it
    int rap_off;                      // its packet's offset in the record's data
    int64_t rap_ms;                   // when it came (monotonic ms)
    int gop_ms;                       // time between the last two; 0 until two came
};

// The kind of video a PMT's stream_type carries; VIDEO_NONE for any other.
int video_kind(int stream_type);
// True when the 188-byte packet at p, on a video PID of this kind, starts a
// random access point: its adaptation field's random_access_indicator, or a
// PES that begins with an I-picture (MPEG-2 sequence header or I-picture
// header, H.264 IDR or SPS, H.265 IRAP) within the packet.
bool ts_rap_start(const uint8_t *p, int kind);
// Reads a whole PMT section of len bytes (table id to CRC): the first video
// stream's PID and kind. 0 (*pid -1 when it has none), or -1 when it is no
// valid PMT of program sid (sid 0: of any program).
int pmt_video(const uint8_t *sec, int len, int sid, int *pid, int *kind);
// Forgets all that was noted, for a new tune.
void join_reset(join_info *j);
// True when the packet at p on pid is one join_packet looks at: the PMT's, or
// a video packet that starts a PES (every random access point does).
inline bool join_wants(const join_info *j, const uint8_t *p, int pid, int pmt_pid)
{
    return pid == pmt_pid || (pid == j->video_pid && (p[1] & 0x40));
}
// Notes one packet on pid of the block that becomes the ring's record at pos,
// at offset at of its data: a PMT packet on pmt_pid of program sid, or one
// that starts a random access point on the video PID, seen at now.
void join_packet(join_info *j, const uint8_t *p, int pid, int at, int pmt_pid, int sid, uint64_t pos, int64_t now);
// Notes the packets of the block that becomes the ring's record at pos (len
// bytes, whole packets from cut on): PMT packets on pmt_pid of program sid,
// and random access points on the video PID, seen at now (monotonic ms).
void join_scan(join_info *j, const uint8_t *data, int len, int cut, int pmt_pid, int sid, uint64_t pos,
               int64_t now);
