// The byte ring of one demux slot: every device read is one record, a 4-byte
// `$` head (0x24, channel 0, length high, length low) followed by the data, so
// that framed clients are sent head and data and bare clients the data alone,
// both straight from the ring. Behind the data lies one byte of marks, what
// the writer noted about the record (RING_MARK_*); nobody sends it. Positions are absolute byte counts that only
// grow; a position modulo the ring size is the place in memory. A slot's
// first record goes where ring_rewind puts head (nobody can be behind before
// the first read), every later one where ring_commit or ring_rewind put it.
#pragma once
#include <cstdint>

constexpr int RING_HEAD = 4;                  // the `$` head in front of each record
constexpr int RING_DATA_MAX = 15040;          // the largest device read: 80 packets
constexpr int RING_MARKS = 1;                 // the marks byte behind each record's data
constexpr int RING_RECORD_MAX = RING_HEAD + RING_DATA_MAX + RING_MARKS;
constexpr uint8_t RING_MARK_PAT = 0x01;       // the device's block held a PAT, taken out

struct ring_info {
    uint8_t *mem;     // the slot's memory, null until the slot first reads
    uint64_t head;    // where the next record starts
    uint64_t tail;    // the oldest record that is still whole
    uint64_t turn;    // the start of head's turn (a multiple of turn_size), so
    int turn_size;    // that a place is found without a 64-bit division
    uint64_t newest;  // the newest record and the position behind it, which
    uint64_t behind;  // every reader that keeps up asks for; none while behind <= newest
};

// A record as a reader sees it: where it lies, its data length and its marks.
struct ring_view {
    uint8_t *rec;
    int len;
    uint8_t marks;
};

// Sets the ring size from a count of KiB; 0, or -1 when it is out of range.
int ring_set_kib(long kib);
// Gives slot number `slot` its memory on first use; 0, or -1 for a bad slot.
int ring_open(ring_info *ring, int slot);
// The record that starts at pos (pos between tail and head).
uint8_t *ring_record(const ring_info *ring, uint64_t pos);
// Data length of the record at pos, from its head.
int ring_data_len(const ring_info *ring, uint64_t pos);
// Position of the record behind the one at pos.
uint64_t ring_next(const ring_info *ring, uint64_t pos);
// Makes room for the next record at head: moves tail past every record that
// writing up to RING_RECORD_MAX bytes there could overwrite. Returns the new
// tail; a reader before it has lost its record.
uint64_t ring_reserve(ring_info *ring);
// Completes the record at head with data_len bytes of data already read into
// place behind its head and its marks, and moves head behind it.
void ring_commit(ring_info *ring, int data_len, uint8_t marks);
// The marks of the record at pos.
uint8_t ring_marks(const ring_info *ring, uint64_t pos);
// The record at pos (pos between tail and head) in one look.
ring_view ring_at(const ring_info *ring, uint64_t pos);
// Starts the ring again at the front of its memory, for a ring whose every
// reader has read all it holds (the caller knows): head and tail move on to
// the first place of the next turn, or of this one while head is before it.
// The new head; positions only grow.
uint64_t ring_rewind(ring_info *ring);
// Forgets the ring's records (tail = head) and hands its memory back to the
// system; the slot keeps its place and positions go on growing.
void ring_drop(ring_info *ring);
