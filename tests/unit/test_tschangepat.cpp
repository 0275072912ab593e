// CRC-32/MPEG-2, the transport packet header, the one-program PAT
// section and the 188-byte PAT packet.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ts/tschangepat.h"

// The table is built at compile time.
static_assert(crc_table[0] == 0x00000000u);
// Entry 1 starts as 0x01000000; seven shifts bring its bit to the top and the eighth shifts it
// out, leaving just the polynomial.
static_assert(crc_table[1] == 0x04C11DB7u);
static_assert(crc_table[255] == 0xB1F740B4u);

namespace {

// Bit-at-a-time CRC-32/MPEG-2, independent of the table.
uint32_t crc_bitwise(const uint8_t *data, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        // The byte enters at the top because this CRC runs most significant bit first, without bit
        // reflection.
        crc ^= (uint32_t)data[i] << 24;
        for (int k = 0; k < 8; k++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
    }
    // There is no final inversion, and the zero residue checked on whole sections depends on that.
    return crc;
}

// Builds one packet for the tests below. The length check is an EXPECT because gtest's ASSERT
// macros need a function returning void.
std::vector<uint8_t> pat_packet(uint16_t cc, uint16_t version, uint16_t program, uint16_t pmt)
{
    // 0xA5 differs from the 0xFF stuffing, so stuffing that runs past byte 187 shows up.
    std::vector<uint8_t> buf(188 + 8, 0xA5);  // canary bytes behind the packet
    EXPECT_EQ(createPatTs(buf.data(), cc, version, program, pmt), 188);
    return buf;
}

}  // namespace

TEST(Crc32, TableMatchesBitwiseDefinition)
{
    for (uint32_t i = 0; i < 256; i++) {
        const uint8_t b = (uint8_t)i;
        uint32_t r = i << 24;  // entry i: byte i in the top bits, eight division steps
        for (int k = 0; k < 8; k++)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        EXPECT_EQ(crc_table[i], r) << "entry " << i;
        // The all-ones start turns the top byte into 0xFF ^ i, so this also covers the initial
        // value, which the entry check above leaves out.
        EXPECT_EQ(calc_crc32(&b, 1), crc_bitwise(&b, 1)) << "byte " << i;
    }
}

TEST(Crc32, KnownCheckValueAndArbitraryData)
{
    const char *check = "123456789";
    EXPECT_EQ(calc_crc32((const uint8_t *)check, 9), 0x0376E6E7u);  // CRC-32/MPEG-2 check value

    std::vector<uint8_t> data(1000);
    // 37 is odd, so each run of 256 bytes takes on every byte value once.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 37 + 11);
    EXPECT_EQ(calc_crc32(data.data(), (int)data.size()), crc_bitwise(data.data(), data.size()));
}

TEST(Crc32, CountZeroOrLessGivesAllOnes)
{
    const uint8_t b = 0x12;
    // With nothing to process, the start value comes back unchanged.
    EXPECT_EQ(calc_crc32(&b, 0), 0xFFFFFFFFu);
    EXPECT_EQ(calc_crc32(&b, -5), 0xFFFFFFFFu);
    EXPECT_EQ(calc_crc32(nullptr, 0), 0xFFFFFFFFu);
}

TEST(TsHeader, FieldsAndCounterMask)
{
    uint8_t h[4];
    EXPECT_EQ(ts_header(h, 1, 0, 0, 1, 1), 4);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 4), (std::vector<uint8_t>{0x47, 0x40, 0x00, 0x11}));
    // Byte 3 packs the last three arguments: 2 << 6 is 0x80, 3 << 4 is 0x30 and 0x1F masked to
    // four bits is 0x0F, together 0xBF.
    ts_header(h, 0, 0x1FFF, 2, 3, 0x1F);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 4), (std::vector<uint8_t>{0x47, 0x1F, 0xFF, 0xBF}));
    ts_header(h, 7, 0x0100, 0, 1, 16);  // any non-zero start flag gives 0x40
    EXPECT_EQ(std::vector<uint8_t>(h, h + 4), (std::vector<uint8_t>{0x47, 0x41, 0x00, 0x10}));
}

