#include "demux/sdt.h"

#include <cstring>

#include "demux/slots.h"
#include "text/numtext.h"
#include "ts/tschangepat.h"

svc_name svc_names[SVC_NAMES_MAX];
int svc_name_count = 0;
unsigned svc_names_refused = 0;

namespace {

// A section being put together from the packets of one demux slot.
struct sdt_asm {
    uint8_t sec[SDT_SECTION_MAX + 3];
    int len;   // bytes so far; 0: none begun
    int cc1;   // continuity counter of the last packet taken, plus 1; 0: none yet
};
sdt_asm asms[DEMUX_MAX];

constexpr int SDT_ACTUAL = 0x42;
constexpr int SDT_HEAD = 11;       // table_id to reserved_future_use after original_network_id
constexpr int CRC_SIZE = 4;
constexpr int SERVICE_DESC = 0x48;

}  // namespace

// Reads "HEX:" at *text into *out (at most hi), moving past the colon; false when it is not there.
static bool ref_field(const char **text, int64_t hi, int64_t *out)
{
    const int n = num_hex_lead(*text, 0, hi, out);
    if (n <= 0 || (*text)[n] != ':')
        return false;
    *text += n + 1;
    return true;
}

bool svc_ref_ids(const char *ref, uint16_t *sid, uint16_t *tsid, uint16_t *onid, uint32_t *ns)
{
    int64_t v[7];
    static constexpr int64_t HI[7] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, NUM_MAX};
    for (int i = 0; i < 7; i++)
        if (!ref_field(&ref, HI[i], &v[i]))
            return false;
    *sid = (uint16_t)v[3];
    *tsid = (uint16_t)v[4];
    *onid = (uint16_t)v[5];
    *ns = (uint32_t)v[6];
    return true;
}

const svc_name *svc_find(uint16_t sid, uint16_t tsid, uint16_t onid)
{
    for (int i = 0; i < svc_name_count; i++) {
        const svc_name *s = &svc_names[i];
        if (s->sid == sid && s->tsid == tsid && s->onid == onid)
            return s;
    }
    return nullptr;
}

const svc_name *svc_find_ref(const char *ref)
{
    uint16_t sid, tsid, onid;
    uint32_t ns;
    return svc_ref_ids(ref, &sid, &tsid, &onid, &ns) ? svc_find(sid, tsid, onid) : nullptr;
}

