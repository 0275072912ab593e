// Unit tests of the frontend figures, against the frontend double of the
// preloaded libfakedmx: a regular file frontend<N> whose text gives what the
// ioctls answer. What a device answers, what it refuses, absent devices, and
// that a look is made at most once per FRONTEND_POLL_MS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <linux/dvb/frontend.h>
#include <string>
#include <unistd.h>

#include "demux/dvb_demux_8k.h"
#include "fixtures.h"
#include "demux/frontend.h"

namespace {

class Frontend : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fakedmx_loaded())
            GTEST_SKIP() << "the demux double (libfakedmx) is not preloaded";
        dir_ = make_fifo_adapter(1);
        log_ = dir_ + "/fakedmx.log";
        setenv("FAKEDMX_LOG", log_.c_str(), 1);
        frontend_forget();
    }
    void TearDown() override
    {
        unsetenv("FAKEDMX_LOG");
        for (int i = 0; i < FRONTEND_MAX; i++)
            unlink(path(i).c_str());
        unlink(log_.c_str());
        if (!dir_.empty())
            remove_adapter(dir_);
        frontend_forget();
    }
    std::string path(int n) const { return dir_ + "/frontend" + std::to_string(n); }
    void put(int n, const char *text) const
    {
        FILE *f = fopen(path(n).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    int asked() const
    {
        const std::string log = read_file(log_);
        int n = 0;
        for (size_t at = 0; (at = log.find("FE_READ_STATUS", at)) != std::string::npos; at++)
            n++;
        return n;
    }
    std::string dir_, log_;
};

}  // namespace

TEST_F(Frontend, FiguresAsTheDeviceAnswersThem)
{
    put(0, "status=0x1f signal=52000\nsnr=31000\n");
    frontend_info fe;
    ASSERT_EQ(frontend_read(path(0).c_str(), &fe), 0);
    // The double answers only a descriptor opened read-only and non-blocking.
    EXPECT_TRUE(fe.present && fe.status_ok && fe.signal_ok && fe.snr_ok);
    EXPECT_EQ(fe.status, 0x1Fu);
    EXPECT_TRUE(frontend_locked(&fe));
    EXPECT_EQ(fe.signal, 52000);
    EXPECT_EQ(fe.snr, 31000);
    // A tuner searching, whose driver measures no SNR.
    put(0, "signal=1200 status=0x03");
    ASSERT_EQ(frontend_read(path(0).c_str(), &fe), 0);
    EXPECT_TRUE(fe.status_ok && fe.signal_ok);
    EXPECT_FALSE(fe.snr_ok);
    EXPECT_FALSE(frontend_locked(&fe));
    EXPECT_EQ(fe.signal, 1200);
    EXPECT_NE(read_file(log_).find("FE_READ_SNR dev=frontend0 refused\n"), std::string::npos);
    // Not there.
    EXPECT_EQ(frontend_read(path(3).c_str(), &fe), -1);
    EXPECT_FALSE(fe.present || fe.status_ok);
}

TEST_F(Frontend, PollLooksAtEveryDeviceOnceAPeriod)
{
    put(0, "status=0x1f signal=65535 snr=0");
    put(2, "status=0");
    constexpr int64_t T = 1000000;
    EXPECT_EQ(frontend_poll(T), 2);
    EXPECT_EQ(asked(), 2);
    EXPECT_TRUE(frontend_infos[0].present && frontend_locked(&frontend_infos[0]));
    EXPECT_FALSE(frontend_infos[1].present);
    EXPECT_TRUE(frontend_infos[2].present && frontend_infos[2].status_ok && !frontend_infos[2].signal_ok);
    put(0, "status=0");
    EXPECT_EQ(frontend_poll(T + FRONTEND_POLL_MS - 1), 2);
    EXPECT_EQ(asked(), 2) << "not asked again within the period";
    EXPECT_TRUE(frontend_locked(&frontend_infos[0])) << "the figures of the last look";
    EXPECT_EQ(frontend_poll(T + FRONTEND_POLL_MS), 2);
    EXPECT_EQ(asked(), 4);
    EXPECT_FALSE(frontend_locked(&frontend_infos[0]));
    unlink(path(2).c_str());
    EXPECT_EQ(frontend_poll(T + 3 * FRONTEND_POLL_MS), 1) << "a device gone is no longer shown";
    EXPECT_FALSE(frontend_infos[2].present);
}
