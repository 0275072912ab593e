// The listeners and the discovery socket, and the ports they are bound to.
#include "core/listeners.h"

int control_sock = -1;
int stream_sock = -1;
int discovery_sock = -1;
int control_sock4 = -1;
int stream_sock4 = -1;
int control_port_bound = 0;
int stream_port_bound = 0;