TEST(CreateSimplePAT, SectionLayoutAndCrc)
{
    uint8_t s[16 + 4];
    memset(s, 0xA5, sizeof s);
    EXPECT_EQ(createSimplePAT(s, 0x0451, 4, 0x0001, 0x0100), 16);
    // The length byte 0x0D counts the 13 bytes after it: nine up to the PID and four of CRC. 0xE1
    // is the three set reserved bits 0xE0 plus the high PID bits of 0x0100.
    const std::vector<uint8_t> head{0x00, 0xB0, 0x0D, 0x04, 0x51, 0x09, 0x00, 0x00,
                                    0x00, 0x01, 0xE1, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(s, s + 12), head);
    const uint32_t crc = calc_crc32(s, 12);
    EXPECT_EQ(s[12], (uint8_t)(crc >> 24));
    EXPECT_EQ(s[13], (uint8_t)(crc >> 16));
    EXPECT_EQ(s[14], (uint8_t)(crc >> 8));
    EXPECT_EQ(s[15], (uint8_t)crc);
    // This holds because the CRC is stored high byte first and is not inverted.
    EXPECT_EQ(calc_crc32(s, 16), 0u) << "a section with its own CRC checks to 0";
    for (int i = 16; i < 20; i++)
        EXPECT_EQ(s[i], 0xA5) << "written past the section at " << i;

    // Version byte: (version * 2 + 1) & 0xFF, reserved bits 00, version unmasked.
    createSimplePAT(s, 1, 0, 1, 0x1FFF);
    EXPECT_EQ(s[5], 0x01);
    EXPECT_EQ(s[10], 0xFF);
    EXPECT_EQ(s[11], 0xFF);
    // The largest 5-bit version gives 31 * 2 + 1 = 0x3F, and PID 0 leaves just the reserved bits
    // in byte 10.
    createSimplePAT(s, 1, 31, 1, 0);
    EXPECT_EQ(s[5], 0x3F);
    EXPECT_EQ(s[10], 0xE0);
    EXPECT_EQ(calc_crc32(s, 16), 0u);
}

// The 21 bytes are the 4-byte header, one zero byte before the section and the 16-byte section.
struct PatExample {
    uint16_t cc, version, program, pmt;
    std::vector<uint8_t> first21;
};

class PatPacket : public ::testing::TestWithParam<PatExample> {};

TEST_P(PatPacket, WorkedExampleByteForByte)
{
    const PatExample &e = GetParam();
    std::vector<uint8_t> p = pat_packet(e.cc, e.version, e.program, e.pmt);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 21), e.first21);
    // ASSERT stops at the first wrong byte instead of reporting up to 167 of them.
    for (int i = 21; i < 188; i++)
        ASSERT_EQ(p[i], 0xFF) << "stuffing at " << i;
    for (size_t i = 188; i < p.size(); i++)
        EXPECT_EQ(p[i], 0xA5) << "written past the packet at " << i;
    EXPECT_EQ(calc_crc32(p.data() + 5, 16), 0u) << "section bytes 5..20 check to 0";
}

// The second example wraps the counter, 16 to 0, and uses a program number and PID with both bytes
// non-zero.
INSTANTIATE_TEST_SUITE_P(
    Examples, PatPacket,
    ::testing::Values(
        PatExample{1, 4, 0x0001, 0x0100,
                   {0x47, 0x40, 0x00, 0x11, 0x00, 0x00, 0xB0, 0x0D, 0x04, 0x51, 0x09,
                    0x00, 0x00, 0x00, 0x01, 0xE1, 0x00, 0xF4, 0xE1, 0xBE, 0xDF}},
        PatExample{16, 4, 0x1234, 0x01FF,
                   {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x04, 0x51, 0x09,
                    0x00, 0x00, 0x12, 0x34, 0xE1, 0xFF, 0x2E, 0x3D, 0xBD, 0x1A}}));

TEST(PatPacketCounter, WrittenModulo16)
{
    const struct { uint16_t cc; uint8_t byte3; } cases[] = {
        {0, 0x10}, {1, 0x11}, {15, 0x1F}, {16, 0x10}, {28, 0x1C}, {0xFFFF, 0x1F}};
    for (const auto &c : cases) {
        std::vector<uint8_t> p = pat_packet(c.cc, 4, 1, 0x100);
        EXPECT_EQ(p[3], c.byte3) << "counter " << c.cc;
        // The counter changes nothing else.
        std::vector<uint8_t> ref = pat_packet(0, 4, 1, 0x100);
        // With byte 3 levelled, the whole buffers must match, canaries and CRC included, since the
        // counter lies outside the section.
        p[3] = ref[3];
        EXPECT_EQ(p, ref) << "counter " << c.cc;
    }
}

