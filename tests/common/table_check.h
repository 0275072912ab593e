// Invariants of the server's tables that hold after every step of the loop:
// the client table, partners, demux chains and slots, tunes in progress,
// positions in the buffers and the ring, and the watched set. What a
// descriptor is comes from the caller (the fuzz shim knows its fakes, the
// unit tests ask the kernel), so the same checks serve both.
#pragma once
#include <cstddef>

// What the caller knows of a descriptor; each answers for an open one of that kind.
struct table_fd_facts {
    bool (*client)(int fd);    // a client connection
    bool (*device)(int fd);    // a demux device
    bool (*receiver)(int fd);  // a connection to the receiver (em2 socket or tune exchange)
    bool (*file)(int fd);      // a file a client is sent
    bool (*open)(int fd);      // any descriptor the watched set may hold
};

// What the tables hold, for the caller to compare with what is open.
struct table_counts {
    int open_slots;   // client slots with an open connection
    int files;        // open slots sending a file
    int devices;      // demux slots with a device
    int em2_sockets;  // demux slots with an em2 socket
    int exchanges;    // demux slots with a tune exchange socket
};

// Checks the tables against themselves and fds. True when every invariant
// holds; else false with the first broken one described in msg (size bytes).
// counts (may be null) gets what the tables hold.
bool table_check(const table_fd_facts *fds, table_counts *counts, char *msg, size_t size);
