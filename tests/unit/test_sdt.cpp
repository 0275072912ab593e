// The service description table: sections parsed strictly, sections put
// together from transport packets, DVB text as UTF-8, and the name table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "demux/sdt.h"
#include "server_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// CRC-32/MPEG-2 bit by bit, apart from the server's table.
uint32_t crc(const Bytes &b)
{
    // This CRC starts from all ones, takes the high bit first and has no final inversion. Its four
    // bytes are then appended high byte first.
    uint32_t r = 0xFFFFFFFFu;
    for (uint8_t byte : b) {
        r ^= (uint32_t)byte << 24;
        for (int k = 0; k < 8; k++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    return r;
}

// Sizes of provider and name each go into one length byte, and so does that of the whole
// descriptor, so the texts together must stay below about 250 bytes.
struct Service {
    uint16_t sid;
    uint8_t type;
    std::string provider, name;  // DVB text as it goes into the descriptor
};

// An SDT section (table_id 0x42 unless said) with its CRC.
Bytes sdt(uint16_t tsid, uint16_t onid, const std::vector<Service> &services, uint8_t table = 0x42,
          uint8_t number = 0, uint8_t last = 0)
{
    // Bytes 1 and 2, the section length, are filled in once the services are there. 0xC1 marks
    // version 0 of a table that is valid now.
    Bytes s = {table, 0, 0, (uint8_t)(tsid >> 8), (uint8_t)tsid, 0xC1, number, last,
               (uint8_t)(onid >> 8), (uint8_t)onid, 0xFF};
    for (const Service &v : services) {
        Bytes d = {0x48, 0, v.type, (uint8_t)v.provider.size()};
        d.insert(d.end(), v.provider.begin(), v.provider.end());
        d.push_back((uint8_t)v.name.size());
        d.insert(d.end(), v.name.begin(), v.name.end());
        // The descriptor's length leaves out its tag and the length byte itself: with "dvbsu" and
        // "Radio" d has 15 bytes and this is 13.
        d[1] = (uint8_t)(d.size() - 2);
        // The shift binds tighter than the or, so the low four bits get the top of the 12-bit loop
        // length and 0x80 stays in the flags above it.
        s.insert(s.end(), {(uint8_t)(v.sid >> 8), (uint8_t)v.sid, 0xFD, (uint8_t)(0x80 | d.size() >> 8),
                           (uint8_t)d.size()});
        s.insert(s.end(), d.begin(), d.end());
    }
    // section_length counts from byte 3 to the end, the CRC included. For the two services of
    // SectionsGoodAndBroken s has 58 bytes here, the length is 59 and the finished section 62.
    const size_t len = s.size() + 4 - 3;
    s[1] = (uint8_t)(0xF0 | len >> 8);
    s[2] = (uint8_t)len;
    // Only now, since the CRC covers the length bytes as well.
    const uint32_t c = crc(s);
    s.insert(s.end(), {(uint8_t)(c >> 24), (uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c});
    return s;
}

// The bytes fixed after the CRC was computed (so it no longer matches), or the section cut.
Bytes with(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

// Packets on PID 0x11 carrying the sections back to back from counter cc on:
// a pointer field of 0 in the first, the last filled with 0xFF.
std::vector<Bytes> packets(const Bytes &payload, int cc = 0)
{
    std::vector<Bytes> out;
    Bytes data = {0};  // pointer field
    data.insert(data.end(), payload.begin(), payload.end());
    // 184 is what a 188-byte packet carries behind its 4-byte head. The pointer field takes one of
    // them, so the first packet holds 183 section bytes.
    for (size_t at = 0; at < data.size(); at += 184) {
        // 0x40 marks the packet in which a section starts and is set in the first alone. The
        // counter has four bits and goes from 15 back to 0.
        Bytes p = {0x47, (uint8_t)(at == 0 ? 0x40 : 0x00), 0x11, (uint8_t)(0x10 | (cc++ & 0x0F))};
        for (size_t i = at; i < at + 184; i++)
            p.push_back(i < data.size() ? data[i] : 0xFF);
        out.push_back(p);
    }
    return out;
}

// The numbers are hexadecimal: service 6D66, transport stream 437, network 1, namespace C00000.
// The packet tests hand it over for its namespace, which an SDT does not carry, and use services
// of other numbers.
const char *const REF = "1:0:1:6D66:437:1:C00000:0:0:0:";

class SdtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Names live in the server's table, half-gathered sections in each slot, so both are
        // cleared: leftovers of another test would join the first packets of this one.
        reset_server_state();
        for (int i = 0; i < 16; i++)
            sdt_reset(i);
    }
    void TearDown() override { reset_server_state(); }
    static std::string name_of(uint16_t sid, uint16_t tsid = 0x437, uint16_t onid = 1)
    {
        // A missing service becomes a string as well, so that callers can compare it without
        // testing for null.
        const svc_name *s = svc_find(sid, tsid, onid);
        return s ? s->name : "(none)";
    }
};

}  // namespace

TEST_F(SdtTest, SectionsGoodAndBroken)
{
    const Bytes two = sdt(0x437, 1, {{0x6D66, 1, "dvbsu", "Test pattern"}, {0x6D67, 2, "dvbsu", "Radio"}});
    Bytes overrun = two;  // the first service's descriptor loop runs past the section
    // The service starts at byte 11 and the low byte of its loop length is its fifth. 22 becomes
    // 240, while only 42 bytes are left before the CRC.
    overrun[11 + 4] = 0xF0;
    {
        // re-CRC so that only the length is wrong
        overrun.resize(overrun.size() - 4);
        const uint32_t c = crc(overrun);
        overrun.insert(overrun.end(), {(uint8_t)(c >> 24), (uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c});
    }
    // The bad CRC case turns the provider's first letter from 'd' into 'e'. The section still
    // parses, so nothing but the CRC can reject it.
    struct Case {
        const char *name;
        Bytes sec;
        int len;  // bytes handed over; -1: all
        // The number of services entered. 0 stands for a sound section that gives none, -1 for a
        // broken one, which must enter nothing, not even the services before the damage.
        int rc;
        int entered;
    } cases[] = {
        {"good, two services", two, -1, 2, 2},
        {"bad CRC", with(two, 20, two[20] ^ 1), -1, -1, 0},
        {"truncated", two, (int)two.size() - 1, -1, 0},
        {"longer than section_length says", [&] { Bytes b = two; b.push_back(0); return b; }(), -1, -1, 0},
        {"descriptor loop past the end", overrun, -1, -1, 0},
        {"another table (SDT other)", sdt(0x437, 1, {{1, 1, "p", "n"}}, 0x46), -1, 0, 0},
        {"head only", Bytes{0x42, 0xF0}, -1, -1, 0},
        {"no name: not entered", sdt(0x437, 1, {{7, 1, "p", ""}}), -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_server_state();
        const int len = c.len < 0 ? (int)c.sec.size() : c.len;
        EXPECT_EQ(sdt_section(c.sec.data(), len, 0xC00000), c.rc);
        EXPECT_EQ(svc_name_count, c.entered);
    }
    reset_server_state();
    // The last case left the table empty, so the good section is read once more to look at the
    // fields of its entries.
    ASSERT_EQ(sdt_section(two.data(), (int)two.size(), 0xC00000), 2);
    const svc_name *radio = svc_find(0x6D67, 0x437, 1);
    ASSERT_NE(radio, nullptr);
    EXPECT_STREQ(radio->name, "Radio");
    EXPECT_STREQ(radio->provider, "dvbsu");
    EXPECT_EQ(radio->type, 2);
    EXPECT_EQ(radio->ns, 0xC00000u);
    EXPECT_STREQ(svc_find_ref(REF)->name, "Test pattern");
    EXPECT_EQ(svc_find(0x6D66, 0x437, 2), nullptr) << "another network";
}

TEST_F(SdtTest, SeveralSectionsAndRenamesKeepOneEntryEach)
{
    // Sections 0 and 1 of one table. Each is entered as it comes, without waiting for the other.
    const Bytes s0 = sdt(0x437, 1, {{1, 1, "p", "One"}}, 0x42, 0, 1);
    const Bytes s1 = sdt(0x437, 1, {{2, 1, "p", "Two"}}, 0x42, 1, 1);
    EXPECT_EQ(sdt_section(s0.data(), (int)s0.size(), 0), 1);
    EXPECT_EQ(sdt_section(s1.data(), (int)s1.size(), 0), 1);
    // The same service, stream and network numbers find the old entry and replace its name.
    // Service 2 is missing from this section and still stays known.
    const Bytes renamed = sdt(0x437, 1, {{1, 1, "p", "One HD"}});
    EXPECT_EQ(sdt_section(renamed.data(), (int)renamed.size(), 0), 1);
    EXPECT_EQ(svc_name_count, 2);
    EXPECT_EQ(name_of(1), "One HD");
    EXPECT_EQ(name_of(2), "Two");
}

TEST_F(SdtTest, TheTableIsBounded)
{
    // Each section brings a service not seen before, so the last three find the table full. They
    // are refused and counted, and no earlier entry makes way for them.
    for (int sid = 1; sid <= SVC_NAMES_MAX + 3; sid++) {
        const Bytes s = sdt(0x437, 1, {{(uint16_t)sid, 1, "p", "n" + std::to_string(sid)}});
        sdt_section(s.data(), (int)s.size(), 0);
    }
    EXPECT_EQ(svc_name_count, SVC_NAMES_MAX);
    EXPECT_EQ(svc_names_refused, 3u);
    EXPECT_EQ(name_of(SVC_NAMES_MAX), "n" + std::to_string(SVC_NAMES_MAX));
}

TEST_F(SdtTest, SectionsFromPackets)
{
    std::vector<Service> many;
    for (int i = 0; i < 12; i++)
        many.push_back({(uint16_t)(0x100 + i), 1, "provider", "A long service name " + std::to_string(i)});
    // The twelve services make 485 bytes, with the pointer field 486: two full packets of 184 and
    // a third filled up with 0xFF.
    const Bytes big = sdt(0x437, 1, many);  // three packets
    ASSERT_GT(big.size(), 2 * 184u);
    const Bytes a = sdt(0x437, 1, {{1, 1, "p", "First"}});
    const Bytes b = sdt(0x437, 1, {{2, 1, "p", "Second"}});
    // The second section has no pointer field to announce it. The reader must go on right behind
    // the first until it meets the 0xFF filling.
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());

    struct Case {
        const char *name;
        std::vector<Bytes> pkts;
        // 0x100 and 0x10B are the first and last service of the big section, so finding both shows
        // that it was read to its end.
        std::vector<uint16_t> named;  // services that must be known afterwards
        std::vector<uint16_t> unknown;
    };
    // The counters are then 0 and 2. The third packet must not be joined to the first.
    std::vector<Bytes> lost = packets(big);
    lost.erase(lost.begin() + 1);  // a counter gap
    std::vector<Bytes> repeated = packets(big);
    // Both copies carry counter 1. Taking the second as new data would shift the rest of the
    // section and break its CRC.
    repeated.insert(repeated.begin() + 1, repeated[1]);  // a packet sent twice
    std::vector<Bytes> scrambled = packets(a);
    // The top two bits of byte 3 tell that the payload is scrambled.
    scrambled[0][3] |= 0x80;
    std::vector<Bytes> in_error = packets(big);
    // The transport error bit. The payload itself is unchanged, so only this bit can make the
    // reader drop the section.
    in_error[1][1] |= 0x80;
    std::vector<Bytes> no_start = packets(big);
    no_start.erase(no_start.begin());  // joined in the middle of a section
    const std::vector<Case> cases = {
        {"three packets", packets(big), {0x100, 0x10B}, {}},
        {"two sections in one packet", packets(ab), {1, 2}, {}},
        {"a lost packet drops the section", lost, {}, {0x100}},
        {"a repeated packet is taken once", repeated, {0x100, 0x10B}, {}},
        {"scrambled: not read", scrambled, {}, {1}},
        {"a packet in error drops the section", in_error, {}, {0x100}},
        {"no start seen: nothing", no_start, {}, {0x100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_server_state();
        // Every case starts its counter at 0 again, so slot 3 must forget the counter and any half
        // section of the case before.
        sdt_reset(3);
        for (const Bytes &p : c.pkts) {
            ASSERT_EQ(p.size(), 188u);
            sdt_packet(3, p.data(), REF);
        }
        for (uint16_t sid : c.named)
            EXPECT_NE(name_of(sid), "(none)") << sid;
        for (uint16_t sid : c.unknown)
            EXPECT_EQ(name_of(sid), "(none)") << sid;
    }
    // The pointer field of a packet finishes the section the packet before
    // began; the next section begins behind it.
    const Bytes mid = sdt(0x437, 1, {{1, 1, "provider", std::string(150, 'a')}, {3, 1, "provider", "Third"}});
    ASSERT_GT(mid.size(), 183u);
    ASSERT_LT(mid.size() - 183 + b.size(), 183u);
    Bytes p1 = {0x47, 0x40, 0x11, 0x10, 0};
    p1.insert(p1.end(), mid.begin(), mid.begin() + 183);
    // The start bit is set here too, for b, and the pointer field of 23 tells how many bytes still
    // belong to mid. Skipping them would lose "Third", ignoring the field would spoil both
    // sections.
    Bytes p2 = {0x47, 0x40, 0x11, 0x11, (uint8_t)(mid.size() - 183)};
    p2.insert(p2.end(), mid.begin() + 183, mid.end());
    p2.insert(p2.end(), b.begin(), b.end());
    p2.resize(188, 0xFF);
    reset_server_state();
    sdt_reset(3);
    sdt_packet(3, p1.data(), REF);
    sdt_packet(3, p2.data(), REF);
    EXPECT_EQ(name_of(3), "Third");
    EXPECT_EQ(name_of(2), "Second");
    // A slot tuned by a reference without a namespace keeps nothing.
    reset_server_state();
    sdt_reset(3);
    // The reference has six numbers and ends before the namespace. The same packets with REF would
    // enter service 1.
    for (const Bytes &p : packets(a))
        sdt_packet(3, p.data(), "1:0:0:1:2:3");
    EXPECT_EQ(svc_name_count, 0);
}

TEST(DvbText, ConvertedToUtf8)
{
    struct Case {
        const char *name;
        // DVB text may hold zero bytes, so those cases give their length. Some literals are split
        // behind a hex escape because the next letter would be read as one more digit.
        std::string in;
        // The room for the output with its final zero. In the case of size 4, "ab", the two bytes
        // of the last letter and the zero would need 5, so the whole letter is left out.
        int size;
        std::string out;
    } cases[] = {
        {"default table, ASCII", "Das Erste", 64, "Das Erste"},
        {"emphasis codes dropped, line break a space", "\x86" "ZDF\x87\x8Ainfo", 64, "ZDF info"},
        {"default table's accent drops, its letter stays", "Caf\xC2" "e", 64, "Cafe"},
        {"Latin-1 by 0x10 0x00 0x01", std::string("\x10\x00\x01" "Caf\xE9", 7), 64, "Caf\xC3\xA9"},
        {"ISO 8859-15", "\x0B" "\xE9t\xE9", 64, "\xC3\xA9t\xC3\xA9"},
        {"UTF-8", "\x15" "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", 64, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"UTF-8 broken: '?'", "\x15" "a\xC3(b", 64, "a?(b"},
        {"UCS-2", std::string("\x11\x00\x41\x00\xE9\x20\xAC", 7), 64, "A\xC3\xA9\xE2\x82\xAC"},
        {"another table: its ASCII only", "\x05" "Kanal \xFD", 64, "Kanal ?"},
        {"control bytes dropped", "a\x01\x1F" "b\x7F", 64, "ab"},
        {"cut at a whole character", "\x15" "ab\xC3\xA9", 4, "ab"},
        {"empty", "", 64, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[64];
        // Without this filling a terminator that was never written could go unnoticed; now out[n]
        // would be 'Z'.
        memset(out, 'Z', sizeof out);
        const int n = dvb_text_utf8((const uint8_t *)c.in.data(), (int)c.in.size(), out, c.size);
        EXPECT_EQ(std::string(out, n), c.out);
        EXPECT_EQ(out[n], '\0');
    }
}

TEST(ServiceRef, NumbersOfAReference)
{
    uint16_t sid = 0, tsid = 0, onid = 0;
    uint32_t ns = 0;
    // The third number, 19, is not among the results, and the lower-case digits must read the same
    // as 6D66.
    ASSERT_TRUE(svc_ref_ids("1:0:19:6d66:437:1:C00000:0:0:0:", &sid, &tsid, &onid, &ns));
    EXPECT_EQ(sid, 0x6D66);
    EXPECT_EQ(tsid, 0x437);
    EXPECT_EQ(onid, 1);
    EXPECT_EQ(ns, 0xC00000u);
    // 10000 is one too many for 16 bits and 100000000 for 32, and both must be refused rather than
    // cut. The others lack the namespace, hold something that is no number or are no reference at
    // all. What the outputs hold after a refusal is not checked.
    for (const char *bad : {"", "1:0:1:6D66:437:1", "1:0:1:10000:437:1:C00000:0:0:0:", "1:0:1:x:437:1:0:",
                            "505,11494,7,&1,2,3,100", "1:0:1:6D66:437:1:100000000:0:0:0:"})
        EXPECT_FALSE(svc_ref_ids(bad, &sid, &tsid, &onid, &ns)) << bad;
}
