// The listeners and the discovery socket, and the ports they are bound to.
// The process (open_sockets, shutdown_server) opens and closes them.
#pragma once

// The control and stream listeners and the discovery socket; -1 while closed.
extern int control_sock;
extern int stream_sock;
extern int discovery_sock;
// The IPv4 listeners beside IPv6 ones on a system that keeps the two apart; -1 otherwise.
extern int control_sock4;
extern int stream_sock4;

// The ports the two listeners are bound to, as the discovery reply and the
// player URLs name them.
extern int control_port_bound;
extern int stream_port_bound;
