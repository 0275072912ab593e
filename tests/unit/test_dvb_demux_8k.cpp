// The demux table and device (on FIFOs, the DMX ioctls answered by the
// preloaded fakedmx double), the PID-line parser and the tuning through the
// receiver's web interface (against a loopback responder).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

#include "client/table.h"
#include "core/settings.h"
#include "demux/dvb_demux_8k.h"
#include "fixtures.h"

namespace {

// The bytes of a slot, to show that a call left it untouched.
std::string bytes(const demux_info *d)
{
    return std::string((const char *)d, sizeof *d);
}

std::vector<int16_t> pids_of(const demux_info &d)
{
    return std::vector<int16_t>(d.pids, d.pids + std::min(d.pid_count, DEMUX_PIDS));
}

// Clean tables, a FIFO adapter with demux0..demux3, and a per-test fakedmx log
// and refusal file.
class DemuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_server_state();
        if (!fakedmx_loaded())
            GTEST_SKIP() << "needs LD_PRELOAD of libfakedmx (run through ctest)";
        adapter_ = make_fifo_adapter(4);
        ASSERT_FALSE(adapter_.empty());
        char tmpl[] = "/tmp/dvbsu-unit-dmx-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        log_ = work_ + "/fakedmx.log";
        fail_ = work_ + "/fail";
        setenv("FAKEDMX_LOG", log_.c_str(), 1);
        setenv("FAKEDMX_FAIL_FILE", fail_.c_str(), 1);
        unsetenv("FAKEDMX_FAIL");
        snprintf(settings_edit()->recv_host, sizeof settings_edit()->recv_host, "127.0.0.1");
        settings_edit()->recv_port = 80;
        settings_edit()->http_timeout_ms = 3000;
    }

    void TearDown() override
    {
        for (demux_info &d : demux_infos) {
            if (d.fd > 0)
                close(d.fd);
            if (d.em2_sock > 0)
                close(d.em2_sock);
        }
        memset(demux_infos, 0, sizeof demux_infos);
        for (int fd : extra_fds_)
            close(fd);
        if (!adapter_.empty())
            remove_adapter(adapter_);
        if (!work_.empty()) {
            unlink(log_.c_str());
            unlink(fail_.c_str());
            rmdir(work_.c_str());
        }
        unsetenv("FAKEDMX_LOG");
        unsetenv("FAKEDMX_FAIL_FILE");
    }

    std::string dmxlog() { return read_file(log_); }
    void refuse(const std::string &entries) { std::ofstream(fail_) << entries; }

    // A real descriptor that stands for an open device in table-only tests.
    int dummy_fd()
    {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        extra_fds_.push_back(fd);
        return fd;
    }

    // Slot d with demux<n> opened through open_demux.
    void open_slot(demux_info *d, int n = 0)
    {
        d->fd = open_demux(n);
        ASSERT_GT(d->fd, 0);
    }

    std::string adapter_, work_, log_, fail_;
    std::vector<int> extra_fds_;
};

// ---------------------------------------------------------------- slots

TEST_F(DemuxTest, GetFreeStaysFreeUntilDeviceOpen)
{
    EXPECT_EQ(demux_get_free(), &demux_infos[0]);
    EXPECT_EQ(demux_count, 1);
    EXPECT_EQ(demux_get_free(), &demux_infos[0]) << "slot 0 is free until its device opens";
    EXPECT_EQ(demux_count, 1);

    demux_infos[0].fd = dummy_fd();
    EXPECT_EQ(demux_get_free(), &demux_infos[1]);
    EXPECT_EQ(demux_count, 2);

    // Failed opens (-2, -3) and a closed device (-1) count as free.
    for (int fd : {-1, -2, -3}) {
        demux_infos[1].fd = fd;
        EXPECT_EQ(demux_get_free(), &demux_infos[1]) << "fd " << fd;
    }
    EXPECT_EQ(demux_count, 2);
}

TEST_F(DemuxTest, CountOnlyGrowsAndNullWhenAllOpen)
{
    for (int i = 0; i < 3; i++)
        demux_infos[i].fd = dummy_fd();
    EXPECT_EQ(demux_get_free(), &demux_infos[3]);
    EXPECT_EQ(demux_count, 4);
    for (int i = 0; i < 3; i++)
        demux_infos[i].fd = -1;  // all closed again
    EXPECT_EQ(demux_get_free(), &demux_infos[0]);
    EXPECT_EQ(demux_count, 4) << "demux_count never decreases";

    for (int i = 0; i < DEMUX_MAX; i++)
        demux_infos[i].fd = dummy_fd();
    EXPECT_EQ(demux_get_free(), nullptr);
    EXPECT_EQ(demux_count, 4) << "a failed search does not raise the count";
    demux_infos[15].fd = 0;
    EXPECT_EQ(demux_get_free(), &demux_infos[15]);
    EXPECT_EQ(demux_count, 16);
}

