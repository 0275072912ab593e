// The demux table and device (on FIFOs, the DMX ioctls answered by the
// preloaded fakedmx double) and the PID-line parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "client/table.h"
#include "core/settings.h"
#include "demux/dvb_demux_8k.h"
#include "fixtures.h"
#include "tune/tune.h"

namespace {

std::vector<int16_t> pids_of(const demux_info &d)
{
    // The count is capped at the array size, so a pid_count that ran too high shows up as a failed
    // comparison and not as a read past pids.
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
        // rmdir works on an empty folder only, so both files go first. Either may be missing, as a
        // test need not cause a device call or a refusal.
        if (!work_.empty()) {
            unlink(log_.c_str());
            unlink(fail_.c_str());
            rmdir(work_.c_str());
        }
        unsetenv("FAKEDMX_LOG");
        unsetenv("FAKEDMX_FAIL_FILE");
    }

    std::string dmxlog() { return read_file(log_); }
    // Opening the stream truncates the file, so a new call replaces the earlier refusals instead
    // of adding to them.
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
        // A failed assertion leaves this helper only; the test that called it goes on.
        ASSERT_GT(d->fd, 0);
    }

    std::string adapter_, work_, log_, fail_;
    std::vector<int> extra_fds_;
};

// ---------------------------------------------------------------- slots

TEST_F(DemuxTest, GetFreeStaysFreeUntilDeviceOpen)
{
    EXPECT_EQ(demux_get_free(), &demux_infos[0]);
    // The count is raised to the index of the slot handed out plus one, so handing out slot 0
    // gives 1. The call reserves nothing: until the caller stores an open descriptor the next call
    // returns the same slot.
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
    // Slots 0 to 2 are taken, so the search ends at slot 3 and the count becomes 3 + 1 = 4.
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
    // With the other fifteen slots open, the search has to reach index 15, which raises the count
    // to 16.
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

// A slot carries a service while its device is open, or while its em2
// socket waits for the PID lines that name the device.
TEST_F(DemuxTest, ForRefFindsWhatASlotCarries)
{
    const char *ref = "1:0:1:445D:453:1:C00000:0:0:0:";
    struct Case {
        const char *name;
        bool device, em2;
        bool found;
    } cases[] = {
        {"device open", true, false, true},
        {"em2 socket open, device to come", false, true, true},
        {"neither open", false, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        demux_info *d = &demux_infos[0];
        *d = demux_info{};
        demux_count = 1;
        d->fd = k.device ? dummy_fd() : -1;
        d->em2_sock = k.em2 ? dummy_fd() : -1;
        snprintf(d->ref, DEMUX_REF_SIZE, "%s", ref);
        EXPECT_EQ(demux_for_ref(ref, ""), k.found ? d : nullptr);
    }
    demux_infos[0] = demux_info{};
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
    // Taken before the capture starts and compared after it stops, so the descriptors the capture
    // uses do not enter the count.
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
    // The log shows how far each attempt got: a refused buffer size ends it before the filter is
    // tried, a refused filter comes after an accepted buffer size. Both give -3, which sets them
    // apart from the -2 of a node that cannot be opened.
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
        // The log grows from call to call, so the previous case's lines are removed before this
        // one is compared in full.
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
            // A slot without a device answers 0 and records nothing, so a result of 0 does not
            // prove that the PID was added.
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
    // The entry names one PID, so additions of other PIDs still succeed.
    refuse("ADD_PID:300");
    unlink(log_.c_str());

    OutputCapture out;
    out.start();
    EXPECT_EQ(demux_pid(d, 300, 1), -1);
    EXPECT_EQ(out.stop(), "demux " + fd + " +300 (12c) failed -1\n");
    // The array is changed only after the device accepted the PID, so it lists what the device
    // really filters.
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
    // -1 also marks a removed entry in pids, so a list value of -1 must not be handled as a PID.
    // The first call below passes a length of 0, the second lets all three values be skipped.
    const int16_t none[] = {0, -1, -300};
    EXPECT_EQ(demux_pids(d, none, 0, 1), 0);
    EXPECT_EQ(demux_pids(d, none, 3, 1), 0);
    EXPECT_EQ(dmxlog(), "") << "no device call";

    // The second 100 is found present and counts as success, so it neither stops the list nor
    // takes another entry.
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
    // Fills the array with 100 to 115, so PID 105 sits at index 5, the entry that is reused
    // further down.
    for (int i = 0; i < DEMUX_PIDS; i++)
        ASSERT_EQ(demux_pid(d, (int16_t)(100 + i), 1), 0);
    EXPECT_EQ(d->pid_count, 16);
    unlink(log_.c_str());

    OutputCapture out;
    out.start();
    EXPECT_LT(demux_pid(d, 200, 1), 0) << "all 16 in use, none removed";
    std::string text = out.stop();
    EXPECT_NE(text.find("+200"), std::string::npos) << text;
    // The array is checked for room before the device is asked; otherwise the device would filter
    // a PID that no entry records and that could not be removed later.
    EXPECT_EQ(dmxlog(), "") << "refused without a device call";
    EXPECT_EQ(d->pid_count, 16);

    EXPECT_EQ(demux_pid(d, 105, 0), 0);
    EXPECT_EQ(demux_pid(d, 200, 1), 0);
    EXPECT_EQ(d->pids[5], 200) << "the -1 entry is reused";
    EXPECT_EQ(d->pid_count, 16);
    EXPECT_EQ(find_pid(d, 105), -1);
    EXPECT_EQ(find_pid(d, 200), 5);
    // The reuse filled the only gap, so the array is full again and the next PID is refused like
    // the first.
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
    EXPECT_EQ(d->clients, &client_infos[0]) << "the chain is the chain's to empty";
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
    d->clients = nullptr;
}

// ---------------------------------------------------------------- PID lines

struct LineCase {
    // Also becomes part of the test's name, so it has to be unique and made of characters that
    // googletest accepts in names.
    const char *name;
    bool open_first;      // slot already has demux0 open
    // A value other than 0 must survive the parse, because a PMT PID is taken only while the slot
    // has none.
    int pmt_before;
    const char *refuse;   // fakedmx refusals, "" for none
    const char *text;
    // 0 when the lines were handled, -1 for a line of neither form, -3 when the named device did
    // not open.
    int rc;
    int pmt;
    std::vector<int16_t> pids;
    const char *device;   // device the parse opens ("" for none)
    int fd_after;         // fd when no device gets open: 0 untouched, -2/-3 failed open
};

// googletest finds this by argument lookup, so it has to stay in the namespace of LineCase.
// Without it a failing case would be printed as raw bytes.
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
    // Written after the slot was opened, so a refusal meets the parse and not the preparation.
    refuse(c.refuse);
    unlink(log_.c_str());

    std::string text = c.text;
    // The parser writes into its text, so it gets a modifiable copy that ends in NUL.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    // The "get pmt" line goes to standard error, so that stream is the one captured.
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
        // Looks for a second opening behind the first. On a slot that was open beforehand the
        // first search finds nothing; npos + 1 wraps to 0, the search runs again from the start
        // and again finds nothing.
        EXPECT_EQ(log.find("SET_BUFFER_SIZE", log.find("SET_BUFFER_SIZE") + 1), std::string::npos)
            << "the device is opened at most once: " << log;
        for (int16_t p : c.pids)  // every PID went to the one open device
            EXPECT_NE(log.find("dev=" + std::string(*c.device ? c.device : "demux0") +
                               " pid=" + std::to_string(p)),
                      std::string::npos)
                << log;
    }
    EXPECT_EQ(log.find("ADD_PID dev=demux0 pid=0\n"), std::string::npos) << "PID 0 never added";
    // The line is expected just when the parse set the PMT PID, and with the number in decimal:
    // 1f4 in the text is printed as 500.
    if (c.pmt != c.pmt_before)
        EXPECT_EQ(errtext, "get pmt pid=" + std::to_string(c.pmt) + "\n");
    else
        EXPECT_EQ(errtext.find("get pmt"), std::string::npos);
}