// Appends code point cp as UTF-8 at out[*at] when it fits before the NUL; false when not.
static bool put_utf8(char *out, int size, int *at, uint32_t cp)
{
    char b[3];
    int n;
    if (cp < 0x80) {
        b[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        b[0] = (char)(0xC0 | (cp >> 6));
        b[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else {
        b[0] = (char)(0xE0 | (cp >> 12));
        b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        b[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    }
    if (*at + n >= size)
        return false;
    memcpy(out + *at, b, n);
    *at += n;
    return true;
}

// The code point that byte b stands for in an 8-bit table (latin: Latin-1
// or ISO 8859-15 above 0x9F, else only ASCII); 0 for a control code to drop.
static uint32_t byte_cp(uint8_t b, bool latin)
{
    if (b == 0x8A)
        return ' ';  // the line break code
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xA0))
        return 0;
    if (b < 0x80)
        return b;
    return latin ? b : '?';
}

// The length of the valid UTF-8 sequence at in (n bytes left), 0 when it is not one.
static int utf8_seq(const uint8_t *in, int n)
{
    const uint8_t b = in[0];
    const int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > n || (len == 2 && b < 0xC2) || (len == 4 && b > 0xF4))
        return 0;
    for (int i = 1; i < len; i++)
        if ((in[i] & 0xC0) != 0x80)
            return 0;
    if ((len == 3 && b == 0xE0 && in[1] < 0xA0) || (len == 3 && b == 0xED && in[1] >= 0xA0) ||
        (len == 4 && b == 0xF0 && in[1] < 0x90) || (len == 4 && b == 0xF4 && in[1] >= 0x90))
        return 0;
    return len;
}

int dvb_text_utf8(const uint8_t *in, int len, char *out, int size)
{
    int at = 0;
    if (size <= 0)
        return 0;
    out[0] = '\0';
    if (len <= 0)
        return 0;
    int i = 0;
    bool latin = false, utf8 = false, ucs2 = false;
    if (in[0] == 0x15) {
        utf8 = true;
        i = 1;
    } else if (in[0] == 0x11) {
        ucs2 = true;
        i = 1;
    } else if (in[0] == 0x10) {
        latin = len >= 3 && in[1] == 0 && (in[2] == 1 || in[2] == 15);
        i = 3;
    } else if (in[0] == 0x0B) {
        latin = true;  // ISO 8859-15
        i = 1;
    } else if (in[0] < 0x20) {
        i = 1;  // another table: its ASCII part is shown
    }
    while (i < len) {
        uint32_t cp;
        int step = 1;
        if (ucs2) {
            if (i + 1 >= len)
                break;
            cp = (uint32_t)in[i] << 8 | in[i + 1];
            step = 2;
            if (cp == 0xE08A)
                cp = ' ';
            else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                cp = 0;
            else if (cp >= 0xD800 && cp < 0xE000)
                cp = '?';  // half of a pair, which UCS-2 does not have
        } else if (utf8 && in[i] >= 0x80) {
            const int n = utf8_seq(in + i, len - i);
            if (n == 0) {
                cp = '?';
            } else {
                if (at + n >= size)
                    break;
                memcpy(out + at, in + i, n);
                at += n;
                i += n;
                continue;
            }
        } else if (!utf8 && !latin && in[i] >= 0xC1 && in[i] <= 0xCF) {
            cp = 0;  // a diacritical mark of the default table: the letter behind it stays
        } else {
            cp = byte_cp(in[i], latin);
        }
        if (cp != 0 && !put_utf8(out, size, &at, cp))
            break;
        i += step;
    }
    out[at] = '\0';
    return at;
}

// The entry of one service, made when there is room; null when the table is full.
static svc_name *svc_slot(uint16_t sid, uint16_t tsid, uint16_t onid)
{
    if (svc_name *s = const_cast<svc_name *>(svc_find(sid, tsid, onid)))
        return s;
    if (svc_name_count >= SVC_NAMES_MAX) {
        svc_names_refused++;
        return nullptr;
    }
    svc_name *s = &svc_names[svc_name_count++];
    memset(s, 0, sizeof *s);
    s->sid = sid;
    s->tsid = tsid;
    s->onid = onid;
    return s;
}

// The service descriptor among the descriptors at d (n bytes): true with
// *type and the texts set; false when there is none or a length overruns.
static bool service_desc(const uint8_t *d, int n, uint8_t *type, char *name, char *provider)
{
    bool found = false;
    for (int at = 0; at < n;) {
        if (at + 2 > n || at + 2 + d[at + 1] > n)
            return false;
        const uint8_t *p = d + at + 2;
        const int dlen = d[at + 1];
        if (d[at] == SERVICE_DESC && !found) {
            if (dlen < 3 || 3 + p[1] > dlen || 3 + p[1] + p[2 + p[1]] > dlen)
                return false;
            *type = p[0];
            dvb_text_utf8(p + 2, p[1], provider, SVC_PROVIDER_SIZE);
            dvb_text_utf8(p + 3 + p[1], p[2 + p[1]], name, SVC_NAME_SIZE);
            found = true;
        }
        at += 2 + dlen;
    }
    return found;
}

int sdt_section(const uint8_t *sec, int len, uint32_t ns)
{
    if (len < 3)
        return -1;
    if (sec[0] != SDT_ACTUAL)
        return 0;
    const int total = 3 + ((sec[1] & 0x0F) << 8 | sec[2]);
    if (!(sec[1] & 0x80) || total != len || total < SDT_HEAD + CRC_SIZE || total > SDT_SECTION_MAX + 3 ||
        calc_crc32(sec, total) != 0)
        return -1;
    const uint16_t tsid = (uint16_t)(sec[3] << 8 | sec[4]);
    const uint16_t onid = (uint16_t)(sec[8] << 8 | sec[9]);
    const int end = total - CRC_SIZE;
    // Checked whole before anything is entered: a broken loop enters nothing.
    for (int at = SDT_HEAD; at < end;) {
        if (at + 5 > end || at + 5 + ((sec[at + 3] & 0x0F) << 8 | sec[at + 4]) > end)
            return -1;
        at += 5 + ((sec[at + 3] & 0x0F) << 8 | sec[at + 4]);
    }
    int entered = 0;
    for (int at = SDT_HEAD; at < end;) {
        const uint16_t sid = (uint16_t)(sec[at] << 8 | sec[at + 1]);
        const int dlen = (sec[at + 3] & 0x0F) << 8 | sec[at + 4];
        uint8_t type = 0;
        char name[SVC_NAME_SIZE], provider[SVC_PROVIDER_SIZE];
        if (service_desc(sec + at + 5, dlen, &type, name, provider) && name[0] != '\0') {
            if (svc_name *s = svc_slot(sid, tsid, onid)) {
                s->ns = ns;
                s->type = type;
                memcpy(s->name, name, sizeof name);
                memcpy(s->provider, provider, sizeof provider);
                entered++;
            }
        }
        at += 5 + dlen;
    }
    return entered;
}

void sdt_reset(int slot)
{
    if (slot >= 0 && slot < DEMUX_MAX) {
        asms[slot].len = 0;
        asms[slot].cc1 = 0;
    }
}

// Appends up to n bytes at p to the section a begins; how many it took. A
// section whose length is out of bounds is dropped; a whole one is parsed.
static int asm_take(sdt_asm *a, const uint8_t *p, int n, uint32_t ns)
{
    int want = 3;
    if (a->len >= 3) {
        want = 3 + ((a->sec[1] & 0x0F) << 8 | a->sec[2]);
        if (want > (int)sizeof a->sec || want < SDT_HEAD + CRC_SIZE) {
            a->len = 0;
            return n;
        }
    }
    const int take = want - a->len < n ? want - a->len : n;
    memcpy(a->sec + a->len, p, take);
    a->len += take;
    if (a->len == 3)
        return take + asm_take(a, p + take, n - take, ns);
    if (a->len == want) {
        sdt_section(a->sec, a->len, ns);
        a->len = 0;
    }
    return take;
}

void sdt_packet(int slot, const uint8_t *pkt, const char *ref)
{
    uint16_t sid, tsid, onid;
    uint32_t ns;
    if (slot < 0 || slot >= DEMUX_MAX || pkt[0] != TS_SYNC || !svc_ref_ids(ref, &sid, &tsid, &onid, &ns))
        return;
    sdt_asm *a = &asms[slot];
    const int cc = pkt[3] & 0x0F;
    const int afc = (pkt[3] >> 4) & 3;
    if ((pkt[1] & 0x80) || (pkt[3] & 0xC0) || !(afc & 1)) {
        if (pkt[1] & 0x80)
            a->len = 0;  // a packet in error: what it carried is lost
        return;
    }
    if (a->cc1 == cc + 1)
        return;  // a repeated packet
    if (a->cc1 > 0 && cc != (a->cc1 & 0x0F))
        a->len = 0;  // a packet was lost
    a->cc1 = cc + 1;
    int at = 4;
    if (afc & 2)
        at += 1 + pkt[4];
    if (at >= TS_PACKET_SIZE)
        return;
    const uint8_t *p = pkt + at;
    int n = TS_PACKET_SIZE - at;
    if (!(pkt[1] & 0x40)) {
        if (a->len > 0)
            asm_take(a, p, n, ns);
        return;
    }
    const int pointer = p[0];
    if (1 + pointer > n) {
        a->len = 0;
        return;
    }
    if (a->len > 0)
        asm_take(a, p + 1, pointer, ns);
    a->len = 0;  // a section the pointer field does not finish is lost
    p += 1 + pointer;
    n -= 1 + pointer;
    while (n > 0 && p[0] != 0xFF) {
        const int used = asm_take(a, p, n, ns);
        p += used;
        n -= used;
    }
}
