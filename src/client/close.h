// Closing a client connection, its partner, its chain link and its tune.
#pragma once
#include "client/client.h"

// Closes client and its partner, takes them off their chain and gives up a
// tune client waits for; with close_demux, also marks a demux it was alone on
// and every demux nobody uses any more to be released at the step's end (a
// client tuned to a slot so marked closes as one tuned to none). 0, or -1
// when client was not open.
int OnClientClose(client_info *client, int close_demux);

// What a mark asks for: a close, and with it the demux slots nobody uses.
enum { CLOSE_MARK_CLIENT = 1, CLOSE_MARK_DEMUX = 2 };

// Marks an open client to be closed by the next client_reap(), with its
// demux slot as OnClientClose's close_demux says; from now on the loop
// neither reads nor writes its socket. Marks add up: a client is closed
// once, with its demux when any mark asked for that.
void client_close_mark(client_info *client, int close_demux);

// Closes the clients marked since the last call, in the order they were
// marked (OnClientClose); the number closed. The end of each step of the
// loop calls it, so that handlers never close a connection under another.
int client_reap();
