// The names of the services the server has tuned: the broadcast's service
// description table (PID 0x11) read from each demux's blocks, its sections
// assembled from transport packets and parsed strictly, and what they name
// (service name, provider, service type) kept in a bounded static table.
#pragma once
#include <cstdint>

#include "demux/slots.h"

constexpr int SDT_PID = 0x11;
constexpr int SDT_SECTION_MAX = 1024;    // section_length's limit for this table
constexpr int SVC_NAMES_MAX = 128;       // services learnt, over every multiplex tuned
constexpr int SVC_NAME_SIZE = 64;        // UTF-8 with its NUL
constexpr int SVC_PROVIDER_SIZE = 32;

struct svc_name {
    uint16_t sid, tsid, onid;
    uint32_t ns;                      // the namespace of the reference it was tuned by
    uint8_t type;                     // service_type of the service descriptor
    char name[SVC_NAME_SIZE];         // valid UTF-8, no control characters
    char provider[SVC_PROVIDER_SIZE];
};

extern svc_name svc_names[SVC_NAMES_MAX];
extern int svc_name_count;
extern unsigned svc_names_refused;    // services a full table had no room for

// The numbers of a service reference "1:0:TYPE:SID:TSID:ONID:NS:...": true
// with them set when the fields are hexadecimal and in range; false for any
// other form (the numeric one, a bare text).
bool svc_ref_ids(const char *ref, uint16_t *sid, uint16_t *tsid, uint16_t *onid, uint32_t *ns);
// The entry for one service, or null.
const svc_name *svc_find(uint16_t sid, uint16_t tsid, uint16_t onid);
// The entry for the service a reference names, or null.
const svc_name *svc_find_ref(const char *ref);

// DVB text (a name in a descriptor, len bytes with its character table
// byte) as UTF-8 into out (size bytes, NUL-terminated, whole characters
// only): Latin-1, ISO 8859-15 and the default table's ASCII are converted,
// UTF-8 and UCS-2 taken as they are, control codes dropped (the line break
// code becomes a space), what cannot be shown becomes '?'. Its length.
int dvb_text_utf8(const uint8_t *in, int len, char *out, int size);

// Parses one whole section (len bytes, from its table_id to its CRC): an
// SDT of the actual transport stream with a good CRC and every length
// within its bounds has its services entered with the namespace ns. The
// services entered or renewed, 0 for another table, -1 when the section is
// broken.
int sdt_section(const uint8_t *sec, int len, uint32_t ns);

// Takes one 188-byte packet on PID 0x11 of demux slot (0..DEMUX_MAX-1) tuned
// to ref, assembling sections across packets (a counter gap or a lost start
// drops the section begun); each whole one goes to sdt_section. Sections
// of a slot whose reference has no namespace are not kept.
void sdt_packet(int slot, const uint8_t *pkt, const char *ref);
// Forgets the section a slot was assembling (its service changes).
void sdt_reset(int slot);
