// Stream channel: the SETID lines of stream connections (OnClientDataStream),
// in sessions with control partners that tune, and the demux fan-out.
#include <cstdint>

#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Connections 0, 1, 3, 4, 6 are stream connections, 2, 5, 9 control
    // connections, 7 and 8 new connections whose first message decides.
    session::run("sscsscsmnc", data, size);
    return 0;
}
