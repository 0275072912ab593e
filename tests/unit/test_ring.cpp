// The byte ring of a demux slot: where records land, how the tail makes room
// for the next read, and the start again at the front of the memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/settings.h"
#include "demux/ring.h"

namespace {

// Reads land on a cache line and records never run past the memory's end.
void expect_placed(const ring_info &r, uint64_t pos)
{
    const uintptr_t data = (uintptr_t)(ring_record(&r, pos) + RING_HEAD);
    EXPECT_EQ(data % 64, 0u) << "record at " << pos;
    EXPECT_LE(pos % (uint64_t)cfg.ring_size + RING_RECORD_MAX, (uint64_t)cfg.ring_size) << "record at " << pos;
}

// The marks a test record of len data bytes carries.
uint8_t marks_of(int len)
{
    return (uint8_t)(len * 7 + 1);
}

// Writes one record of len data bytes as the device read does.
void write_record(ring_info *r, int len)
{
    ring_reserve(r);
    expect_placed(*r, r->head);
    memset(ring_record(r, r->head) + RING_HEAD, len & 0xFF, (size_t)len);
    ring_commit(r, len, marks_of(len));
}

class Ring : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ring_set_kib(GetParam()), 0);
        ASSERT_EQ(ring_open(&r, 0), 0);
        ring_rewind(&r);  // as the first read of a slot does: nobody is behind yet
    }
    void TearDown() override
    {
        ring_drop(&r);
        ring_set_kib(RING_KIB_DEFAULT);
    }
    ring_info r{};
};

// Over many laps of mixed read sizes every record stays whole and in place
// with its marks, the tail keeps exactly the records a full read cannot
// overwrite, and walking from the tail reaches the head.
TEST_P(Ring, RecordsStayWholeOverLaps)
{
    static const int lens[] = {15040, 188, 7 * 188, 1, 15039, 4096, 60};
    for (int i = 0; i < 400; i++) {
        write_record(&r, lens[i % 7]);
        const uint64_t tail = ring_reserve(&r);
        EXPECT_LE(r.head + RING_RECORD_MAX - tail, (uint64_t)cfg.ring_size);
        int records = 0;
        uint64_t pos = tail;
        for (; pos < r.head && records < 1000; records++) {
            expect_placed(r, pos);
            const int len = ring_data_len(&r, pos);
            const uint8_t *rec = ring_record(&r, pos);
            EXPECT_EQ(rec[0], 0x24);
            EXPECT_EQ(rec[RING_HEAD + len - 1], len & 0xFF);
            EXPECT_EQ(ring_marks(&r, pos), marks_of(len));
            const ring_view v = ring_at(&r, pos);
            EXPECT_TRUE(v.rec == rec && v.len == len && v.marks == marks_of(len)) << "record at " << pos;
            pos = ring_next(&r, pos);
        }
        EXPECT_EQ(pos, r.head);
    }
}

// The start again at the front: from the middle of a turn, and when the head
// is at the front already.
TEST_P(Ring, RewindStartsAtTheFrontOfATurn)
{
    const uint64_t size = (uint64_t)cfg.ring_size;
    const uint64_t first = r.head;
    EXPECT_LT(first, size);
    expect_placed(r, first);
    EXPECT_EQ(ring_rewind(&r), first);  // nothing written: stays
    write_record(&r, 15040);
    write_record(&r, 188);
    const uint64_t front = ring_rewind(&r);
    EXPECT_EQ(front, first + size);
    EXPECT_EQ(r.tail, r.head);
    EXPECT_EQ(ring_record(&r, front), ring_record(&r, first));
    write_record(&r, 15040);
    EXPECT_EQ(ring_next(&r, front), r.head);
}

// A place is where the position falls modulo the size, whether it lies in
// head's turn, the one before or after it, or far from it.
TEST_P(Ring, PlacesAreThePositionModuloTheSize)
{
    const uint64_t size = (uint64_t)cfg.ring_size;
    for (int i = 0; r.head < 2 * size + size / 2; i++)
        write_record(&r, i % 2 ? 15040 : 1000);
    const uint64_t h = r.head;
    const uint64_t turn = h - h % size;
    const uint64_t probes[] = {0, 1, h, h - 1, h + 1, turn, turn - 1, turn - size, turn - size - 1, turn + size - 1,
                               turn + size, turn + 2 * size - 1, turn + 2 * size, h + RING_RECORD_MAX, h + 7 * size};
    for (uint64_t pos : probes)
        EXPECT_EQ(ring_record(&r, pos), r.mem + pos % size) << "position " << pos;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Ring, ::testing::Values(RING_KIB_MIN, 100, RING_KIB_DEFAULT));

}  // namespace
