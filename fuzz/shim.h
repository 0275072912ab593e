// The fuzz targets' stand-in for the system around the server: socket,
// connect, accept, send, sendmsg, sendmmsg, sendfile, recv, shutdown, close, open,
// read, ioctl, fcntl, select, the socket options and madvise are replaced at
// link time (-Wl,--wrap=NAME) for the server's units. Client connections and receiver
// connections are fake descriptors (no kernel object behind them); demux
// devices are duplicates of /dev/null whose reads and DVB ioctls are answered
// here. No network and no device is touched, and every misuse of a descriptor
// (a send or close on one that is not open, a send that could wait for a
// client, a send after the server shut its side down) stops the run as a bug.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/peer.h"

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

// What a read of a demux device gives.
enum class ReadMode { data, fail };

// Once per process (shim.cpp's LLVMFuzzerInitialize, shared by every
// target, calls it): standard output to /dev/null (unless FUZZ_VERBOSE is
// set), the HTTP file folder, the server settings that point at the fakes.
void init();

// Between runs: every fake descriptor free, every device duplicate and file
// closed, the receiver script emptied, the server tables cleared, verbose 0,
// no stream listener.
void reset();

// Stops the run with a message: a broken invariant counts as a crash.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Client connections ----
//
// A fake client socket has what its peer sent and the server has not read
// yet, kept in the pieces it was sent in (a read never runs past the end of
// a piece, so the fuzzer decides where reads end), and a peer that either
// reads everything at once (flowing) or has stopped reading: then the socket
// takes only the room the peer made by its last reads, and a send finding no
// room fails with EAGAIN. A reset connection fails every send and read.

// A new connected client socket (fake, non-blocking state as accept() gives
// it: blocking); -1 when all fakes are taken.
int client_open();
// The peer sends data (one piece; a read gives at most the rest of it).
void client_push(int fd, const uint8_t *data, size_t n);
// The peer closes its side: reads give 0 once what it sent is read.
void client_eof(int fd);
// The peer stops reading; the socket takes room more bytes (0: none).
void client_stall(int fd, size_t room);
// The peer reads n more bytes: room for n more (only while stalled).
void client_drain(int fd, size_t n);
// The peer reads everything from now on.
void client_flow(int fd);
// The connection is reset: sends fail with EPIPE, reads with ECONNRESET.
void client_reset(int fd);
bool client_readable(int fd);   // select() would report it readable
bool client_writable(int fd);   // select() would report it writable
bool client_stalled(int fd);
size_t client_unread(int fd);   // bytes the peer sent that the server has not read
bool client_shut(int fd);       // the server shut its sending side down

// ---- Listeners ----
//
// A fake listener (a fake descriptor) holds a small queue of connections
// waiting to be accepted; accept() on it takes the oldest and gives a new
// fake client connection with that peer address, or fails with EAGAIN when
// none waits (ECONNABORTED when no fake descriptor is free).

int listener_open();  // -1 when all fakes are taken
// Queues a connection from peer (IPv4 or IPv6, with its port); false when the queue is full.
bool listener_queue(int fd, const net_peer &peer);
// The descriptor the last accept() on a fake listener gave; -1 when it failed.
int last_accepted();
bool is_listener(int fd);

bool fake_open(int fd);       // a fake descriptor that is open now
bool is_client(int fd);       // an open fake client connection
bool is_receiver(int fd);     // an open fake receiver connection
bool is_device(int fd);       // an open demux device duplicate
bool is_file(int fd);         // an open file below the HTTP file folder
bool fd_open(int fd);         // a client, receiver or device descriptor
int clients_open();           // number of open fake client connections
int receivers_open();         // number of open receiver connections
int devices_open();           // number of open demux devices
int files_open();             // number of open files below the HTTP file folder
unsigned generation(int fd);  // changes every time fd is handed out
unsigned device_generation(int fd);  // a device's: changes every time it is opened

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
//   j  the 's' answer in pieces of 9 bytes   u  the 'n' answer in pieces of 9 bytes
//   o  a good answer on a descriptor above FD_SETSIZE
//   i  the answer set by set_input_answer
// Each answer arrives in one receive (as much of it as the buffer takes), the
// 'i' answer in pieces of at most `piece` bytes when that is not 0, and the
// receiver closes behind it. Behind the other answers it keeps the connection open: receives find the text
// pushed to it (receiver_push, in its pieces) and give 0 once it closed it
// (receiver_close); else they fail with EAGAIN.
// An upper-case letter behaves the same, but connect() goes through
// EINPROGRESS (and then the socket is writable, except for 'w').
void script_push(const char *letters, size_t n);
void set_input_answer(const uint8_t *data, size_t n, size_t piece);
void receiver_push(int fd, const uint8_t *data, size_t n);  // text behind the answer
void receiver_close(int fd);     // the receiver closes its side
bool receiver_readable(int fd);  // select() would report it readable
bool receiver_writable(int fd);  // select() would report it writable (connected)
int receiver_connections();  // receiver connections opened in this run

// ---- Demux devices ----
//
// A device read gives whole transport packets (PID 0x100 + the device
// number) that say where they come from: every device opened in a run has its
// own generation number, and its packets are numbered from 0 in the order they
// are read; the rest of each packet is a pattern of that number. A receiver of
// the stream can so tell lost, repeated, reordered or torn packets.
constexpr int TS_SIZE = 188;
constexpr int DEVICE_PID_BASE = 0x100;
constexpr int READ_PACKETS_DEFAULT = 7;

void set_read_mode(ReadMode mode);
void set_read_packets(int packets);  // packets per read, 1 to 80
// True when p is a device packet; its generation and number go to *gen and *serial.
bool device_packet(const uint8_t *p, uint32_t *gen, uint32_t *serial);
// True when a[0..n) equals b[0..n) (a word at a time, for bulk data).
bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n);

// ---- HTTP files ----
//
// The folder the HTTP files come from (fuzz-www/ next to the fuzzer, made on
// the first run). Every file's byte i is its base letter + i % 13, so that a
// body tells which file it is from its first byte and where it went wrong.
struct www_file {
    const char *name;
    char base;
    size_t size;
};
extern const www_file WWW_FILES[];
extern const int WWW_FILE_COUNT;
// The file whose body starts with byte b; null when none does.
const www_file *www_file_of(uint8_t b);
// The bytes of file f from byte at on (at least 65536 of them, however long
// the file: its pattern goes on).
const uint8_t *www_bytes(const www_file *f, size_t at);

// ---- What the server sends ----

// Called for the bytes a fake client connection took from a send or sendfile.
using send_hook = void (*)(int fd, const uint8_t *data, size_t len);
// Called when the server shuts down the sending side of a client connection.
using shutdown_hook = void (*)(int fd);
void set_send_hook(send_hook hook);
void set_shutdown_hook(shutdown_hook hook);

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
