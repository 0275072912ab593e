// The receiver's PID lines (dm8k_parse_lines, dm8k_parse_stream,
// dm8k_parse_pids): the body of a stream answer and the text that follows on
// the em2 socket. Byte 0 sets the slot up, the rest is text; NUL bytes split
// it into the blocks that arrive one after the other (the first is parsed as
// a tune's body, later ones only while the slot has no PMT PID, as the event
// loop does: as whole lines, or with bit 5 as the em2 socket's receives,
// whose lines may end in a later one).
//   bits 0..1  device: 0 never opened, 1 already open, 2 closed (-1), 3 failed (-3)
//   bit 2      the PMT PID is known already
//   bit 3      all 16 PID entries are in use; bit 4 removes every other one
//   bit 5      later blocks through dm8k_parse_stream
//   bit 6      verbose 101
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "demux/dvb_demux_8k.h"
#include "shim.h"

namespace {

// Stops the run unless d is consistent after a parse that returned rc: a
// known result, its device alone open, PIDs in range and none twice.
void check_slot(const demux_info *d, int rc)
{
    if (rc != 0 && rc != -1 && rc != -3)
        shim::fail("dm8k_parse_lines result %d", rc);
    shim::check_demux(d);
    if (rc == -3 && d->fd > 0)
        shim::fail("device open failed but fd is %d", d->fd);
    for (int i = 0; i < d->pid_count; i++) {
        if (d->pids[i] < -1 || d->pids[i] > 0x1FFF)
            shim::fail("PID entry %d holds %d", i, d->pids[i]);
        for (int j = 0; j < i; j++)
            if (d->pids[i] != -1 && d->pids[j] == d->pids[i])
                shim::fail("PID %d in entries %d and %d", d->pids[i], j, i);
    }
    if (d->pid_count > 0 && d->fd <= 0)
        shim::fail("%d PIDs recorded without a device", d->pid_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    shim::reset();
    const uint8_t mode = data[0];
    if (mode & 0x40)
        settings_edit()->verbose = 101;
    demux_info *d = demux_claim(0);
    switch (mode & 3) {
    case 1: d->fd = open_demux(3); break;
    case 2: d->fd = -1; break;
    case 3: d->fd = -3; break;
    default: break;
    }
    if (mode & 4)
        d->pmt = 0x100;
    if ((mode & 8) && d->fd > 0) {
        for (int16_t pid = 0x20; pid < 0x20 + DEMUX_PIDS; pid++)
            demux_pid(d, pid, 1);
        if (mode & 0x10)
            for (int16_t pid = 0x20; pid < 0x20 + DEMUX_PIDS; pid += 2)
                demux_pid(d, pid, 0);
    }
    check_slot(d, 0);

    const uint8_t *p = data + 1, *rec;
    size_t n;
    for (bool first = true; shim::next_record(&p, data + size, &rec, &n); first = false) {
        if (!first && d->pmt == 0 && (mode & 0x20)) {
            char *text = shim::exact_text(rec, n);  // a receive: NUL-terminated at n
            const int rc = dm8k_parse_stream(d, text, (int)n);
            check_slot(d, rc);
            if (d->em2_part_len < 0 || d->em2_part_len >= DEMUX_LINE_PART_SIZE ||
                memchr(d->em2_part, '\n', (size_t)d->em2_part_len))
                shim::fail("the open PID line kept is %d bytes long or holds a line end", d->em2_part_len);
            free(text);
        } else if (first || d->pmt == 0) {
            char *text = shim::exact_text(rec, n);
            const int rc = dm8k_parse_lines(d, text);
            check_slot(d, rc);
            free(text);
        }
    }
    demux_close(d);
    if (shim::devices_open() != 0)
        shim::fail("device left open after demux_close");
    return 0;
}
