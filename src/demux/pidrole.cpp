// What each PID of a service carries; see pidrole.h.
#include "demux/pidrole.h"

#include <cstring>

#include "ts/tschangepat.h"

// Sorts PIDs into ROLE_* bits from three separate sources: fixed PID numbers, a name's text, and a
// PMT. For a PMT, the packets are joined into one section in a local buffer, the section is
// checked, and its stream loop is walked, each stream classified and merged into the caller's
// table. One PID may hold several bits there, such as video and PCR, and a lookup returns them
// together.
constexpr int PMT_SECTION_MAX = 1024;  // a PMT section's longest, table id to CRC

const char *role_name(uint16_t bit)
{
    switch (bit) {
    case ROLE_PAT: return "PAT";
    case ROLE_CAT: return "CAT";
    case ROLE_NIT: return "NIT";
    case ROLE_SDT: return "SDT";
    case ROLE_EIT: return "EIT";
    case ROLE_TDT: return "TDT";
    case ROLE_PMT: return "PMT";
    case ROLE_VIDEO: return "video";
    case ROLE_AUDIO: return "audio";
    case ROLE_TELETEXT: return "teletext";
    case ROLE_SUBTITLES: return "subtitles";
    case ROLE_DATA: return "data";
    case ROLE_PCR: return "PCR";
    default: return nullptr;
    }
}

uint16_t pid_fixed_role(int pid)
{
    switch (pid) {
    case 0x00: return ROLE_PAT;
    case 0x01: return ROLE_CAT;
    case 0x10: return ROLE_NIT;
    case 0x11: return ROLE_SDT;
    case 0x12: return ROLE_EIT;
    case 0x14: return ROLE_TDT;
    default: return 0;
    }
}

uint16_t pid_named_role(const char *name)
{
    static const struct {
        const char *name;
        uint16_t role;
    } tables[] = {{"pmt", ROLE_PMT}, {"pcr", ROLE_PCR}, {"pat", ROLE_PAT}, {"sdt", ROLE_SDT},
                  {"nit", ROLE_NIT}, {"eit", ROLE_EIT}, {"tdt", ROLE_TDT}, {"cat", ROLE_CAT}};
    // The tables come before the single letters, which would take "tdt" for teletext and "sdt" for
    // subtitles. Three characters are compared, so a comma behind them does not matter.
    for (const auto &t : tables)
        if (strncmp(name, t.name, 3) == 0)
            return t.role;
    switch (name[0]) {
    case 'v': return ROLE_VIDEO;
    case 'a': return ROLE_AUDIO;
    case 't': return ROLE_TELETEXT;
    case 's': return ROLE_SUBTITLES;
    default: return 0;
    }
}

// The role of a stream by its stream_type and its descriptors (the es_len bytes at es).
static uint16_t stream_role(int type, const uint8_t *es, int es_len)
{
    switch (type) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x42:
        return ROLE_VIDEO;
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x81: case 0x87:
        return ROLE_AUDIO;
    default:
        break;
    }
    // Both the two-byte head and the body must fit in es_len, so a cut descriptor ends the walk
    // and the stream counts as data.
    for (int at = 0; at + 2 <= es_len && at + 2 + es[at + 1] <= es_len; at += 2 + es[at + 1]) {
        switch (es[at]) {
        case 0x56: case 0x46: return ROLE_TELETEXT;  // teletext, VBI teletext
        case 0x59: return ROLE_SUBTITLES;
        case 0x6A: case 0x7A: case 0x7B: case 0x7C: return ROLE_AUDIO;  // AC-3, E-AC-3, DTS, AAC
        default: break;
        }
    }
    return ROLE_DATA;
}

// Adds roles to pid's entry in out (n entries so far, at most max); the new count.
static int role_add(pid_role *out, int n, int max, int pid, uint16_t roles)
{
    for (int i = 0; i < n; i++)
        if (out[i].pid == pid) {
            out[i].roles |= roles;
            return n;
        }
    // A full table drops a new PID without an error, while PIDs already in it still gain roles.
    if (n >= max)
        return n;
    out[n].pid = (uint16_t)pid;
    out[n].roles = roles;
    return n + 1;
}

// Collects the section that the packets begin into sec (room for
// PMT_SECTION_MAX bytes); its length when whole, else -1.
static int section_collect(const uint8_t *pkts, int len, uint8_t *sec)
{
    int have = 0, need = -1;
    for (int at = 0; at + TS_PACKET_SIZE <= len; at += TS_PACKET_SIZE) {
        const uint8_t *p = pkts + at;
        const int afc = (p[3] >> 4) & 3;
        // The start flag must be set on the first packet and on no later one, so a second
        // section's start fails the collection.
        if (p[0] != TS_SYNC || !(afc & 1) || ((p[1] & 0x40) != 0) != (at == 0))
            return -1;
        int from = (afc & 2) ? 5 + p[4] : 4;
        if (at == 0 && from < TS_PACKET_SIZE)
            from += 1 + p[from];  // the pointer field
        if (from >= TS_PACKET_SIZE)
            return -1;
        // With no adaptation field and a zero pointer the first packet gives 183 bytes and later
        // ones up to 184, so a 400-byte section is whole at the third.
        int n = TS_PACKET_SIZE - from;
        if (n > PMT_SECTION_MAX - have)
            n = PMT_SECTION_MAX - have;
        memcpy(sec + have, p + from, (size_t)n);
        have += n;
        if (need < 0 && have >= 3) {
            need = 3 + ((sec[1] & 0x0F) << 8 | sec[2]);
            if (need > PMT_SECTION_MAX)
                return -1;
        }
        // Returns need rather than have, which leaves out the bytes behind the section's end.
        if (need > 0 && have >= need)
            return need;
    }
    return -1;
}

int pmt_roles(const uint8_t *pkts, int len, pid_role *out, int max)
{
    uint8_t sec[PMT_SECTION_MAX];
    const int total = section_collect(pkts, len, sec);
    // The length test comes first: it also catches -1, when sec may be unwritten. 16 is the
    // 12-byte head plus the CRC.
    if (total < 16 || sec[0] != 0x02 || (sec[1] & 0x80) == 0 || calc_crc32(sec, total) != 0)
        return -1;
    const int pcr = (sec[8] & 0x1F) << 8 | sec[9];
    int n = pcr == 0x1FFF ? 0 : role_add(out, 0, max, pcr, ROLE_PCR);  // 0x1FFF: no PCR
    const int end = total - 4;
    int at = 12 + ((sec[10] & 0x0F) << 8 | sec[11]);
    while (at + 5 <= end) {
        const int es_len = (sec[at + 3] & 0x0F) << 8 | sec[at + 4];
        // Entries may already be in out here, so the caller must ignore them on -1.
        if (at + 5 + es_len > end)
            return -1;
        const int pid = (sec[at + 1] & 0x1F) << 8 | sec[at + 2];
        n = role_add(out, n, max, pid, stream_role(sec[at], sec + at + 5, es_len));
        at += 5 + es_len;
    }
    return n;
}

uint16_t roles_of(const pid_role *roles, int n, int pid)
{
    for (int i = 0; i < n; i++)
        if (roles[i].pid == pid)
            return roles[i].roles;
    return 0;
}
