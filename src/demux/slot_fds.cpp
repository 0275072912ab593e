// A demux slot's em2 socket and device: kept, and closed with their watch.
#include "demux/slot_fds.h"

#include <cstdio>

#include "client/client.h"
#include "client/table.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "demux/input_state.h"
#include "demux/ownpids.h"
#include "net/sockhlp.h"

void em2_keep(demux_info *demux, int sock)
{
    demux->em2_sock = sock;
    if (sock > 0)
        watch_add(sock, WATCH_EM2, (int)(demux - demux_infos));
}

void close_em2(demux_info *demux)
{
    if (demux->em2_sock <= 0)
        return;
    printf("Close em2 socket %d\n", demux->em2_sock);
    removeFromMaster(demux->em2_sock);
    SocketClose(demux->em2_sock, -1);
    demux->em2_sock = -1;
}

// Stops watching demux's device and closes it, if it is open. The chain and the ring stay:
// a demux re-tuned in place keeps its viewers, and the next PID line opens
// the device it names with only the new service's PIDs.
void demux_device_close(demux_info *demux)
{
    if (demux->fd <= 0)
        return;
    removeFromMaster(demux->fd);
    demux_close(demux);
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].ses.demux == demux)
            own_pids_forget(&client_infos[i], nullptr);  // they were PIDs of the closed filter
    demux_input_restart(demux);
}
