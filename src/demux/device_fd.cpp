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
#include "text/logtext.h"
#include "tune/tune.h"

void OnDemuxGiveUp(demux_info *demux)
{
    while (client_info *c = demux->clients) {
        if (OnClientClose(c, 0) < 0)
            chain_unlink(c);
    }
    demux_release(demux);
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
    if (demux->fd > 0)
        addToMaster(demux->fd);
}

bool OnDemuxFd(int fd, char *buf)
{
    bool hit = false;
    for (int i = 0; i < demux_count; i++) {
        demux_info *demux = &demux_infos[i];
        if (demux->fd == fd) {
            hit = true;
            if (OnDemuxRead(demux) <= 0)
                OnDemuxGiveUp(demux);
        } else if (demux->em2_sock == fd) {
            hit = true;
            on_em2(demux, fd, buf);
        } else if (tune_exchange_fd(demux) == fd) {
            hit = true;
            tune_io(demux);
        }
    }
    return hit;
}
