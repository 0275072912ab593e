// Closing a client connection, its partner, its chain link and its tune.
#include "client/close.h"

#include <cstdio>

#include "client/client.h"
#include "client/output.h"
#include "client/table.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ownpids.h"
#include "net/sockhlp.h"
#include "tune/tune.h"

// The clients marked to close, by slot, in the order of their first mark.
static int marked[CLIENT_MAX];
static int marked_count = 0;

void client_close_mark(client_info *client, int close_demux)
{
    if (client->sock <= 0)
        return;
    // A zero close_mark means the slot is not yet listed, so a second mark adds bits but no second
    // entry.
    if (!client->close_mark && marked_count < CLIENT_MAX)
        marked[marked_count++] = (int)(client - client_infos);
    // Marking with 0 and then with 1 gives 1 | 3 = 3, so a later plain mark cannot take the demux
    // request back.
    client->close_mark |= close_demux ? CLOSE_MARK_CLIENT | CLOSE_MARK_DEMUX : CLOSE_MARK_CLIENT;
    watch_quiet(client->sock);
}

int client_reap()
{
    int closed = 0;
    for (int i = 0; i < marked_count; i++) {  // a close may mark no one: the count holds
        client_info *c = &client_infos[marked[i]];
        const int mark = c->close_mark;
        // A client already closed as the partner of an earlier entry has its mark back at 0, so it
        // is skipped and not counted.
        if (mark && OnClientClose(c, mark & CLOSE_MARK_DEMUX) == 0)
            closed++;
    }
    marked_count = 0;
    return closed;
}

int OnClientClose(client_info *client, int close_demux)
{
    if (client->sock <= 0)
        return -1;
    client->close_mark = 0;
    printf("client %d close\n", client->sock);
    // Unwatched while the descriptor is still ours; once closed, its number can be given to a new
    // connection.
    removeFromMaster(client->sock);
    SocketClose(client->sock, -1);
    // From here a nested call for this client returns -1 at the top, so closing the partner cannot
    // come back round.
    client->sock = -1;
    client_drop_output(client);
    tune_abandon(client);
    demux_info *demux = client->ses.demux;
    if (demux && demux_close_marked(demux)) {  // released for its clients already: as if untuned
        own_pids_forget(client, nullptr);
        client_tune_to(client, nullptr);
        demux = nullptr;
    }
    // Taken before chain_unlink, which removes the client from the list this looks at.
    const bool alone = demux && demux->clients == client && client->link.next == nullptr;
    chain_unlink(client);
    if (client_info *partner = client->pair) {
        pair_unlink(client);
        // Passing 0 leaves the decision about the demux to this outer call.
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
            demux_close_mark(demux);
        }
    }
    demux_mark_unused();
    return 0;
}