TEST_F(DemuxTest, ForRefPassesOverClosedAndUnopenedSlots)
{
    const char *ref = "1:0:1:445D:453:1:C00000:0:0:0:";
    const int fds[] = {0, -1, -2, -3};  // never opened, closed, failed opens
    for (int i = 0; i < 4; i++) {
        snprintf(demux_infos[i].ref, DEMUX_REF_SIZE, "%s", ref);
        demux_infos[i].fd = fds[i];
    }
    demux_count = 4;
    EXPECT_EQ(demux_for_ref(ref, ""), nullptr);

    snprintf(demux_infos[5].ref, DEMUX_REF_SIZE, "%s", ref);
    demux_infos[5].fd = dummy_fd();
    EXPECT_EQ(demux_for_ref(ref, ""), nullptr) << "slot 5 lies beyond demux_count";
    demux_count = 6;
    EXPECT_EQ(demux_for_ref(ref, ""), &demux_infos[5]);
    EXPECT_EQ(demux_for_ref(ref, "1,2,3&4"), nullptr) << "the key must match too";
    snprintf(demux_infos[5].key, DEMUX_REF_SIZE, "%s", "1,2,3&4");
    EXPECT_EQ(demux_for_ref(ref, "1,2,3&4"), &demux_infos[5]);
    EXPECT_EQ(demux_for_ref(ref, "1,2,3&5"), nullptr);
    demux_infos[5].key[0] = '\0';
    EXPECT_EQ(demux_for_ref("1:0:1:445d:453:1:C00000:0:0:0:", ""), nullptr)
        << "case matters";
    EXPECT_EQ(demux_for_ref("1:0:1:445D:453:1:C00000:0:0:", ""), nullptr);

    snprintf(demux_infos[2].ref, DEMUX_REF_SIZE, "%s", ref);
    demux_infos[2].fd = dummy_fd();
    EXPECT_EQ(demux_for_ref(ref, ""), &demux_infos[2]) << "the first match wins";
}

