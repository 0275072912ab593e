// The byte ring of one demux slot; see ring.h.
#include "demux/ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include "core/settings.h"
#include "demux/slots.h"

// Memory of every slot's ring. It sits in the zero-filled data segment, so a
// slot costs resident memory only once its service is read, and ring_drop
// gives it back when the slot closes.
alignas(4096) static uint8_t ring_pool[DEMUX_MAX][RING_KIB_MAX * 1024];

int ring_set_kib(long kib)
{
    if (kib < RING_KIB_MIN || kib > RING_KIB_MAX)
        return -1;
    settings_edit()->ring_size = (int)kib * 1024;
    return 0;
}

int ring_open(ring_info *ring, int slot)
{
    if (slot < 0 || slot >= DEMUX_MAX)
        return -1;
    if (!ring->mem)
        ring->mem = ring_pool[slot];
    return 0;
}

// The place of pos in the memory, by division: kept out of line, as it is
// rarely needed (a library call on MIPS32).
[[gnu::noinline]] static uint64_t ring_place_far(uint64_t pos)
{
    return pos % (uint64_t)cfg.ring_size;
}

// The place of pos in the memory: against the start of head's turn while pos
// lies in that turn or the one before, as every record between tail and head
// does, else by division.
static uint64_t ring_place(const ring_info *ring, uint64_t pos)
{
    const uint64_t size = (uint64_t)cfg.ring_size;
    if (ring->turn_size == cfg.ring_size) {
        if (pos >= ring->turn && pos - ring->turn < size)
            return pos - ring->turn;
        if (pos < ring->turn && ring->turn - pos <= size)
            return pos + size - ring->turn;
    }
    return ring_place_far(pos);
}

// Notes head's turn after head moved.
static void ring_turn(ring_info *ring)
{
    ring->turn = ring->head - ring_place(ring, ring->head);
    ring->turn_size = cfg.ring_size;
}

uint8_t *ring_record(const ring_info *ring, uint64_t pos)
{
    return ring->mem + ring_place(ring, pos);
}

int ring_data_len(const ring_info *ring, uint64_t pos)
{
    return ring_at(ring, pos).len;
}

// Device reads land on a cache line: a read into memory a few bytes past a
// page boundary copies at less than half the speed on some CPUs.
constexpr uint64_t RING_ALIGN = 64;

// The place where a record may start at or behind pos: its data begins on a
// cache line, and a record never wraps around the end of the memory, so one
// that might not fit starts at the next turn.
static uint64_t ring_fit(const ring_info *ring, uint64_t pos)
{
    const uint64_t size = (uint64_t)cfg.ring_size;
    pos += (RING_ALIGN - (pos + RING_HEAD) % RING_ALIGN) % RING_ALIGN;
    const uint64_t left = size - ring_place(ring, pos);
    return left < (uint64_t)RING_RECORD_MAX ? pos + left + RING_ALIGN - RING_HEAD : pos;
}

uint64_t ring_next(const ring_info *ring, uint64_t pos)
{
    if (pos == ring->newest && ring->behind > ring->newest && ring->turn_size == cfg.ring_size)
        return ring->behind;  // the newest record: its end was found as it was written
    return ring_fit(ring, pos + RING_HEAD + (uint64_t)ring_data_len(ring, pos) + RING_MARKS);
}

uint8_t ring_marks(const ring_info *ring, uint64_t pos)
{
    return ring_at(ring, pos).marks;
}

ring_view ring_at(const ring_info *ring, uint64_t pos)
{
    uint8_t *r = ring_record(ring, pos);
    const int len = r[2] << 8 | r[3];
    return ring_view{r, len, r[RING_HEAD + len]};
}

uint64_t ring_reserve(ring_info *ring)
{
    const uint64_t end = ring->head + RING_RECORD_MAX;  // the write stays below this
    const uint64_t size = (uint64_t)cfg.ring_size;
    while (ring->tail < ring->head && ring->tail + size < end)
        ring->tail = ring_next(ring, ring->tail);
    return ring->tail;
}

void ring_commit(ring_info *ring, int data_len, uint8_t marks)
{
    uint8_t *r = ring_record(ring, ring->head);
    r[0] = 0x24;
    r[1] = 0x00;
    r[2] = (uint8_t)(data_len >> 8);
    r[3] = (uint8_t)(data_len & 0xFF);
    r[RING_HEAD + data_len] = marks;
    ring->newest = ring->head;
    ring->head = ring_fit(ring, ring->head + RING_HEAD + (uint64_t)data_len + RING_MARKS);
    ring->behind = ring->head;
    ring_turn(ring);
}

uint64_t ring_rewind(ring_info *ring)
{
    const uint64_t size = (uint64_t)cfg.ring_size;
    const uint64_t front = ring->head - ring_place(ring, ring->head) + RING_ALIGN - RING_HEAD;
    ring->head = ring->head <= front ? front : front + size;
    ring->tail = ring->head;
    ring_turn(ring);
    return ring->head;
}

void ring_drop(ring_info *ring)
{
    ring->tail = ring->head;
    ring->behind = ring->newest;  // its records are gone
    if (!ring->mem)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0 && (uintptr_t)ring->mem % (uintptr_t)page == 0)
        madvise(ring->mem, (size_t)cfg.ring_size - (size_t)cfg.ring_size % (size_t)page, MADV_DONTNEED);
}