TEST(PatPacketVersion, NarrowedToEightBits)
{
    // version 4 gives 0x09 (not 0xC9); 0x104 is narrowed to 4 on its way to the section.
    EXPECT_EQ(pat_packet(1, 4, 1, 0x100)[10], 0x09);
    // 0x104 * 2 + 1 is 0x209, whose low byte is 0x09 as for version 4, so the CRC matches too.
    EXPECT_EQ(pat_packet(1, 0x104, 1, 0x100), pat_packet(1, 4, 1, 0x100));
}

namespace {

// A stream for ts_take_pid, one character a packet: '0' PID 0, 'a' PID 0x100,
// 'b' PID 0x1FFF, 'x' a packet without its sync byte. Each packet's payload
// is its index, so that a moved packet is told from another.
std::vector<uint8_t> ts_stream(const std::string &kinds)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < kinds.size(); i++) {
        const int pid = kinds[i] == '0' ? 0 : kinds[i] == 'a' ? 0x100 : 0x1FFF;
        uint8_t p[188];
        ts_header(p, 0, pid, 0, 1, (int)i);
        memset(p + 4, (int)i + 1, sizeof p - 4);
        if (kinds[i] == 'x')
            p[0] = 0x46;
        out.insert(out.end(), p, p + sizeof p);
    }
    return out;
}

struct TakeCase {
    const char *name;
    const char *stream;
    std::vector<int> cuts;  // offsets where one device read ends and the next begins
    const char *kept;       // per packet: 'k' kept, '-' taken out
    int pid = 0;
};

class TakePid : public ::testing::TestWithParam<TakeCase> {};

}  // namespace

// The stream cut into blocks: each block's packets on the pid are taken out
// where they lie whole in it; what is left, block after block, is the stream
// without them. A packet split between blocks is kept, as is every packet of
// a block from a lost sync byte on; the next block starts afresh.
TEST_P(TakePid, WholePacketsOfThePidLeaveTheBlock)
{
    const TakeCase &c = GetParam();
    const std::vector<uint8_t> in = ts_stream(c.stream);
    std::vector<uint8_t> want;
    int want_taken = 0;
    for (size_t i = 0; c.kept[i]; i++) {
        if (c.kept[i] == 'k')
            want.insert(want.end(), in.begin() + 188 * i, in.begin() + 188 * (i + 1));
        else
            want_taken++;
    }
    std::vector<int> ends = c.cuts;
    ends.push_back((int)in.size());
    std::vector<uint8_t> got;
    int cut = 0, taken = 0, from = 0;
    for (int end : ends) {
        std::vector<uint8_t> block(in.begin() + from, in.begin() + end);
        block.push_back(0xA5);  // a canary behind the block
        int n = -1;
        const int len = ts_take_pid(block.data(), end - from, c.pid, &cut, &n);
        ASSERT_GE(len, 0);
        ASSERT_LE(len, end - from);
        EXPECT_EQ(block.back(), 0xA5) << "written behind the block";
        got.insert(got.end(), block.begin(), block.begin() + len);
        taken += n;
        from = end;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(taken, want_taken);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, TakePid,
    ::testing::Values(TakeCase{"first", "0ab", {}, "-kk"},
                      TakeCase{"middle", "a0b", {}, "k-k"},
                      TakeCase{"last", "ab0", {}, "kk-"},
                      TakeCase{"only", "0", {}, "-"},
                      TakeCase{"several", "0a00b0", {}, "-k--k-"},
                      TakeCase{"none", "abab", {}, "kkkk"},
                      TakeCase{"one per read", "0a0b0", {188, 376, 564, 752}, "-k-k-"},
                      TakeCase{"split between reads", "a0b0", {288}, "kkk-"},
                      TakeCase{"reads split packets", "a0ba0", {100, 426}, "k-kk-"},
                      TakeCase{"a read inside a packet", "a0b", {50, 100}, "k-k"},
                      TakeCase{"a short last read", "a0", {188, 300}, "kk"},
                      TakeCase{"lost sync", "a0x0", {}, "k-kk"},
                      TakeCase{"the read after a lost sync", "a0x0ab0", {752}, "k-kkkk-"},
                      TakeCase{"another PID", "0ab", {}, "kk-", 0x1FFF},
                      TakeCase{"no PID", "0ab0", {}, "kkkk", TS_PID_NONE}),
    [](const ::testing::TestParamInfo<TakeCase> &i) {
        std::string n = i.param.name;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });
