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

uint8_t *ring_record(const ring_info *ring, uint64_t pos)
{
    return ring->mem + pos % (uint64_t)cfg.ring_size;
}

int ring_data_len(const ring_info *ring, uint64_t pos)
{
    const uint8_t *r = ring_record(ring, pos);
    return r[2] << 8 | r[3];
}

// Device reads land on a cache line: a read into memory a few bytes past a
// page boundary copies at less than half the speed on some CPUs.
constexpr uint64_t RING_ALIGN = 64;

// The place where a record may start at or behind pos: its data begins on a
// cache line, and a record never wraps around the end of the memory, so one
// that might not fit starts at the next turn.
static uint64_t ring_fit(uint64_t pos)
{
    const uint64_t size = (uint64_t)cfg.ring_size;
    pos += (RING_ALIGN - (pos + RING_HEAD) % RING_ALIGN) % RING_ALIGN;
    const uint64_t left = size - pos % size;
    return left < (uint64_t)RING_RECORD_MAX ? pos + left + RING_ALIGN - RING_HEAD : pos;
}

uint64_t ring_next(const ring_info *ring, uint64_t pos)
{
    return ring_fit(pos + RING_HEAD + (uint64_t)ring_data_len(ring, pos) + RING_MARKS);
}

uint8_t ring_marks(const ring_info *ring, uint64_t pos)
{
    return ring_record(ring, pos)[RING_HEAD + ring_data_len(ring, pos)];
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
    ring->head = ring_fit(ring->head + RING_HEAD + (uint64_t)data_len + RING_MARKS);
}

uint64_t ring_rewind(ring_info *ring)
{
    const uint64_t size = (uint64_t)cfg.ring_size;
    const uint64_t front = ring->head - ring->head % size + RING_ALIGN - RING_HEAD;
    ring->head = ring->head <= front ? front : front + size;
    ring->tail = ring->head;
    return ring->head;
}

void ring_drop(ring_info *ring)
{
    ring->tail = ring->head;
    if (!ring->mem)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0 && (uintptr_t)ring->mem % (uintptr_t)page == 0)
        madvise(ring->mem, (size_t)cfg.ring_size - (size_t)cfg.ring_size % (size_t)page, MADV_DONTNEED);
}
