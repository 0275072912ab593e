// What each PID of a service carries, as the status page names it: the
// tables of fixed PIDs (PAT, SDT, ...), the PMT PID, what the PMT says of
// each stream (video, audio, teletext, subtitles, the PCR), and where the
// PMT is not known, the name the receiver's PID lines gave. Stateless.
#pragma once
#include <cstdint>

enum : uint16_t {
    ROLE_PAT = 1 << 0,
    ROLE_CAT = 1 << 1,
    ROLE_NIT = 1 << 2,
    ROLE_SDT = 1 << 3,
    ROLE_EIT = 1 << 4,
    ROLE_TDT = 1 << 5,
    ROLE_PMT = 1 << 6,
    ROLE_VIDEO = 1 << 7,
    ROLE_AUDIO = 1 << 8,
    ROLE_TELETEXT = 1 << 9,
    ROLE_SUBTITLES = 1 << 10,
    ROLE_DATA = 1 << 11,    // a stream of the PMT of another kind
    ROLE_PCR = 1 << 12,
};
constexpr int ROLE_BITS = 13;
constexpr int PMT_ROLES_MAX = 32;  // streams of one PMT that are kept

struct pid_role {
    uint16_t pid;
    uint16_t roles;   // ROLE_* bits
};

// The name of one ROLE_* bit ("PAT", "video", ...); null for no single bit.
const char *role_name(uint16_t bit);
// The roles of a PID that DVB fixes (PAT 0, CAT 1, NIT 0x10, SDT 0x11, EIT
// 0x12, TDT 0x14); 0 for any other.
uint16_t pid_fixed_role(int pid);
// The role the receiver's name of a PID gives (the name runs up to a comma or
// the end of the text): "pmt", "pcr", "pat", ... as they are, else by its
// first letter v (video), a (audio), t (teletext) or s (subtitles); 0 when it
// says none of these.
uint16_t pid_named_role(const char *name);
// Reads the roles of the streams of a whole PMT section carried in the len
// bytes of packets at pkts (the first one starts it): the PCR PID, and each
// stream's kind from its stream_type and descriptors (teletext, subtitling,
// AC-3 and the like of a private stream). Writes at most max entries to out
// (a PID once); their number, or -1 when the packets hold no valid PMT.
int pmt_roles(const uint8_t *pkts, int len, pid_role *out, int max);
// The roles of pid among the n entries at roles; 0 when it is not there.
uint16_t roles_of(const pid_role *roles, int n, int pid);
