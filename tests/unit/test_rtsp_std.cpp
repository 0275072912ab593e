// Unit tests of standard RTSP's session time: how long a client that did
// SETUP keeps its session without a request.
#include <gtest/gtest.h>

#include "dvbsu.h"
#include "fixtures.h"
#include "rtsp_std.h"

namespace {

TEST(RtspStdSession, LivesItsTimeoutFromTheLastRequest)
{
    constexpr int64_t T = RTSP_SESSION_TIMEOUT_S * 1000;
    const struct {
        const char *name;
        int rtp_mode;
        bool playing;
        int64_t quiet_ms;  // since the last request
        bool expired;
    } cases[] = {
        {"before SETUP: the idle limit's, not the session's", 0, false, 10 * T, false},
        {"TCP playing: its stream shows it is there", RTP_TCP, true, 10 * T, false},
        {"TCP paused, within its timeout", RTP_TCP, false, T - 1, false},
        {"TCP paused, past its timeout", RTP_TCP, false, T, true},
        {"UDP playing, within its timeout", RTP_UDP, true, T - 1, false},
        {"UDP playing, past its timeout", RTP_UDP, true, T, true},
        {"UDP paused, past the first-request limit", RTP_UDP, false, 15000, false},
    };
    demux_info demux = {};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        client_info c = {};
        c.sock = 5;
        c.flags = CLI_RTSP | CLI_RTP;
        c.rtp_mode = k.rtp_mode;
        c.chain = k.playing ? &demux : nullptr;
        c.since_ms = 1000;
        c.heard_ms = 2000;
        EXPECT_EQ(rtsp_std_expired(&c, 2000 + k.quiet_ms), k.expired);
    }
}

}  // namespace
