// The fixture of the tests of the server's main unit (test_dvbsu_*.cpp): a
// clean server state per test, clients on socket pairs, demux slots on FIFOs,
// and the receiver played by a LoopbackResponder.
//
// Client connections are socket pairs: the server holds one end as the
// client's socket, the test reads the replies from the other. Demux devices
// are FIFOs of a temporary adapter folder.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/input.h"
#include "core/settings.h"
#include "demux/dvb_demux_8k.h"
#include "fixtures.h"

constexpr uint32_t SESSION = 167901571;             // the session of 192.168.1.10:50000
inline constexpr char PIDS0[] = "+0:1f4:pmt,1f5:v\n";  // demux0, PMT PID 500, video 501
inline constexpr char PIDS1[] = "+1:2f4:pmt,2f5:v\n";  // demux1, PMT PID 756, video 757

// Skips a test whose tune opens a demux device through the ioctl double.
#define REQUIRE_FAKEDMX()                                                                  \
    do {                                                                                   \
        if (!fakedmx_loaded())                                                             \
            GTEST_SKIP() << "needs the demux ioctl double preloaded (run through ctest)"; \
    } while (0)

// Number of times needle occurs in hay.
int occurrences(const std::string &hay, const std::string &needle);

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string logged(F &&f)
{
    OutputCapture cap;
    cap.start();
    f();
    return cap.stop();
}

// A writable, NUL-terminated receive buffer, as the loop hands text to a handler.
struct Message {
    char buf[RECV_BUF_SIZE];
    int len;
    explicit Message(const std::string &text)
    {
        len = (int)std::min(text.size(), sizeof buf - 1);
        memcpy(buf, text.data(), len);
        buf[len] = '\0';
    }
};

// True when the other end of fd has closed; waits at most timeout_ms for it.
bool peer_closed(int fd, int timeout_ms = 2000);

// Writes all of data to fd; false when it could not.
bool write_all(int fd, const std::string &data);

// len bytes of a recognisable pattern.
std::string pattern(int len, int seed);

// Seven PAT packets as a burst carries them, counters first_cc .. first_cc + 6.
std::string pat_burst(int first_cc, int sid, int pmt);

// The clients on a demux's chain, in order.
std::vector<client_info *> chain(const demux_info *demux);

// Clean tables and settings for every test; every descriptor that the server
// tables or the test still hold is closed afterwards.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Where a test has the ioctl double log its calls: inside the adapter folder.
    std::string dmx_log_path() { return adapter() + "/fakedmx.log"; }

    // The test leaves the tables as no step of the loop would (a state made
    // up for one function, or a handler's result the loop has not acted on
    // yet): the table check at its end is left out.
    void tables_left_unsettled() { check_tables_ = false; }

    // Keeps fd to be closed after the test; returns it.
    int own(int fd);

    // Closes a descriptor kept by own() before the test ends.
    void drop(int fd);

    // A new client slot of the given kind on a socket pair; *peer is the test's end.
    client_info *add_client(unsigned flags, int *peer = nullptr);

    // The adapter folder with FIFOs demux0..demux15, made on first use.
    const std::string &adapter();

    std::string fifo_path(int number) { return adapter() + "/demux" + std::to_string(number); }

    // Makes demux slot `slot` open on its FIFO; the slot owns the descriptor.
    demux_info *fifo_demux(int slot, const char *ref = "", int sid = 0, int pmt = 0);

    // A writing end of the FIFO of device number `number`.
    int fifo_writer(int number);

    // Attaches c to demux as tuning does: on the chain, demux set, PAT due.
    void attach(client_info *c, demux_info *demux);

    // Runs the control channel on block as the loop hands it on: a line that
    // waits for a tune comes back, with the lines behind it, once the tune
    // has ended. Returns the replies the client got.
    std::string control(client_info *c, int peer, const std::string &block);

    // Runs handle() as the loop runs a request's handler: while it answers
    // TUNE_PENDING, passes of the loop run until c's tune has ended and the
    // request is handed to it again; then the step ends (OnStepEnd). Its
    // last result.
    int handled(client_info *c, const std::function<int()> &handle);

    // OnSetTuner for c as a handler calls it, the tune run in the loop's
    // passes to its end: the tune's result.
    int tune(client_info *c, const std::string &ref, int sid, int freq);

    // Runs passes of the loop until the tune c waits for has ended (at once
    // when it waits for none); false when it did not end within them.
    bool settle_tune(client_info *c);

    // Moves the loop's clock to ms, where the next passes go on from.
    void clock_to(int64_t ms);

    // Points the receiver settings at port.
    void use_receiver(int port) { settings_edit()->recv_port = port; }

    // The adapter, and rx as the receiver, answering ref with demux0's PID line.
    void serve_one(LoopbackResponder &rx, const std::string &ref);

    // A client of the given kind whose connection the loop watches, with
    // request already sent by its peer (*peer, the test's end).
    client_info *add_watched_client(unsigned flags, const std::string &request, int *peer);

    // Runs passes of the loop as run_loop does: OnPassSetup, select() for
    // at most 20 ms, OnPassFd for each descriptor, the timers; the loop's
    // clock runs on from where the test left it (clock_to), as fast as real
    // time. Stops when done() holds, or after 500 passes; done()'s last value.
    bool run_passes(const std::function<bool()> &done);

    std::string adapter_;
    std::vector<int> owned_;
    bool check_tables_ = true;
    int64_t loop_ms_ = 0;  // the loop's clock as run_passes left it
    int saved_recv_port_ = 0;
    char saved_recv_host_[64] = "";
    char saved_adapter_[256] = "";
    const char *saved_www_ = "";
};
