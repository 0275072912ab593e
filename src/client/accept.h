// Accepting a connection into a client slot, making room by admission.
#pragma once
#include <cstdint>

// Accepts one connection on listener (stream_sock gives a stream client, any
// other a control client) into a free slot, making room by admission; 0, also
// when accept() failed (noted, the listeners may rest) or the peer was refused.
int OnAccept(int listener);

// Listeners are not watched until this time after accept() ran out of
// descriptors or memory; a burst of failures is logged once.
extern int64_t accept_pause_until;