// Which slot a request for a service goes to: one that carries it (its
// device open, or its em2 socket waiting for the PID lines), or one whose
// tune to it runs; a slot being tuned anew is no longer found by its old
// service, and a tune that ended is found only by what it carries.
TEST_F(DemuxTest, ForRefFindsWhatASlotCarriesOrATuneRunsFor)
{
    const char *ref = "1:0:1:445D:453:1:C00000:0:0:0:", *old = "1:0:1:1:1:1:C00000:0:0:0:";
    struct Case {
        const char *name;
        bool device, em2;
        const char *carried;  // the slot's ref
        int step;             // its tune's step (tuning while not NONE)
        const char *tuned_to;
        bool found;
    } cases[] = {
        {"device open", true, false, ref, TUNE_STEP_NONE, "", true},
        {"em2 socket open, device to come", false, true, ref, TUNE_STEP_NONE, "", true},
        {"neither open", false, false, ref, TUNE_STEP_NONE, "", false},
        {"stream request running", false, false, "", TUNE_STEP_STREAM, ref, true},
        {"zap running", false, false, "", TUNE_STEP_ZAP, ref, true},
        {"pause after the zap", false, false, "", TUNE_STEP_PAUSE, ref, true},
        {"tune ended, nothing carried", false, false, "", TUNE_STEP_DONE, ref, false},
        {"tuned anew from ref to another", false, false, ref, TUNE_STEP_STREAM, old, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        demux_info *d = &demux_infos[0];
        *d = demux_info{};
        demux_count = 1;
        d->fd = k.device ? dummy_fd() : -1;
        d->em2_sock = k.em2 ? dummy_fd() : -1;
        snprintf(d->ref, DEMUX_REF_SIZE, "%s", k.carried);
        snprintf(d->tune_ref, DEMUX_REF_SIZE, "%s", k.tuned_to);
        d->tune_step = k.step;
        d->tuning = k.step != TUNE_STEP_NONE;
        EXPECT_EQ(demux_for_ref(ref, ""), k.found ? d : nullptr);
        EXPECT_EQ(demux_tune_running(d), k.step != TUNE_STEP_NONE && k.step != TUNE_STEP_DONE);
    }
    demux_infos[0] = demux_info{};
}

TEST_F(DemuxTest, FindDemuxByFdOrRef)
{
    demux_infos[1].fd = dummy_fd();
    snprintf(demux_infos[1].ref, DEMUX_REF_SIZE, "A");
    snprintf(demux_infos[0].ref, DEMUX_REF_SIZE, "A");  // fd 0: not open
    demux_count = 2;
    EXPECT_EQ(find_demux(demux_infos[1].fd, nullptr), &demux_infos[1]);
    EXPECT_EQ(find_demux(-1, "A"), &demux_infos[1]);
    EXPECT_EQ(find_demux(-1, "B"), nullptr);
    EXPECT_EQ(find_demux(-1, nullptr), nullptr);
}

// ---------------------------------------------------------------- device

TEST_F(DemuxTest, OpenDemuxSetsBufferAndPesFilter)
{
    OutputCapture out;
    out.start();
    int fd = open_demux(2);
    std::string text = out.stop();
    ASSERT_GT(fd, 0);
    extra_fds_.push_back(fd);
    EXPECT_EQ(dmxlog(),
              "SET_BUFFER_SIZE dev=demux2 size=1048576\n"
              "SET_PES_FILTER dev=demux2 pid=0 input=0 output=3 pes_type=20 flags=4\n");
    EXPECT_EQ(text, "Demux '" + adapter_ + "/demux2' opened fd: " + std::to_string(fd) +
                        "\npes_type = DMX_PES_OTHER\n");
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(flags & O_NONBLOCK);

    settings_edit()->verbose = 0;
    out.start();
    int fd2 = open_demux(3);
    text = out.stop();
    ASSERT_GT(fd2, 0);
    extra_fds_.push_back(fd2);
    EXPECT_EQ(text, "pes_type = DMX_PES_OTHER\n") << "no 'opened' line with verbose 0";
}

TEST_F(DemuxTest, OpenDemuxMissingNodeGivesMinus2)
{
    const int before = count_open_fds();
    OutputCapture out;
    out.start();
    EXPECT_EQ(open_demux(9), -2);
    EXPECT_EQ(out.stop(), "DEMUX OPEN FAILED") << "no line feed after it";
    EXPECT_EQ(count_open_fds(), before);
    EXPECT_EQ(dmxlog(), "");
}

TEST_F(DemuxTest, OpenDemuxRefusedConfigurationGivesMinus3AndCloses)
{
    const struct {
        const char *refuse, *perror_text, *log;
    } cases[] = {
        {"SET_BUFFER_SIZE", "DMX_SET_BUFFER_SIZE failed: Invalid argument\n",
         "SET_BUFFER_SIZE dev=demux0 size=1048576 refused\n"},
        {"SET_PES_FILTER", "DEMUX PES FILTER SET FAILED: Invalid argument\n",
         "SET_BUFFER_SIZE dev=demux0 size=1048576\n"
         "SET_PES_FILTER dev=demux0 pid=0 input=0 output=3 pes_type=20 flags=4 refused\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refuse);
        refuse(c.refuse);
        unlink(log_.c_str());
        const int before = count_open_fds();
        OutputCapture err(2);
        err.start();
        EXPECT_EQ(open_demux(0), -3);
        EXPECT_EQ(err.stop(), c.perror_text);
        EXPECT_EQ(count_open_fds(), before) << "the device descriptor is closed";
        EXPECT_EQ(dmxlog(), c.log);
    }
}

// ---------------------------------------------------------------- PIDs

TEST_F(DemuxTest, PidAddOnceRemoveKeepsEntryReaddAppends)
{
    demux_info *d = &demux_infos[0];
    open_slot(d);
    const std::string fd = std::to_string(d->fd);
    unlink(log_.c_str());

    OutputCapture out;
    out.start();
    EXPECT_EQ(demux_pid(d, 256, 1), 0);
    EXPECT_EQ(out.stop(), "demux " + fd + " +256 (0x100)\n");
    EXPECT_EQ(pids_of(*d), (std::vector<int16_t>{256}));

    out.start();
    EXPECT_EQ(demux_pid(d, 256, 1), 0);
    EXPECT_EQ(out.stop(), "") << "a present PID: no device call, no line";
    EXPECT_EQ(d->pid_count, 1);

    out.start();
    EXPECT_EQ(demux_pid(d, 256, 0), 0);
    EXPECT_EQ(out.stop(), "demux " + fd + " -256 (0x100)\n");
    EXPECT_EQ(pids_of(*d), (std::vector<int16_t>{-1})) << "the entry stays, as -1";
    EXPECT_EQ(find_pid(d, 256), -1);

    out.start();
    EXPECT_EQ(demux_pid(d, 256, 0), 0);
    EXPECT_EQ(demux_pid(d, 999, 0), 0);
    EXPECT_EQ(out.stop(), "") << "removing an absent PID: nothing";

    EXPECT_EQ(demux_pid(d, 256, 1), 0);
    EXPECT_EQ(pids_of(*d), (std::vector<int16_t>{-1, 256})) << "re-adding appends";
    EXPECT_EQ(find_pid(d, 256), 1);
    EXPECT_EQ(dmxlog(),
              "ADD_PID dev=demux0 pid=256\nREMOVE_PID dev=demux0 pid=256\n"
              "ADD_PID dev=demux0 pid=256\n");

    settings_edit()->verbose = 0;
    out.start();
    EXPECT_EQ(demux_pid(d, 257, 1), 0);
    EXPECT_EQ(out.stop(), "") << "the addition line needs verbose";
}

TEST_F(DemuxTest, PidOnClosedSlotIsNotOpenYet)
{
    demux_info *d = &demux_infos[0];
    for (int fd : {0, -1, -2}) {
        d->fd = fd;
        for (int add : {1, 0}) {
            OutputCapture out;
            out.start();
            EXPECT_EQ(demux_pid(d, 300, add), 0);
            EXPECT_EQ(out.stop(), "demux not open yet\n") << "fd " << fd << " add " << add;
        }
        const int16_t list[] = {300, 301};
        EXPECT_EQ(demux_pids(d, list, 2, 1), 0);
        EXPECT_EQ(d->pid_count, 0);
    }
    EXPECT_EQ(dmxlog(), "");
}

TEST_F(DemuxTest, RefusedAddRecordsNothingAndPidsStops)
{
    demux_info *d = &demux_infos[0];
    open_slot(d);
    const std::string fd = std::to_string(d->fd);
    refuse("ADD_PID:300");
    unlink(log_.c_str());

    OutputCapture out;
    out.start();
    EXPECT_EQ(demux_pid(d, 300, 1), -1);
    EXPECT_EQ(out.stop(), "demux " + fd + " +300 (12c) failed -1\n");
    EXPECT_EQ(d->pid_count, 0);

    const int16_t list[] = {256, 0, -4, 300, 400};
    EXPECT_EQ(demux_pids(d, list, 5, 1), -1);
    EXPECT_EQ(pids_of(*d), (std::vector<int16_t>{256})) << "added before the failure stay";
    EXPECT_EQ(dmxlog(),
              "ADD_PID dev=demux0 pid=300 refused\n"
              "ADD_PID dev=demux0 pid=256\n"
              "ADD_PID dev=demux0 pid=300 refused\n")
        << "entries <= 0 skipped, 400 never tried";
}

TEST_F(DemuxTest, PidsListResults)
{
    demux_info *d = &demux_infos[0];
    open_slot(d);
    unlink(log_.c_str());
    const int16_t none[] = {0, -1, -300};
    EXPECT_EQ(demux_pids(d, none, 0, 1), 0);
    EXPECT_EQ(demux_pids(d, none, 3, 1), 0);
    EXPECT_EQ(dmxlog(), "") << "no device call";

    const int16_t list[] = {100, 200, 100};
    EXPECT_EQ(demux_pids(d, list, 3, 1), 0);
    EXPECT_EQ(pids_of(*d), (std::vector<int16_t>{100, 200}));
    EXPECT_EQ(demux_pids(d, list, 2, 0), 0);
    EXPECT_EQ(pids_of(*d), (std::vector<int16_t>{-1, -1}));
}

TEST_F(DemuxTest, SixteenEntriesReuseRemovedThenRefuse)
{
    demux_info *d = &demux_infos[0];
    open_slot(d);
    for (int i = 0; i < DEMUX_PIDS; i++)
        ASSERT_EQ(demux_pid(d, (int16_t)(100 + i), 1), 0);
    EXPECT_EQ(d->pid_count, 16);
    unlink(log_.c_str());

    OutputCapture out;
    out.start();
    EXPECT_LT(demux_pid(d, 200, 1), 0) << "all 16 in use, none removed";
    std::string text = out.stop();
    EXPECT_NE(text.find("+200"), std::string::npos) << text;
    EXPECT_EQ(dmxlog(), "") << "refused without a device call";
    EXPECT_EQ(d->pid_count, 16);

    EXPECT_EQ(demux_pid(d, 105, 0), 0);
    EXPECT_EQ(demux_pid(d, 200, 1), 0);
    EXPECT_EQ(d->pids[5], 200) << "the -1 entry is reused";
    EXPECT_EQ(d->pid_count, 16);
    EXPECT_EQ(find_pid(d, 105), -1);
    EXPECT_EQ(find_pid(d, 200), 5);
    EXPECT_LT(demux_pid(d, 201, 1), 0);
    EXPECT_EQ(dmxlog(), "REMOVE_PID dev=demux0 pid=105\nADD_PID dev=demux0 pid=200\n");
    EXPECT_EQ(d->pid_count, 16);
    EXPECT_EQ(d->read_errors, 0) << "nothing written behind pids";
}

TEST_F(DemuxTest, CloseKeepsTuneFieldsAndClosesDevice)
{
    demux_info *d = &demux_infos[0];
    OutputCapture out;
    const int before = count_open_fds();
    out.start();
    EXPECT_EQ(demux_close(d), 0);
    EXPECT_EQ(out.stop(), "close demux 0 0\n");
    EXPECT_EQ(d->fd, -1);
    EXPECT_EQ(count_open_fds(), before);

    open_slot(d);
    const int fd = d->fd;
    demux_pid(d, 256, 1);
    demux_pid(d, 257, 1);
    snprintf(d->ref, DEMUX_REF_SIZE, "1:0:1:2:3:4:5:0:0:0:");
    d->sid = 2;
    d->pmt = 256;
    d->freq = 11000;
    d->em2_sock = 77;  // not touched (and not closed) by demux_close
    d->read_errors = 3;
    d->clients = &client_infos[0];
    out.start();
    EXPECT_EQ(demux_close(d), 0);
    EXPECT_EQ(out.stop(), "close demux " + std::to_string(fd) + " 0\n");
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(d->fd, -1);
    EXPECT_EQ(d->clients, nullptr);
    EXPECT_EQ(d->pid_count, 0);
    EXPECT_STREQ(d->ref, "1:0:1:2:3:4:5:0:0:0:");
    EXPECT_EQ(d->sid, 2);
    EXPECT_EQ(d->pmt, 256);
    EXPECT_EQ(d->freq, 11000);
    EXPECT_EQ(d->em2_sock, 77);
    EXPECT_EQ(d->read_errors, 3);
    EXPECT_EQ(d->pids[0], 256);
    EXPECT_EQ(d->pids[1], 257);
    d->em2_sock = 0;
}

// ---------------------------------------------------------------- PID lines

struct LineCase {
    const char *name;
    bool open_first;      // slot already has demux0 open
    int pmt_before;
    const char *refuse;   // fakedmx refusals, "" for none
    const char *text;
    int rc;
    int pmt;
    std::vector<int16_t> pids;
    const char *device;   // device the parse opens ("" for none)
    int fd_after;         // fd when no device gets open: 0 untouched, -2/-3 failed open
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class ParseLines : public DemuxTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ParseLines, Table)
{
    const LineCase &c = GetParam();
    demux_info *d = &demux_infos[0];
    if (c.open_first)
        open_slot(d, 0);
    d->pmt = c.pmt_before;
    refuse(c.refuse);
    unlink(log_.c_str());

    std::string text = c.text;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    OutputCapture err(2);
    err.start();
    const int rc = dm8k_parse_lines(d, buf.data());
    std::string errtext = err.stop();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(d->pmt, c.pmt);
    EXPECT_EQ(pids_of(*d), c.pids);
    const std::string log = dmxlog();
    if (*c.device) {
        EXPECT_GT(d->fd, 0);
        EXPECT_NE(log.find(std::string("SET_BUFFER_SIZE dev=") + c.device), std::string::npos)
            << log;
    } else if (!c.open_first) {
        EXPECT_EQ(d->fd, c.fd_after);
    }
    if (c.open_first || *c.device) {
        EXPECT_EQ(log.find("SET_BUFFER_SIZE", log.find("SET_BUFFER_SIZE") + 1), std::string::npos)
            << "the device is opened at most once: " << log;
        for (int16_t p : c.pids)  // every PID went to the one open device
            EXPECT_NE(log.find("dev=" + std::string(*c.device ? c.device : "demux0") +
                               " pid=" + std::to_string(p)),
                      std::string::npos)
                << log;
    }
    EXPECT_EQ(log.find("ADD_PID dev=demux0 pid=0\n"), std::string::npos) << "PID 0 never added";
    if (c.pmt != c.pmt_before)
        EXPECT_EQ(errtext, "get pmt pid=" + std::to_string(c.pmt) + "\n");
    else
        EXPECT_EQ(errtext.find("get pmt"), std::string::npos);
}

const std::vector<int16_t> NONE;

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLines,
    ::testing::Values(
        LineCase{"PmtFirst", false, 0, "", "+1:1f4:pmt,1f5:a,1f6:b\n", 0, 500, {500, 501, 502},
                 "demux1", 0},
        LineCase{"PmtLastNotTaken", false, 0, "", "+1:1f5:a,1f4:pmt\n", 0, 0, {501, 500},
                 "demux1", 0},
        LineCase{"OnlyElementPmtNotTaken", false, 0, "", "+0:1f4:pmt\n", 0, 0, {500}, "demux0",
                 0},
        LineCase{"PidZeroNeverAdded", false, 0, "", "+2:0:pat,1f4:pmt,1f5:v\n", 0, 500,
                 {500, 501}, "demux2", 0},
        LineCase{"FirstPmtWins", false, 0, "", "+0:1f4:pmt,200:pmt,1f5:v\n", 0, 500,
                 {500, 512, 501}, "demux0", 0},
        LineCase{"PmtAlreadySet", false, 100, "", "+0:1f4:pmt,1f5:v\n", 0, 100, {500, 501},
                 "demux0", 0},
        LineCase{"PmtNamePrefixAndOtherSeparator", false, 0, "", "+0:0x1f4 pmtx,1f5:v\n", 0,
                 500, {500, 501}, "demux0", 0},
        LineCase{"TwoSeparatorsNotPmt", false, 0, "", "+0:1f4::pmt,1f5:v\n", 0, 0, {500, 501},
                 "demux0", 0},
        LineCase{"SecondPlusLineReusesDevice", false, 0, "", "+0:1f4:pmt,1f5:v\n+2:200:x,201:y\n",
                 0, 500, {500, 501, 512, 513}, "demux0", 0},
        LineCase{"OpenSlotKeepsDevice", true, 0, "", "+3:1f4:pmt,1f5:v\n", 0, 500, {500, 501},
                 "", 0},
        LineCase{"NoStream", false, 0, "", "=NO STREAM\n", 0, 0, NONE, "", 0},
        LineCase{"NoStreamAnyTail", false, 0, "", "=NO STREAM for now\n+0:1f4:pmt,1f5:v\n", 0,
                 500, {500, 501}, "demux0", 0},
        LineCase{"NeitherFormStops", false, 0, "", "garbage\n+0:1f4:pmt,1f5:v\n", -1, 0, NONE,
                 "", 0},
        LineCase{"BadNumberStops", false, 0, "", "+x:1f4:pmt,1f5:v\n", -1, 0, NONE, "", 0},
        LineCase{"EmptyLineIsNeitherForm", false, 0, "", "\n=NO STREAM\n", -1, 0, NONE, "", 0},
        LineCase{"NoFinalLineFeed", false, 0, "", "+0:1f4:pmt,1f5:v", 0, 0, NONE, "", 0},
        LineCase{"LastLineWithoutLineFeedDropped", false, 0, "", "+0:1f4:pmt,1f5:v\n+0:1f6:x",
                 0, 500, {500, 501}, "demux0", 0},
        LineCase{"EmptyText", false, 0, "", "", 0, 0, NONE, "", 0},
        LineCase{"MissingDevice", false, 0, "", "+7:1f4:pmt,1f5:v\n=NO STREAM\n", -3, 0, NONE,
                 "", -2},
        LineCase{"RefusedFilter", false, 0, "SET_PES_FILTER", "+0:1f4:pmt,1f5:v\n", -3, 0, NONE,
                 "", -3},
        LineCase{"RefusedPidNoEffectOnResult", false, 0, "ADD_PID:501", "+0:1f4:pmt,1f5:v,1f6:w\n",
                 0, 500, {500, 502}, "demux0", 0}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

TEST_F(DemuxTest, ParseLinesReplacesLineFeedsAndLogs)
{
    demux_info *d = &demux_infos[0];
    char text[] = "=NO STREAM\n=NO STREAM\ntail";
    OutputCapture out;
    out.start();
    EXPECT_EQ(dm8k_parse_lines(d, text), 0);
    EXPECT_EQ(out.stop(), "line: '=NO STREAM'\nno stream\nline: '=NO STREAM'\nno stream\n");
    EXPECT_EQ(text[10], '\0');
    EXPECT_EQ(text[21], '\0');
    EXPECT_STREQ(text + 22, "tail") << "text after the last line feed is left alone";

    settings_edit()->verbose = 101;
    char text2[] = "=NO STREAM\n";
    out.start();
    dm8k_parse_lines(d, text2);
    EXPECT_EQ(out.stop().rfind("dm8k_parse_lines line:'=NO STREAM\n'\n", 0), 0u);
}

TEST_F(DemuxTest, ParsePidsSingleLines)
{
    demux_info *d = &demux_infos[0];
    char nostream[] = "=NO STREAMxyz";
    char neither[] = "hello";
    char missing[] = "+9:1f4:pmt,1f5:v";
    OutputCapture out;
    out.start();
    EXPECT_EQ(dm8k_parse_pids(d, nostream), 0);
    EXPECT_EQ(dm8k_parse_pids(d, neither), -1);
    EXPECT_EQ(out.stop(), "line: '=NO STREAMxyz'\nno stream\nline: 'hello'\n");
    out.start();
    EXPECT_EQ(dm8k_parse_pids(d, missing), -3);
    EXPECT_EQ(out.stop(), "line: '+9:1f4:pmt,1f5:v'\nDEMUX OPEN FAILEDCan't dm 9\n");
    EXPECT_EQ(d->fd, -2);
}

// A device number of two digits names its device, and the element list
// starts behind its colon, so the first element (often the PMT) is kept.
TEST_F(DemuxTest, TwoDigitDeviceNumberKeepsItsFirstElement)
{
    ASSERT_EQ(mkfifo((adapter_ + "/demux12").c_str(), 0600), 0);
    demux_info *d = &demux_infos[0];
    char line[] = "+12:1f4:pmt,1f5:v";
    OutputCapture out;
    out.start();
    EXPECT_EQ(dm8k_parse_pids(d, line), 0);
    out.stop();
    ASSERT_GT(d->fd, 0);
    EXPECT_EQ(d->pmt, 0x1f4);
    ASSERT_EQ(d->pid_count, 2);
    EXPECT_EQ(d->pids[0], 0x1f4);
    EXPECT_EQ(d->pids[1], 0x1f5);
    EXPECT_NE(dmxlog().find("ADD_PID dev=demux12 pid=500"), std::string::npos) << dmxlog();
}

// ---------------------------------------------------------------- demux_tune

const char *const REF = "1:0:1:445D:453:1:C00000:0:0:0:";

std::string stream_request(const std::string &ref)
{
    return "GET /web/stream?StreamService=" + ref + " HTTP/1.0\r\n\r\n";
}

std::string zap_request(const std::string &ref)
{
    return "GET /web/zap?sRef=" + ref + " HTTP/1.0\r\n\r\n";
}

const std::string HDR = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

class TuneTest : public DemuxTest {
protected:
    void use(LoopbackResponder &r)
    {
        ASSERT_TRUE(r.ok());
        settings_edit()->recv_port = r.port();
    }
    // A slot with earlier tune values, to see what a tune changes.
    demux_info *old_slot()
    {
        demux_info *d = &demux_infos[0];
        snprintf(d->ref, DEMUX_REF_SIZE, "old:ref:");
        d->sid = 7;
        d->freq = 8;
        d->pmt = 33;
        d->em2_sock = -1;
        return d;
    }
};

TEST_F(TuneTest, ServiceErrorGivesMinus100AndLeavesSlot)
{
    for (const char *status : {"200 OK", "500 Internal Server Error", "404 Not Found"}) {
        SCOPED_TRACE(status);
        LoopbackResponder r({{std::string("HTTP/1.0 ") + status + "\r\n\r\n-SERVICE ERROR:-257\n", true}});
        use(r);
        demux_info *d = old_slot();
        const std::string before = bytes(d);
        OutputCapture out;
        out.start();
        EXPECT_EQ(demux_tune(d, REF, 11000, 2, 0), TUNE_NO_SERVICE);
        std::string text = out.stop();
        EXPECT_EQ(bytes(d), before) << "ref, sid, pmt, em2_sock untouched";
        EXPECT_TRUE(r.wait_peer_closed(0, 5000)) << "the connection is closed";
        EXPECT_EQ(r.requests(), std::vector<std::string>{stream_request(REF)});
        EXPECT_NE(text.find(std::string("no service ") + REF), std::string::npos) << text;
    }
}

TEST_F(TuneTest, HeaderOnlyAnswerGivesMinus1)
{
    LoopbackResponder r({{HDR, false}});
    use(r);
    demux_info *d = old_slot();
    const std::string before = bytes(d);
    OutputCapture out;
    out.start();
    EXPECT_EQ(demux_tune(d, REF, 1, 2, 0), -1);
    std::string text = out.stop();
    EXPECT_EQ(bytes(d), before);
    EXPECT_NE(text.find("close http socket "), std::string::npos) << text;
    EXPECT_EQ(r.connections(), 1u);
}

TEST_F(TuneTest, NoStreamRecordsRefAndEm2)
{
    LoopbackResponder r({{HDR + "=NO STREAM\n", true}});
    use(r);
    demux_info *d = old_slot();
    EXPECT_EQ(demux_tune(d, REF, 11778, 0x445D, 0), 0);
    EXPECT_STREQ(d->ref, REF);
    EXPECT_EQ(d->freq, 11778);
    EXPECT_EQ(d->sid, 0x445D);
    EXPECT_EQ(d->pmt, 0) << "cleared before parsing";
    EXPECT_EQ(d->fd, 0) << "no device named";
    ASSERT_GT(d->em2_sock, 0);
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(d->em2_sock, (sockaddr *)&peer, &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), r.port()) << "em2 is the stream request's connection";
    EXPECT_FALSE(r.wait_peer_closed(0, 50)) << "and it stays open";
    EXPECT_EQ(r.requests(), std::vector<std::string>{stream_request(REF)});
}

TEST_F(TuneTest, PidLinesOpenDeviceAndAddPids)
{
    LoopbackResponder r({{HDR + "+1:1f4:pmt,1f5:a,1f6:b\n", true}});
    use(r);
    demux_info *d = &demux_infos[0];
    EXPECT_EQ(demux_tune(d, REF, 0, 1, 0), 0);
    EXPECT_GT(d->fd, 0);
    EXPECT_EQ(d->pmt, 500);
    EXPECT_EQ(pids_of(*d), (std::vector<int16_t>{500, 501, 502}));
    EXPECT_NE(dmxlog().find("ADD_PID dev=demux1 pid=502"), std::string::npos);
    EXPECT_GT(d->em2_sock, 0);
}

TEST_F(TuneTest, NegativeParseStillRecordsTune)
{
    LoopbackResponder r({{HDR + "+8:1f4:pmt,1f5:v\n", true}});
    use(r);
    demux_info *d = old_slot();
    EXPECT_EQ(demux_tune(d, REF, 5, 6, 0), -3);
    EXPECT_EQ(d->fd, -2);
    EXPECT_STREQ(d->ref, REF);
    EXPECT_EQ(d->sid, 6);
    EXPECT_GT(d->em2_sock, 0);
}

TEST_F(TuneTest, ZapFirstThenPauseThenStream)
{
    const std::string ref = "1:0:1:2:3:4:5:0:0:0:my film";
    const std::string enc = "1:0:1:2:3:4:5:0:0:0:my%20film";
    LoopbackResponder r({{"HTTP/1.0 200 OK\r\n\r\nOK\n", false}, {HDR + "=NO STREAM\n", true}});
    use(r);
    demux_info *d = &demux_infos[0];
    OutputCapture out;
    out.start();
    EXPECT_EQ(demux_tune(d, ref.c_str(), 0, 1, TUNE_ZAP), 0);
    std::string text = out.stop();
    EXPECT_EQ(r.requests(), (std::vector<std::string>{zap_request(enc), stream_request(enc)}));
    EXPECT_GE(r.ms_from_answer_to_request(0, 1), 450) << "the zap pause";
    EXPECT_EQ(text.rfind("zap to " + ref + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("close zap socket "), std::string::npos);
    EXPECT_STREQ(d->ref, ref.c_str()) << "the reference is stored as given";
}

TEST_F(TuneTest, ZapWithoutBodyFailsBeforeStreamRequest)
{
    LoopbackResponder r({{"HTTP/1.0 200 OK\r\n\r\n", false}, {HDR + "=NO STREAM\n", true}});
    use(r);
    demux_info *d = old_slot();
    const std::string before = bytes(d);
    OutputCapture out;
    out.start();
    EXPECT_EQ(demux_tune(d, REF, 0, 1, TUNE_ZAP), -1);
    std::string text = out.stop();
    EXPECT_EQ(r.requests(), std::vector<std::string>{zap_request(REF)}) << "no stream request";
    EXPECT_NE(text.find("zap failed 0\n"), std::string::npos) << text;
    EXPECT_EQ(bytes(d), before);
}

TEST_F(TuneTest, RequestLinePercentEncoding)
{
    const struct {
        std::string ref, sent;
    } cases[] = {
        {REF, REF},
        {"1:0:19:2B66:3F3:1:C00000:0:0:0:", "1:0:19:2B66:3F3:1:C00000:0:0:0:"},
        {"1:0:1:0:0:0:0:0:0:0:/media/a b.ts", "1:0:1:0:0:0:0:0:0:0:/media/a%20b.ts"},
        {"1:0:1:0:0:0:0:0:0:0:a&b=c", "1:0:1:0:0:0:0:0:0:0:a%26b=c"},
        {"1:0:1:0:0:0:0:0:0:0:x#y", "1:0:1:0:0:0:0:0:0:0:x%23y"},
        {"a\r\nHost: evil\tz", "a%0D%0AHost:%20evil%09z"},
        {"del\x7f", "del%7F"},
        {"caf\xc3\xa9 \xff", "caf%C3%A9%20%FF"},
        {"already%20encoded%41%2b", "already%20encoded%41%2b"},
        {"?=/:;,+!*'()~-._", "?=/:;,+!*'()~-._"},
        {std::string(63, '&'), [] {
             std::string s;
             for (int i = 0; i < 63; i++)
                 s += "%26";
             return s;
         }()},
    };
    std::vector<LoopbackResponder::Reply> script;
    for (size_t i = 0; i < std::size(cases); i++)
        script.push_back({HDR + "-SERVICE ERROR:-257\n", false});
    LoopbackResponder r(script);
    use(r);
    for (size_t i = 0; i < std::size(cases); i++) {
        demux_info *d = &demux_infos[0];
        EXPECT_EQ(demux_tune(d, cases[i].ref.c_str(), 0, 1, 0), TUNE_NO_SERVICE) << i;
        auto req = r.requests();
        ASSERT_EQ(req.size(), i + 1);
        EXPECT_EQ(req[i], stream_request(cases[i].sent)) << "case " << i;
    }
}

TEST_F(TuneTest, ReferenceOver63CharactersRefused)
{
    LoopbackResponder r({{HDR + "=NO STREAM\n", true}});
    use(r);
    demux_info *d = old_slot();
    const std::string before = bytes(d);
    const std::string ref64(64, 'A');
    for (unsigned flags : {0u, TUNE_ZAP}) {
        OutputCapture out;
        out.start();
        EXPECT_EQ(demux_tune(d, ref64.c_str(), 0, 1, flags), -1);
        std::string text = out.stop();
        EXPECT_NE(text.find("63"), std::string::npos) << "the line says why: " << text;
    }
    EXPECT_EQ(bytes(d), before);
    EXPECT_EQ(r.connections(), 0u) << "nothing sent to the receiver";

    const std::string ref63(63, 'A');
    EXPECT_EQ(demux_tune(d, ref63.c_str(), 0, 1, 0), 0);
    EXPECT_EQ(std::string(d->ref), ref63);
}

TEST_F(TuneTest, ReceiverNotReachable)
{
    int port = 0;
    int holder = refused_loopback_port(&port);
    ASSERT_GE(holder, 0);
    extra_fds_.push_back(holder);
    settings_edit()->recv_port = port;
    demux_info *d = old_slot();
    const std::string before = bytes(d);
    OutputCapture err(2);
    err.start();
    EXPECT_EQ(demux_tune(d, REF, 0, 1, 0), -1);
    EXPECT_EQ(demux_tune(d, REF, 0, 1, TUNE_ZAP), -1);
    const std::string line = "cannot connect to the server 127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_EQ(err.stop(), line + line);
    EXPECT_EQ(bytes(d), before);
}

TEST_F(TuneTest, SilentReceiverTimesOut)
{
    LoopbackResponder r({{"", true}});  // accepts, reads the request, never answers
    use(r);
    settings_edit()->http_timeout_ms = 300;
    demux_info *d = old_slot();
    const std::string before = bytes(d);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(demux_tune(d, REF, 0, 1, 0), -1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 30000) << "returns instead of blocking";
    EXPECT_EQ(bytes(d), before);
    EXPECT_TRUE(r.wait_peer_closed(0, 5000)) << "the connection is given up";
}

}  // namespace
