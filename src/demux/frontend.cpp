// The receiver's frontends, read without disturbing them; see frontend.h.
#include "demux/frontend.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/dvb/frontend.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/settings.h"

frontend_info frontend_infos[FRONTEND_MAX];

static bool looked;         // frontend_infos hold a look
static int64_t looked_ms;   // when it was made (monotonic ms)

// Each query stands alone: one the driver refuses leaves its flag false and its figure 0, and the
// rest are still asked, so a result of 0 promises only that present is set.
int frontend_read(const char *path, frontend_info *fe)
{
    *fe = frontend_info{};
    // Read-only: a second reader of a frontend may only ask, never tune.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    fe->present = true;
    fe_status_t status = {};
    if (ioctl(fd, FE_READ_STATUS, &status) == 0) {
        fe->status_ok = true;
        fe->status = (uint32_t)status;
    }
    __u16 value = 0;
    if (ioctl(fd, FE_READ_SIGNAL_STRENGTH, &value) == 0) {
        fe->signal_ok = true;
        fe->signal = value;
    }
    value = 0;
    if (ioctl(fd, FE_READ_SNR, &value) == 0) {
        fe->snr_ok = true;
        fe->snr = value;
    }
    close(fd);
    return 0;
}

int frontend_poll(int64_t now_ms)
{
    // A now_ms behind the last look counts as due too; otherwise the old figures would stay until
    // the clock caught up. After a look at 10000, 14999 reuses the figures and 15000 reads again.
    const bool due = !looked || now_ms < looked_ms || now_ms - looked_ms >= FRONTEND_POLL_MS;
    int present = 0;
    for (int i = 0; i < FRONTEND_MAX; i++) {
        if (due) {
            char path[sizeof cfg.demux_adapter_dir + 16];
            const int n = snprintf(path, sizeof path, "%s/frontend%d", cfg.demux_adapter_dir, i);
            // A path cut short could name some other file, so it is not opened and the entry reads
            // as absent.
            if (n > 0 && n < (int)sizeof path)
                frontend_read(path, &frontend_infos[i]);
            else
                frontend_infos[i] = frontend_info{};
        }
        // Between looks this counts the stored entries, so the result stays that of the last look.
        present += frontend_infos[i].present;
    }
    if (due) {
        looked = true;
        // Set even when no device was found, so absent frontends are not tried again on each call.
        looked_ms = now_ms;
    }
    return present;
}

void frontend_forget()
{
    // The stored figures stay readable until the next poll replaces them.
    looked = false;
}

bool frontend_locked(const frontend_info *fe)
{
    return fe->status_ok && (fe->status & FE_HAS_LOCK) != 0;
}
