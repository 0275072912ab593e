// Shared fixtures of the unit tests: a clean server state, FIFO demux
// devices, captured standard output and connected socket pairs.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

// Clears the client and demux tables, the watched set and the settings that
// tests change, as at process start (verbose 16, zap fallback on).
void reset_server_state();

// A clean server state for each test, and every descriptor the test kept
// closed after it.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { reset_server_state(); }
    void TearDown() override
    {
        for (int fd : fds_)
            if (fd > 0)
                close(fd);
    }
    // fd, closed when the test ends.
    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
};

// A fresh folder with FIFOs demux0..demux<count-1>; demux_adapter_dir points at it.
std::string make_fifo_adapter(int count = 4);

// Removes a folder made by make_fifo_adapter.
void remove_adapter(const std::string &dir);

// Captures what the code under test prints on standard output (or standard
// error) between start() and stop().
class OutputCapture {
public:
    explicit OutputCapture(int fd = 1);
    ~OutputCapture();
    void start();
    std::string stop();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

// A connected AF_UNIX stream pair; false on failure.
bool make_socket_pair(int fds[2]);

// Reads what is waiting on fd without blocking (up to max bytes).
std::string read_available(int fd, size_t max = 1 << 20);

// True when fd is an open descriptor of this process.
bool fd_is_open(int fd);

// The contents of a file, or "" when it cannot be read.
std::string read_file(const std::string &path);

// True when the demux ioctl double (libfakedmx) is mapped into this process,
// as /proc/self/maps shows (under user-mode emulation: the guest's mappings).
bool fakedmx_loaded();

// ---- Descriptor count, loopback sockets and a loopback responder ----
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <thread>
#include <vector>

// Number of descriptors open in this process (the entries of /proc/self/fd).
int count_open_fds();

// The IPv4 address 127.0.0.1 with the given port.
sockaddr_in loopback_addr(int port);

// The local port fd is bound to (0 when unbound), or -1.
int local_port(int fd);

// A socket of type (SOCK_STREAM or SOCK_DGRAM) bound to a free port of
// 127.0.0.1. Stores the port; returns the socket (the caller closes it) or -1.
int loopback_socket(int type, int *port);

// A socket bound to a free port of 127.0.0.1 that does not listen: while it
// is open nobody else gets the port and connecting to it is refused. Stores
// the port; returns the socket (the caller closes it) or -1.
int refused_loopback_port(int *port);

// The receiver's answer to a stream request for a service it does not have.
extern const char NO_SERVICE[];

// A TCP responder on 127.0.0.1, on a port chosen by the system, run on a
// thread of its own. Every accepted connection has its request read (up to
// the empty line that ends the header, or what came within 2 s) and is then
// answered in one of two ways:
//  - scripted: the n-th connection gets script[n]; connections beyond the
//    script are read and closed unanswered;
//  - as the receiver's web interface (the default constructor): a stream
//    request GET /web/stream?StreamService=REF gets the body served for REF
//    (NO_SERVICE for a reference it does not serve) and is kept open like the
//    em2 connection; a zap request GET /web/zap?sRef=REF gets "OK\n", anything
//    else "not found\n", and both are closed. Every answer has a 200 head; a
//    request that did not end within the 2 s gets none.
class LoopbackResponder {
public:
    struct Reply {
        std::string data;        // sent in one write after the request (may be empty)
        bool keep_open = false;  // false: closed right after data; true: held until stop()
    };
    explicit LoopbackResponder(std::vector<Reply> script);
    LoopbackResponder();  // as the receiver
    ~LoopbackResponder();
    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    void stop();
    size_t connections();                 // accepted so far
    std::vector<std::string> requests();  // what each connection sent, in order
    // Milliseconds from the sending of answer a to the arrival of request r.
    long long ms_from_answer_to_request(size_t a, size_t r);
    // Waits until the peer of kept-open connection index has closed it; looks
    // at least once, so a timeout of 0 asks whether it is closed already.
    bool wait_peer_closed(size_t index, int timeout_ms);

    // As the receiver: stream requests for ref get body from now on.
    void serve(const std::string &ref, const std::string &body);
    // As the receiver: stream requests for ref get NO_SERVICE until a zap to
    // ref came, body after it.
    void serve_after_zap(const std::string &ref, const std::string &body);
    // What each connection asked for, in order: "stream REF", "zap REF" or
    // "other PATH" (REF and PATH as sent, still percent-encoded).
    std::vector<std::string> asked();

private:
    using clock = std::chrono::steady_clock;
    LoopbackResponder(std::vector<Reply> script, bool receiver);
    struct Conn {
        int fd = -1;
        std::string request;
        clock::time_point got, answered;
        bool peer_closed = false;
    };
    void run();
    static std::string asked_of(const std::string &request);
    Reply receiver_reply(const std::string &request);
    std::vector<Reply> script_;
    bool receiver_ = false;
    std::map<std::string, std::string> bodies_, after_zap_;  // the receiver's services
    std::set<std::string> zapped_;
    std::vector<Conn> conns_;
    std::mutex mu_;
    std::atomic<bool> stop_{false};
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// ---- The server's tables ----

// The server's tables checked against themselves and against what this
// process's descriptors are (table_check.h): "" when every invariant holds,
// else the first one broken.
std::string server_tables_broken();

// ---- Transport stream tables ----
#include <cstdint>

// One stream of a PMT: its stream_type, PID and descriptor bytes.
struct pmt_stream {
    int type;
    int pid;
    std::vector<uint8_t> descriptors;
};

// The packets (PID pmt_pid, counter from cc) that carry one PMT section of
// program sid with the PCR PID pcr and the streams; its CRC is correct unless
// bad_crc. A section longer than one packet goes on in the next ones.
std::vector<uint8_t> pmt_packets(int pmt_pid, int sid, int pcr, const std::vector<pmt_stream> &streams,
                                 int cc = 0, bool bad_crc = false);
