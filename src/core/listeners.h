// The listeners and the discovery socket, and the ports they are bound to.
// The process (open_sockets, shutdown_server) opens and closes them.
#pragma once

// The control and stream listeners and the discovery socket; -1 while closed.
extern int control_sock;
extern int stream_sock;
extern int discovery_sock;

// The ports the two listeners are bound to, as the discovery reply and the
// player URLs name them.
extern int control_port_bound;
extern int stream_port_bound;
