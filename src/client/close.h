// Closing a client connection, its partner, its chain link and its tune.
#pragma once
#include "client/client.h"

// Closes client and its partner, takes them off their chain and gives up a
// tune client waits for; with close_demux, also a demux it was alone on and
// every demux nobody uses any more. 0, or -1 when client was not open.
int OnClientClose(client_info *client, int close_demux);
