// Closing a client connection, its partner, its chain link and its tune.
#include "client/close.h"

#include <cstdio>
#include <unistd.h>

#include "client/client.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "net/sockhlp.h"
#include "proto/control.h"
#include "tune/tune.h"
#include "web/pages.h"

int OnClientClose(client_info *client, int close_demux)
{
    if (client->sock <= 0)
        return -1;
    printf("client %d close\n", client->sock);
    removeFromMaster(client->sock);
    SocketClose(client->sock, -1);
    client->sock = -1;
    if (client->tx.file_fd > 0)
        close(client->tx.file_fd);
    client->tx.file_fd = -1;
    body_release(client);
    tune_abandon(client);
    demux_info *demux = client->ses.demux;
    const bool alone = demux && demux->clients == client && client->link.next == nullptr;
    chain_unlink(client);
    if (client_info *partner = client->pair) {
        partner->pair = nullptr;
        client->pair = nullptr;
        OnClientClose(partner, 0);
    }
    client_tune_to(client, nullptr);
    own_pids_forget(client, demux);
    if (!close_demux)
        return 0;
    if (demux) {
        printf("have demux %d %d\n", demux->fd, 0);
        if (alone && !demux_kept(demux)) {
            if (demux->em2_sock > 0)
                printf("close em2_socket2\n");
            printf("have one client only, close it\n");
            demux_release(demux);
        }
    }
    release_unused_demuxes();
    return 0;
}
