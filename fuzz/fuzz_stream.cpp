// Stream channel: the SETID lines of stream connections (OnClientDataStream),
// in sessions with control partners that tune, and the demux fan-out.
#include <cstdint>

#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Connections 0, 1, 3, 4, 6 and 7 connect to the stream port, 2, 5, 8
    // and 9 to the control port.
    session::run("sscsscsscc", data, size);
    return 0;
}
