// Unit tests of the log's budget: per peer, for all peers together, and the
// report of what was dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "fixtures.h"
#include "core/settings.h"
#include "log/logbudget.h"

namespace {

net_peer addr(const char *ip, uint16_t port = 40000)
{
    net_peer p{};
    EXPECT_EQ(peer_parse(ip, &p), 0) << ip;
    p.port = port;
    return p;
}

// How many of count lines charged to peer at time now are allowed.
int allowed(const net_peer &peer, int64_t now, int count)
{
    log_peer(&peer, now);
    int n = 0;
    for (int i = 0; i < count; i++)
        n += log_line_allowed() ? 1 : 0;
    return n;
}

class LogBudgetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_edit()->log_peer_per_sec = LOG_PEER_PER_SEC_DEFAULT;
        log_budget_reset();
    }
    void TearDown() override
    {
        settings_edit()->log_peer_per_sec = LOG_PEER_PER_SEC_DEFAULT;
        log_budget_reset();
    }
    static int64_t start;  // the budget's clock never goes back, from one test to the next
};

int64_t LogBudgetTest::start = 1000000;

TEST_F(LogBudgetTest, EachPeerHasItsBurstThenItsRate)
{
    const int64_t t = start += 1000000;
    const net_peer a = addr("127.0.0.5"), b = addr("127.0.0.6");
    const int burst = LOG_PEER_PER_SEC_DEFAULT * LOG_BURST_SECONDS;
    struct Step {
        net_peer peer;
        int64_t at;  // ms after t
        int lines;
        int allowed;
    } steps[] = {
        {a, 0, burst + 50, burst},                    // the burst, then nothing
        {b, 0, 10, 10},                               // another peer is not held back
        {LOG_SERVER, 0, 10, 10},                      // nor the server's own lines
        {a, 500, 100, LOG_PEER_PER_SEC_DEFAULT / 2},  // half a second's worth
        {a, 1500, 100, LOG_PEER_PER_SEC_DEFAULT},
        {a, 1500, 1, 0},
    };
    for (const Step &s : steps)
        EXPECT_EQ(allowed(s.peer, t + s.at, s.lines), s.allowed) << "at " << s.at;

    OutputCapture cap;
    cap.start();
    log_budget_tick(t + 2000);  // 500 ms after its last line: the burst goes on
    EXPECT_EQ(cap.stop(), "");
    cap.start();
    log_budget_tick(t + 2500);
    EXPECT_EQ(cap.stop(), "127.0.0.5: " + std::to_string(50 + 90 + 80 + 1) + " lines suppressed\n");
    cap.start();
    log_budget_tick(t + 5000);
    EXPECT_EQ(cap.stop(), "") << "told once";
}

TEST_F(LogBudgetTest, AllPeersTogetherHaveABudgetToo)
{
    settings_edit()->log_peer_per_sec = 1;  // bursts of 100 a peer, 500 for all
    log_budget_reset();
    const int64_t t = start += 1000000;
    int total = 0;
    for (int i = 0; i < 8; i++) {
        const std::string ip = "10.0.0." + std::to_string(i + 1);
        total += allowed(addr(ip.c_str()), t, 100);
    }
    EXPECT_EQ(total, LOG_ALL_FACTOR * LOG_BURST_SECONDS);
    OutputCapture cap;
    cap.start();
    log_budget_tick(t + 1000);
    EXPECT_EQ(cap.stop(), "10.0.0.6: 100 lines suppressed\n10.0.0.7: 100 lines suppressed\n"
                          "10.0.0.8: 100 lines suppressed\n");
}

TEST_F(LogBudgetTest, OneIPv6Slash64IsOnePeer)
{
    const int64_t t = start += 1000000;
    const int burst = LOG_PEER_PER_SEC_DEFAULT * LOG_BURST_SECONDS;
    EXPECT_EQ(allowed(addr("fd00:1:2:3::a"), t, burst - 10), burst - 10);
    EXPECT_EQ(allowed(addr("fd00:1:2:3:8e1f::b", 50000), t, 30), 10);  // a privacy address of the same device
    EXPECT_EQ(allowed(addr("fd00:1:2:4::a"), t, 30), 30);               // another network is not held back
    OutputCapture cap;
    cap.start();
    log_budget_tick(t + 1000);
    EXPECT_EQ(cap.stop(), "fd00:1:2:3::/64: 20 lines suppressed\n");
}

TEST_F(LogBudgetTest, ZeroMeansNoBudget)
{
    settings_edit()->log_peer_per_sec = 0;
    EXPECT_EQ(allowed(addr("127.0.0.1"), start += 1000000, 100000), 100000);
}

}  // namespace
