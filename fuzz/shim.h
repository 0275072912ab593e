// The fuzz targets' stand-in for the system around the server: socket,
// connect, send, recv, close, open, read, ioctl, fcntl, select, the socket
// options and nanosleep are replaced at link time (-Wl,--wrap=NAME) for the
// server's units. Client connections and receiver connections are fake
// descriptors (no kernel object behind them); demux devices are duplicates of
// /dev/null whose DVB ioctls are answered here. No network and no device is
// touched, and every misuse of a descriptor (a send or close on one that is
// not open) stops the run as a bug.
#pragma once
#include <cstddef>
#include <cstdint>

struct demux_info;

namespace shim {

// Fake descriptors: far above what the fuzzer process opens itself. Those
// from FD_SETSIZE (1024) on are handed out only on request ('o' below): no
// fd_set can hold them.
constexpr int FAKE_FIRST = 900;
constexpr int FAKE_COUNT = 240;

// The adapter folder the server is pointed at: demux<N> exists for N < 8,
// demux7 refuses its ioctls, demux6 its PES filter, demux8 and above cannot
// be opened.
constexpr const char *ADAPTER_DIR = "/fuzz-adapter";
constexpr int DEVICE_MISSING_FROM = 8;
constexpr int DEVICE_BROKEN = 7;
constexpr int DEVICE_NO_FILTER = 6;

// What a client connection does with the server's sends.
enum class SendMode { ok, fail, short_write };

// What a read of a demux device gives.
enum class ReadMode { data, fail };

// Once per process (shim.cpp's LLVMFuzzerInitialize, shared by every
// target, calls it): standard output to /dev/null (unless FUZZ_VERBOSE is
// set), the HTTP file folder, the server settings that point at the fakes.
void init();

// Between runs: every fake descriptor free, every device duplicate closed,
// the receiver script emptied, the server tables cleared, verbose 0.
void reset();

// Stops the run with a message: a broken invariant counts as a crash.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A new connected client socket (fake); -1 when all fakes are taken.
int client_open();
void client_set_mode(int fd, SendMode mode);
SendMode client_mode(int fd);

bool fake_open(int fd);       // a fake descriptor that is open now
bool is_client(int fd);       // an open fake client connection
bool is_receiver(int fd);     // an open fake receiver connection
bool is_device(int fd);       // an open demux device duplicate
bool fd_open(int fd);         // any of the three
int receivers_open();         // number of open receiver connections
int devices_open();           // number of open demux devices
unsigned generation(int fd);  // changes every time fd is handed out

// Receiver behaviour, one letter per connection the server opens to it,
// consumed in order (the default once the script is used up: 's').
//   s  header and "+0:1f4:pmt,1f5:video,1f6:audio"   t  the same on demux1
//   e  "=NO STREAM"      n  "-SERVICE ERROR:-257"   g  a line of neither form
//   p  a line of 20 PIDs (more than a demux holds)
//   d  a line naming demux9 (missing)  b  a line naming demux7 (ioctls refused)
//   f  a line naming demux6 (PES filter refused)
//   q  a good line, then one of neither form (the device opens, the tune fails)
//   h  header only, no body   c  closes before answering   k  receive times out
//   r  connect refused   w  connect times out   x  send fails
//   o  a good answer on a descriptor above FD_SETSIZE
//   i  the answer set by set_input_answer
// An upper-case letter behaves the same, but connect() goes through EINPROGRESS.
void script_push(const char *letters, size_t n);
void set_input_answer(const uint8_t *data, size_t n);
int receiver_connections();  // receiver connections opened in this run
int zap_pauses();            // nanosleep calls in this run

void set_read_mode(ReadMode mode);

// Called for every send of the server to a fake client connection.
using send_hook = void (*)(int fd, const uint8_t *data, size_t len);
void set_send_hook(send_hook hook);

// Stops the run unless the demux devices open are d's own device alone (or
// none, when d has none) and d's PID count fits its table.
void check_demux(const demux_info *d);

// ---- Fuzz input ----

// data[0..n) up to its first NUL byte, in a new buffer of exactly that text
// and a NUL (so reads past the text are caught); the caller frees it.
char *exact_text(const uint8_t *data, size_t n);

// Input records are separated by NUL bytes: stores the record at *p (up to
// the next NUL or end) in *rec and *len and moves *p behind it and its NUL.
// False when *p has reached end.
bool next_record(const uint8_t **p, const uint8_t *end, const uint8_t **rec, size_t *len);

}  // namespace shim