const std::vector<int16_t> NONE;

// Numbers in the lines are hexadecimal, the expected ones decimal: 1f4 is 500, 1f5 is 501, 200 is
// 512. An element gives the PMT PID when its name begins with pmt after one separator, the slot's
// pmt is still 0 and another element follows it; at the end of the list it is added as an ordinary
// PID. Text after the last line feed is not parsed. A line of neither form stops the parse with
// -1, a failed open with -3, but a refused PID is left out and the result stays 0.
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
    // A single line needs no line feed, and the match is on the beginning, so the characters
    // behind STREAM do no harm.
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
    // open_demux ends its message without a line feed, so the parser's own message follows on the
    // same line.
    EXPECT_EQ(out.stop(), "line: '+9:1f4:pmt,1f5:v'\nDEMUX OPEN FAILEDCan't dm 9\n");
    // The slot keeps the result of open_demux, -2, while the parser returns -3, so the reason for
    // the failure can be read from fd.
    EXPECT_EQ(d->fd, -2);
}

// A device number of two digits names its device, and the element list
// starts behind its colon, so the first element (often the PMT) is kept.
TEST_F(DemuxTest, TwoDigitDeviceNumberKeepsItsFirstElement)
{
    // SetUp made demux0 to demux3 only, so this device needs a FIFO of its own.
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
    // demux1 exists too, so a parser that read one digit would also end with an open device. The
    // device name in the log tells the two apart.
    EXPECT_NE(dmxlog().find("ADD_PID dev=demux12 pid=500"), std::string::npos) << dmxlog();
}

}  // namespace
