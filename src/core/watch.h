// The watch table: for each descriptor the loop watches, what it is (its
// kind), whose it is (the slot that owns it) and whether select() is to
// report it readable or writable. The read and write sets are kept as the
// interest changes, so that a pass starts from two copies.
#pragma once
#include <sys/select.h>

#include <cstdint>

// What a watched descriptor is; the loop dispatches its events by it.
enum watch_kind : uint8_t {
    WATCH_NONE = 0,   // not watched
    WATCH_LISTENER,   // the control or the stream listener
    WATCH_DISCOVERY,  // the discovery socket
    WATCH_RTP,        // the shared RTP socket (UDP)
    WATCH_RTCP,       // the RTCP socket on the port above it
    WATCH_CLIENT,     // a client connection; owner: its slot in client_infos
    WATCH_DEVICE,     // a demux device; owner: its slot in demux_infos
    WATCH_EM2,        // a demux slot's em2 socket; owner: the slot
    WATCH_TUNE,       // a demux slot's tune exchange; owner: the slot
};

// One descriptor's entry: its kind and its owner's slot.
struct watch_entry {
    uint8_t kind;
    int16_t owner;
};

// The read interest (master) and the write interest, and the bounds of the
// scan over them (they only widen).
extern fd_set master;
extern fd_set master_write;
extern int fdmin, fdmax;

// The ready sets of the current pass; forgetting a member clears it there too,
// so that a descriptor number reused later in the same pass is not taken as ready.
extern fd_set pass_read;
extern fd_set pass_write;

// Enters fd (0 < fd < FD_SETSIZE, else logged and ignored) as kind of owner,
// watched for reading and not for writing; 0, or -1 when it was not entered.
int watch_add(int fd, int kind, int owner);

// Sets whether an entered fd is watched for reading, or for writing; a
// descriptor that was not entered stays unwatched.
void watch_read(int fd, bool on);
void watch_write(int fd, bool on);

// fd's entry; null when fd is out of range or not entered.
const watch_entry *watch_of(int fd);

// Watches fd for reading, widening the scan bounds; its entry stays as it is.
void addToMaster(int fd);

// Forgets fd: its entry, its interest and its bits in the current pass's sets.
// The caller closes it in the same step.
void removeFromMaster(int fd);

// Stops watching fd for anything, also in the current pass's sets, but keeps
// its entry: its owner closes it later in the step.
void watch_quiet(int fd);

// Starts the current pass's sets from the interest.
void watch_pass_start();

// Waits in select() until a descriptor of the pass's sets is ready or *tv
// has passed; select()'s result, the sets left holding the ready ones.
int watch_select(timeval *tv);

// True when fd is ready in the pass's write set (write) or read set; its
// bit there is taken, so that it is handled once.
bool watch_pass_take(int fd, bool write);

// Leaves fd (if it is a descriptor) out of this pass's read set.
void watch_pass_skip(int fd);

// Forgets every entry, the interest and the pass's sets; the bounds go to 0.
void watch_reset();
