// RTSP and HTTP front end: requests of RTSP and HTTP clients (ParseCMD,
// ParseURL, OnClientDataRTSP), with tuning through a scripted receiver, HTTP
// files from a folder next to the fuzzer, and the demux fan-out.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proto/front.h"
#include "session.h"
#include "shim.h"

namespace {

// ParseCMD on the first record: the URL starts behind the first space, the
// method and the URL end where ParseCMD wrote NULs, an RTSP request has a
// CSeq line or is marked as having none, and a message that is neither RTSP
// nor HTTP is left as it was.
void check_parse_cmd(const uint8_t *data, size_t size)
{
    char *msg = shim::exact_text(data, size);
    const size_t len = strlen(msg);
    char *orig = shim::exact_text((const uint8_t *)msg, len);
    char *url = nullptr;
    const int r = ParseCMD(msg, &url);
    const char *space = strchr(orig, ' ');
    const bool rtsp = space && strstr(space, " RTSP/1.0");
    const bool http = space && !rtsp && strstr(space, " HTTP/1.");
    if (!rtsp && !http) {
        if (r != -1 || url || memcmp(msg, orig, len + 1) != 0)
            shim::fail("ParseCMD changed a message that is no request (result %d)", r);
    } else {
        const size_t at = (size_t)(space - orig);
        if (!url || url != msg + at + 1 || msg[at] != '\0')
            shim::fail("ParseCMD URL not behind the first space");
        if (http && r != -2)
            shim::fail("ParseCMD result %d for an HTTP request", r);
        if (rtsp && r < 0 && r != CMD_BAD_CSEQ)
            shim::fail("ParseCMD result %d for an RTSP request", r);
        if (rtsp && r >= 0 && !strcasestr(strstr(space, " RTSP/1.0") + 1, "\nCSeq:"))
            shim::fail("ParseCMD CSeq %d without a CSeq header", r);
        if (strlen(url) > len - at - 1)
            shim::fail("ParseCMD URL runs past the message");
    }
    free(orig);
    free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_parse_cmd(data, size);
    // Connections 0, 1, 2, 5, 6, 7 and 9 connect to the control port (RTSP and
    // HTTP clients unless they begin with SETID), 3 too (a control connection
    // with SETID), 4 and 8 to the stream port.
    session::run("ccccscccsc", data, size);
    return 0;
}
