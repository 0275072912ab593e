// Control channel: blocks of command lines from control connections
// (OnClientData, OnCmd, ParseNum32, ParseNum), in sessions with stream
// partners, tuning through a scripted receiver and the demux fan-out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "proto/control.h"
#include "session.h"
#include "shim.h"

namespace {

// The two number parsers take a text whole or not at all: what ParseNum
// takes, ParseNum32 takes with the same values; every value is in range;
// neither stores more than count values nor writes behind them (nothing
// when it refuses the text); the empty text gives none.
void check_parse_num(const uint8_t *data, size_t size)
{
    char *text = shim::exact_text(data, size);
    for (unsigned count : {0u, 1u, 3u, 32u}) {
        uint32_t v32[33];
        int16_t v16[33];
        for (int i = 0; i < 33; i++) {
            v32[i] = 0x5A5A5A5A;
            v16[i] = 0x5A5A;
        }
        const int n32 = ParseNum32(text, v32, count);
        const int n16 = ParseNum(text, v16, count);
        if (n32 < -1 || n32 > (int)count || n16 < -1 || n16 > n32 || (n16 >= 0 && n16 != n32))
            shim::fail("ParseNum32 stored %d, ParseNum %d, of at most %u", n32, n16, count);
        for (int i = 0; i < n16; i++)
            if (v16[i] < 0 || v16[i] > 8191 || (uint32_t)v16[i] != v32[i])
                shim::fail("PID %d is %d, ParseNum32 read %u", i, v16[i], (unsigned)v32[i]);
        for (int i = n32 < 0 ? 0 : n32; i < 33; i++)
            if (v32[i] != 0x5A5A5A5A)
                shim::fail("ParseNum32 wrote entry %d of %d stored", i, n32);
        for (int i = n16 < 0 ? 0 : n16; i < 33; i++)
            if (v16[i] != 0x5A5A)
                shim::fail("ParseNum wrote entry %d of %d stored", i, n16);
        if (*text == '\0' && (n32 != 0 || n16 != 0))
            shim::fail("number parser stored %d values from an empty text", n32);
    }
    free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_parse_num(data, size);
    // Connections 0, 1, 4, 5 and 8 connect to the control port, 2, 3, 6, 7
    // and 9 to the stream port (their SETID lines pair them).
    session::run("ccssccsscs", data, size);
    return 0;
}
