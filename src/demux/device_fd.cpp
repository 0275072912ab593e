// A demux slot's descriptors as the loop reports them: device, em2 socket, tune exchange.
#include "demux/device_fd.h"

#include <cstdio>

#include "client/client.h"
#include "client/close.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/fanout.h"
#include "demux/slot_fds.h"
#include "text/logtext.h"
#include "tune/tune.h"

void OnDemuxGiveUp(demux_info *demux)
{
    while (client_info *c = demux->clients) {
        if (OnClientClose(c, 0) < 0)
            chain_unlink(c);
    }
    demux_close_mark(demux);
}

// Text from the receiver on a demux's em2 socket.
static void on_em2(demux_info *demux, int fd, char *buf)
{
    int n = (int)recv(fd, buf, EM2_READ_MAX, 0);
    if (n <= 0) {
        printf("recv failed, close em2 socket\n");
        close_em2(demux);
        if (demux->fd <= 0)  // its PID lines can never come: its viewers would wait for ever
            OnDemuxGiveUp(demux);
        return;
    }
    buf[n] = '\0';
    if (cfg.verbose >= 21) {
        log_text_buf lt;
        printf("em2 socket %d<< %s<<\n", fd, log_text(&lt, buf, n));
    }
    if (demux->pmt == 0)
        dm8k_parse_stream(demux, buf, n);
    if (demux->fd > 0) {
        if (demux->fd >= FD_SETSIZE)
            printf("wrong FD %d addToMaster\n", demux->fd);
        demux_receiver_note(demux);
    }
}

bool OnDemuxFd(int fd, char *buf)
{
    const watch_entry *w = watch_of(fd);
    if (!w || w->owner < 0 || w->owner >= demux_count)
        return false;
    demux_info *demux = &demux_infos[w->owner];
    switch (w->kind) {
    case WATCH_DEVICE:
        if (OnDemuxRead(demux) <= 0)
            OnDemuxGiveUp(demux);
        return true;
    case WATCH_EM2:
        on_em2(demux, fd, buf);
        return true;
    case WATCH_TUNE:
        tune_io(demux);
        return true;
    default:
        return false;
    }
}
