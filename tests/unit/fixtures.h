// Shared fixtures of the unit tests: a clean server state, FIFO demux
// devices, captured standard output and connected socket pairs.
#pragma once
#include <string>

// Clears the client and demux tables, the watched set and the settings that
// tests change, as at process start (verbose 16, zap fallback on).
void reset_server_state();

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
