// Unit tests of the continuity count on a slot's input: the counter rules
// (next, one repeat, the discontinuity indicator, no payload, packets in
// error), PIDs apart, packets split between reads, and the reset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "demux/ccscan.h"
#include "ts/tschangepat.h"

namespace {

using bytes = std::vector<uint8_t>;

// One packet: pid, counter cc; afc 1 (payload), 2 (adaptation only) or 3
// (both); disc sets the discontinuity indicator; tei the error bit.
bytes pkt(int pid, int cc, int afc = 1, bool disc = false, bool tei = false)
{
    bytes p(TS_PACKET_SIZE, 0xFF);
    ts_header(p.data(), 0, pid, 0, afc, cc & 0x0F);
    if (tei)
        p[1] |= 0x80;
    if (afc & 2) {
        p[4] = 1;
        p[5] = disc ? 0x80 : 0x00;
    }
    return p;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

class CcScan : public ::testing::Test {
protected:
    void SetUp() override { ccscan_reset(SLOT); }
    static int scan(const bytes &b, int cut = 0) { return ccscan(SLOT, b.data(), (int)b.size(), cut); }
    static constexpr int SLOT = 3;
};

}  // namespace

TEST_F(CcScan, CounterRules)
{
    struct Case {
        const char *what;
        bytes block;
        int errors;
    };
    const Case cases[] = {
        {"in order, through the wrap", cat({pkt(0x100, 14), pkt(0x100, 15), pkt(0x100, 0), pkt(0x100, 1)}), 0},
        {"a packet lost", cat({pkt(0x100, 1), pkt(0x100, 3)}), 1},
        {"one repeat allowed", cat({pkt(0x100, 1), pkt(0x100, 1), pkt(0x100, 2)}), 0},
        {"a second repeat is an error", cat({pkt(0x100, 1), pkt(0x100, 1), pkt(0x100, 1)}), 1},
        {"discontinuity indicator", cat({pkt(0x100, 1), pkt(0x100, 9, 3, true), pkt(0x100, 10)}), 0},
        {"adaptation without it", cat({pkt(0x100, 1), pkt(0x100, 9, 3)}), 1},
        {"no payload: the counter stays", cat({pkt(0x100, 1), pkt(0x100, 1, 2), pkt(0x100, 2)}), 0},
        {"packets in error and null packets are not judged",
         cat({pkt(0x100, 1), pkt(0x100, 7, 1, false, true), pkt(0x1FFF, 0), pkt(0x1FFF, 5), pkt(0x100, 2)}), 0},
        {"PIDs apart", cat({pkt(0x100, 1), pkt(0x101, 8), pkt(0x100, 2), pkt(0x101, 9), pkt(0x101, 11)}), 1},
        {"lost sync ends the block", cat({pkt(0x100, 1), bytes(188, 0), pkt(0x100, 9)}), 0},
    };
    for (const Case &c : cases) {
        ccscan_reset(SLOT);
        EXPECT_EQ(scan(c.block), c.errors) << c.what;
        EXPECT_EQ(ccscan_errors(SLOT), (uint32_t)c.errors) << c.what;
    }
}

TEST_F(CcScan, CountsAcrossReadsAndPacketsSplitBetweenThem)
{
    const bytes stream = cat({pkt(0x100, 1), pkt(0x100, 2), pkt(0x100, 3), pkt(0x100, 5), pkt(0x100, 6)});
    // Every way of cutting it into two reads and into reads of 5 bytes (a
    // header cut within its first 6 bytes) finds the one gap.
    for (int at = 1; at < (int)stream.size(); at += 37) {
        ccscan_reset(SLOT);
        const bytes a(stream.begin(), stream.begin() + at), b(stream.begin() + at, stream.end());
        const int cut = at % 188 ? 188 - at % 188 : 0;
        EXPECT_EQ(scan(a) + scan(b, cut), 1) << "cut at " << at;
    }
    ccscan_reset(SLOT);
    int errors = 0, cut = 0;
    for (size_t at = 0; at < stream.size(); at += 5) {
        const bytes piece(stream.begin() + at, stream.begin() + std::min(at + 5, stream.size()));
        errors += scan(piece, cut);
        cut = cut >= (int)piece.size() ? cut - (int)piece.size() : (188 - (int)((at + piece.size()) % 188)) % 188;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(ccscan_errors(SLOT), 1u);
    // A read that does not go on with the packet begun drops it unjudged:
    // the next packet then follows the one before it.
    ccscan_reset(SLOT);
    const bytes head(stream.begin(), stream.begin() + 188 + 100);  // packet 1, 100 bytes of packet 2
    EXPECT_EQ(scan(head), 0);
    EXPECT_EQ(scan(cat({pkt(0x100, 3)}), 0), 1) << "packet 2 never came whole";
}

TEST_F(CcScan, SlotsApartAndReset)
{
    const bytes gap = cat({pkt(0x100, 1), pkt(0x100, 4)});
    EXPECT_EQ(scan(gap), 1);
    EXPECT_EQ(ccscan(SLOT + 1, gap.data(), (int)gap.size(), 0), 1);
    EXPECT_EQ(scan(cat({pkt(0x100, 5)})), 0) << "goes on from the last counter";
    EXPECT_EQ(ccscan_errors(SLOT), 1u);
    ccscan_reset(SLOT);
    EXPECT_EQ(ccscan_errors(SLOT), 0u);
    EXPECT_EQ(ccscan_errors(SLOT + 1), 1u);
    EXPECT_EQ(scan(cat({pkt(0x100, 9)})), 0) << "a PID's first packet after the reset";
    ccscan_reset(SLOT);
    // More PIDs than the table holds: those beyond it are not counted.
    bytes many;
    for (int pid = 0x200; pid < 0x200 + CC_PIDS + 4; pid++)
        many = cat({many, pkt(pid, 0), pkt(pid, 5)});
    EXPECT_EQ(scan(many), CC_PIDS);
}
