// Link-time replacements of the system calls the server's units make; see shim.h.
#include "shim.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <sanitizer/asan_interface.h>
#include <linux/dvb/dmx.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include "core/listeners.h"
#include "core/settings.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ring.h"
#include "tune/tune.h"
#include "server_state.h"

extern "C" {
// With the linker's --wrap option a call to open() lands in __wrap_open(), while __real_open()
// names the libc function. The wrappers below use these names to pass on calls for descriptors
// they don't play themselves.
int __real_open(const char *path, int flags, ...);
ssize_t __real_read(int fd, void *buf, size_t count);
int __real_close(int fd);
ssize_t __real_send(int fd, const void *buf, size_t len, int flags);
ssize_t __real_sendfile(int out_fd, int in_fd, off_t *offset, size_t count);
ssize_t __real_recv(int fd, void *buf, size_t len, int flags);
int __real_shutdown(int fd, int how);
int __real_socket(int domain, int type, int protocol);
int __real_connect(int fd, const sockaddr *addr, socklen_t len);
int __real_accept(int fd, sockaddr *addr, socklen_t *len);
int __real_fcntl(int fd, int cmd, ...);
int __real_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int __real_getsockopt(int fd, int level, int name, void *value, socklen_t *len);
int __real_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *tv);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_madvise(void *addr, size_t len, int advice);
}

namespace shim {

// Byte i of a file is base + i % 13, so the bases keep the files' bytes apart: 'a'..'m', 'n'..'z',
// 'A'..'M' and 'N'..'Z'. A new entry with content needs a base of its own, because www_file_of()
// finds a file by its first byte.
const www_file WWW_FILES[] = {
    {"index.html", 'a', 100},
    {"sub/x.ts", 'n', 10},
    {"two-chunks.ts", 'A', 4096},
    {"big.ts", 'N', 70000},  // two sendfile() pieces
    {"empty", 0, 0},
};
const int WWW_FILE_COUNT = (int)(sizeof WWW_FILES / sizeof WWW_FILES[0]);

// Matches a file's first byte only: 'a' gives index.html, while 'b', which also occurs in it,
// gives null. The size test keeps the empty file, whose base is 0, from matching a zero byte.
const www_file *www_file_of(uint8_t b)
{
    for (const www_file &f : WWW_FILES)
        if (f.size > 0 && f.base == (char)b)
            return &f;
    return nullptr;
}

// A run of 65536 + 13 bytes of each file's pattern, made on first use.
constexpr size_t PATTERN_LEN = 65536 + 13;
static uint8_t patterns[sizeof WWW_FILES / sizeof WWW_FILES[0]][PATTERN_LEN];

// As the content repeats every 13 bytes, one table serves any offset: at = 70 of index.html starts
// at 70 % 13 = 5, an 'f'. At most 12 bytes are skipped, so at least 65536 bytes can be read from
// the result. f must point into WWW_FILES, since its distance from the start is the table's index.
const uint8_t *www_bytes(const www_file *f, size_t at)
{
    uint8_t *p = patterns[f - WWW_FILES];
    // The first byte doubles as the "already made" mark: it is zero until the table is filled and
    // equals the base afterwards.
    if (p[0] != (uint8_t)f->base)
        for (size_t i = 0; i < PATTERN_LEN; i++)
            p[i] = (uint8_t)(f->base + (int)(i % 13));
    return p + at % 13;
}

// Collects the differences of all bytes with no early exit, eight at a time and then singly: n =
// 20 takes two words and four bytes. The sanitizers don't look in here, so the caller must make
// sure that n bytes are readable at both a and b.
__attribute__((no_sanitize("address", "undefined"))) bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint64_t diff = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        // memcpy and not a cast, because a + i need not be aligned for a 64-bit load.
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        diff |= x ^ y;
    }
    for (; i < n; i++)
        diff |= (uint64_t)(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

enum class Kind { free_slot, client, receiver, listener };

// A connection waiting on a listener to be accepted.
struct Pending {
    net_peer peer;
};
constexpr int PENDING_MAX = 8;

struct Fake {
    Kind kind = Kind::free_slot;
    // Differs between two uses of the same slot, so a holder of a descriptor number can tell that
    // it was closed and given out again.
    unsigned gen = 0;
    // Starts without O_NONBLOCK: a socket counts as blocking until fcntl(F_SETFL) sets the flag.
    int fl = O_RDWR;      // F_GETFL/F_SETFL word
    // client
    bool stalled = false;  // the peer reads only what room says
    // Bytes the peer will still take; it counts only while stalled is set.
    size_t room = 0;
    bool reset = false;
    bool eof = false;      // the peer closed its side
    bool shut = false;     // the server shut its side down
    // receiver (its text after the answer, and its close, are in the inbox and eof)
    char behaviour = 's';
    // Set by connect() when it succeeds at once, else by getsockopt(SO_ERROR); send() to the
    // receiver insists on it.
    bool connected = false;
    bool connecting = false;  // connect() went through EINPROGRESS
    bool sent = false;
    size_t answer_len = 0;    // its answer, known once the request is sent
    size_t answered = 0;      // bytes of its answer received
    // listener
    int queue = -1;           // its queue in queues[]
};

// The connections waiting on a listener, oldest first.
struct Queue {
    // pending[0] is the oldest; accept() takes it and moves the others down.
    Pending pending[PENDING_MAX];
    int count;
};
constexpr int QUEUES_MAX = 4;

// What a client's peer sent and the server has not read: bytes [head, tail)
// of data, in pieces that end at ends[first..count).
constexpr size_t INBOX_SIZE = 16384;
constexpr int INBOX_PIECES = 256;
// head <= tail holds, and while pieces are left the last end equals tail. The storage is no ring:
// space before head comes back only when everything has been read and inbox_clear() puts the
// positions to zero.
struct Inbox {
    size_t head, tail;
    int first, count;
    size_t ends[INBOX_PIECES];
    uint8_t data[INBOX_SIZE];
};

// What stands behind a demux device's descriptor. gen tells one open from the next and serial
// numbers the packets within it; both are written into each packet.
struct Device {
    bool open = false;
    int number = 0;
    uint32_t gen = 0;
    uint32_t serial = 0;
};

Fake fakes[FAKE_COUNT];
Queue queues[QUEUES_MAX];
int queue_count = 0;
Inbox inboxes[FAKE_COUNT];
// devices and files are indexed by real descriptor numbers, unlike fakes, whose index is the
// number less FAKE_FIRST.
Device devices[FD_SETSIZE];
bool files[FD_SETSIZE];
int client_open_count = 0;
int receiver_open_count = 0;
int device_open_count = 0;
int file_open_count = 0;
// Starts at 1, so a slot that was never handed out has generation 0. reset() lets it run on.
unsigned gen_counter = 1;
// Put back to 0 by reset(), so the same input gives the same generation numbers in its packets on
// each run.
uint32_t device_gens = 0;

char script[4096];
size_t script_len = 0, script_pos = 0;
// Borrowed from the caller, not copied: the bytes must stay valid while receiver connections may
// still read them.
const uint8_t *input_answer = nullptr;
size_t input_answer_len = 0;
size_t input_answer_piece = 0;
int receiver_count = 0;
ReadMode read_mode = ReadMode::data;
int read_packets = READ_PACKETS_DEFAULT;
send_hook hook = nullptr;
shutdown_hook shut_hook = nullptr;
int devnull = -1;
int accepted = -1;  // what the last accept() on a fake listener gave
// Keeps the standard error of the start: init() may point stderr at /dev/null, and fail() must
// still be heard.
FILE *report = stderr;  // where broken invariants are told

// Finds the slot by range alone, so a closed fake descriptor still gives its slot. The wrappers
// count on this to tell a use after close from a descriptor of the real system.
Fake *fake(int fd)
{
    if (fd < FAKE_FIRST || fd >= FAKE_FIRST + FAKE_COUNT)
        return nullptr;
    return &fakes[fd - FAKE_FIRST];
}

Fake *open_fake(int fd)
{
    Fake *f = fake(fd);
    return (f && f->kind != Kind::free_slot) ? f : nullptr;
}

Fake *open_client(int fd)
{
    Fake *f = open_fake(fd);
    return (f && f->kind == Kind::client) ? f : nullptr;
}

// Does no range check: call it only for a descriptor that fake() knows.
Inbox *inbox_of(int fd)
{
    return &inboxes[fd - FAKE_FIRST];
}

void inbox_clear(Inbox *in)
{
    in->head = in->tail = 0;
    in->first = in->count = 0;
}

// Hands out the lowest free slot of one of two ranges. The normal range ends below FD_SETSIZE, so
// its descriptors fit an fd_set; the high range starts at FD_SETSIZE itself, for descriptors that
// don't. Gives -1 when the range is full and leaves errno to the caller.
int fake_alloc(Kind kind, bool high = false)
{
    const int from = high ? FD_SETSIZE - FAKE_FIRST : 0;
    const int to = high ? FAKE_COUNT : FD_SETSIZE - FAKE_FIRST;
    for (int i = from; i < to; i++) {
        if (fakes[i].kind != Kind::free_slot)
            continue;
        // Wipes what the slot's last use left behind. It also sets kind to free_slot, so the real
        // kind has to be stored after it.
        fakes[i] = Fake();
        fakes[i].kind = kind;
        fakes[i].gen = gen_counter++;
        inbox_clear(&inboxes[i]);
        receiver_open_count += kind == Kind::receiver;
        client_open_count += kind == Kind::client;
        return FAKE_FIRST + i;
    }
    return -1;
}

// A send or read on a client socket must not be able to wait for the peer.
void check_nonblocking(const Fake *f, int fd, int flags, const char *call)
{
    if (!(flags & MSG_DONTWAIT) && !(f->fl & O_NONBLOCK))
        fail("%s() on client connection %d could wait: blocking socket, no MSG_DONTWAIT", call, fd);
}

// How many of len bytes a client socket takes now; 0 with errno set when none.
size_t client_take(Fake *f, int fd, size_t len, const char *call)
{
    if (f->shut)
        fail("%s() of %zu bytes on client connection %d after its sending side was shut down", call,
             len, fd);
    // A reset wins over a stalled peer: the server gets the error at once and not an EAGAIN to
    // wait on.
    if (f->reset) {
        errno = EPIPE;
        return 0;
    }
    size_t n = len;
    if (f->stalled && n > f->room)
        n = f->room;
    if (n == 0)
        errno = EAGAIN;
    return n;
}

const char HEAD[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
constexpr size_t SCRIPT_PIECE = 9;  // the pieces of the 'j' and 'u' answers

// The answer of a receiver connection, by its behaviour letter.
size_t answer_of(char behaviour, const uint8_t **data)
{
    static char text[1024];
    const char *body = nullptr;
    switch (behaviour) {
    // The input's answer goes out without HEAD, so the input decides the status line and headers
    // as well.
    case 'i':
        *data = input_answer;
        return input_answer_len;
    case 'z': body = "OK\n"; break;
    case 't': body = "+1:200:pmt,201:video,202:audio\n"; break;
    case 'e': body = "=NO STREAM\n"; break;
    case 'n':
    case 'u': body = "-SERVICE ERROR:-257\n"; break;
    case 'g': body = "no such line\n"; break;
    case 'p':
        // Twenty entries, from 100 to 113 counted in hexadecimal.
        body = "+0:100:pmt,101:a,102:a,103:a,104:a,105:a,106:a,107:a,108:a,109:a,"
               "10a:a,10b:a,10c:a,10d:a,10e:a,10f:a,110:a,111:a,112:a,113:a\n";
        break;
    case 'd': body = "+9:1f4:pmt,1f5:video\n"; break;
    case 'b': body = "+7:1f4:pmt,1f5:video\n"; break;
    case 'f': body = "+6:1f4:pmt,1f5:video\n"; break;
    case 'q': body = "+0:1f4:pmt,1f5:video\nno such line\n"; break;
    // The headers alone, with an empty body behind them.
    case 'h': body = ""; break;
    default: body = "+0:1f4:pmt,1f5:video,1f6:audio\n"; break;
    }
    int n = snprintf(text, sizeof text, "%s%s", HEAD, body);
    *data = (const uint8_t *)text;
    return (size_t)n;
}

// A request line the server sends to the receiver: the fixed head, a
// reference without bytes that would break the line or add a query field,
// " HTTP/1.0" and the empty line.
void check_request(const char *req, size_t len)
{
    static const char *const heads[] = {"GET /web/zap?sRef=", "GET /web/stream?StreamService="};
    static const char tail[] = " HTTP/1.0\r\n\r\n";
    char request[512];
    const size_t tail_len = sizeof tail - 1;
    // One byte of the buffer is kept for the terminator, so 511 bytes is the longest request
    // accepted.
    if (len >= sizeof request)
        fail("request of %zu bytes to the receiver", len);
    memcpy(request, req, len);
    request[len] = '\0';
    // strlen() stops at the first NUL, so a shorter result means that one lies inside the request.
    if (strlen(request) != len)
        fail("request with a NUL byte: '%s'", request);
    size_t head_len = 0;
    for (const char *h : heads)
        if (strncmp(request, h, strlen(h)) == 0)
            head_len = strlen(h);
    // The length test comes before the tail comparison and keeps head and tail from overlapping;
    // without it len - tail_len could wrap below zero for a short request.
    if (head_len == 0 || len < head_len + tail_len || strcmp(request + len - tail_len, tail) != 0)
        fail("malformed request to the receiver: '%s'", request);
    for (size_t i = head_len; i < len - tail_len; i++) {
        const unsigned char c = (unsigned char)request[i];
        // Leaves 0x21 to 0x7E without '&' and '#'. A space in a reference therefore has to arrive
        // encoded, as in %20, or the request line would end early.
        if (c <= 0x20 || c >= 0x7F || c == '&' || c == '#')
            fail("unencoded byte 0x%02x in the request '%s'", c, request);
    }
}

void make_www(const char *dir)
{
    // The result is not looked at: the folder usually exists from an earlier run, and if it can't
    // be made the fopen() below fails.
    mkdir(dir, 0755);
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/sub", dir);
    mkdir(path, 0755);
    // Each file is written beside its place and renamed over it: a fuzzer
    // started next to a running one must not cut the files it is sending.
    for (const www_file &w : WWW_FILES) {
        char tmp[PATH_MAX];
        snprintf(path, sizeof path, "%s/%s", dir, w.name);
        // The process id keeps two fuzzers that start together from writing the same temporary
        // file.
        snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, (int)getpid());
        FILE *f = fopen(tmp, "wb");
        if (!f)
            fail("cannot write %s", tmp);
        for (size_t i = 0; i < w.size; i++)
            fputc(w.base + (int)(i % 13), f);
        // fclose() is checked too, since an error in writing buffered bytes may show only there; a
        // half-written file must not be renamed into place.
        if (fclose(f) != 0 || rename(tmp, path) != 0)
            fail("cannot write %s", path);
    }
    // A link that leads out of the served folder, so requests can try to follow it. One left by an
    // earlier run will do.
    snprintf(path, sizeof path, "%s/outside", dir);
    if (symlink("/", path) != 0 && errno != EEXIST)
        perror("fuzz www symlink");
}

// Big-endian, the reverse of get32().
void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The rest of a device packet is a run of counting bytes that starts at a
// value of its number: ramp[(serial + 12) % 256] and on.
struct ramp_bytes {
    // Twice 256, so that a run may start at any of the 256 values and go on without wrapping: the
    // latest start, 255, needs 255 + 176 = 431 bytes.
    uint8_t b[512];
};
constexpr ramp_bytes make_ramp()
{
    ramp_bytes r = {};
    for (int i = 0; i < 512; i++)
        r.b[i] = (uint8_t)i;
    return r;
}
constexpr ramp_bytes RAMP = make_ramp();

const uint8_t *packet_rest(uint32_t serial)
{
    // Serial 3 starts at 3 * 7 + 12 = 33; serial 100 gives 712, which the mask brings to 200, and
    // its bytes run from 200 over 255 and 0 up to 119. As 7 is odd, 256 serials in a row have 256
    // different starts.
    return RAMP.b + ((serial * 7 + 12) & 0xFF);
}

// The 176 bytes behind a packet's first 12, moved and compared a word at a
// time (fixed-size copies the compiler inlines: no call per packet).
constexpr int REST_WORDS = (TS_SIZE - 12) / 8;
// With a remainder the last bytes of a packet would be neither written nor compared.
static_assert((TS_SIZE - 12) % 8 == 0, "the rest of a packet is whole words");

__attribute__((no_sanitize("address", "undefined"))) void copy_words(uint8_t *dst, const uint8_t *src)
{
    for (int i = 0; i < REST_WORDS; i++) {
        uint64_t w;
        memcpy(&w, src + 8 * i, 8);
        memcpy(dst + 8 * i, &w, 8);
    }
}

bool same_words(const uint8_t *a, const uint8_t *b)
{
    return same_bytes(a, b, 8 * REST_WORDS);
}

// Builds a transport stream packet that can be recognised on its own: sync byte, PID of the device
// number, payload flag with the continuity counter, then generation, serial and the run that
// belongs to the serial. device_packet() takes it apart and must change along with it.
void make_packet(uint8_t *p, const Device &d, uint32_t serial)
{
    const int pid = DEVICE_PID_BASE + d.number;
    p[0] = 0x47;
    p[1] = (uint8_t)(pid >> 8);
    p[2] = (uint8_t)pid;
    // The counter is the serial's low four bits, so it steps by one per packet and goes from 15 to
    // 0 as a real stream's does: serial 18 gives 0x12.
    p[3] = (uint8_t)(0x10 | (serial & 0xF));
    put32(p + 4, d.gen);
    put32(p + 8, serial);
    copy_words(p + 12, packet_rest(serial));
}

}  // namespace

// Checks the packet against what make_packet() would write for the serial found in it, so a
// damaged or mixed packet is refused. The generation is handed out unchecked, for the caller to
// compare. p must have TS_SIZE bytes, and the results are written only on success.
bool device_packet(const uint8_t *p, uint32_t *gen, uint32_t *serial)
{
    // The upper three bits of p[1] are flags, not part of the PID, and are ignored here.
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (p[0] != 0x47 || pid < DEVICE_PID_BASE || pid >= DEVICE_PID_BASE + DEVICE_MISSING_FROM)
        return false;
    const uint32_t s = get32(p + 8);
    if (p[3] != (uint8_t)(0x10 | (s & 0xF)) || !same_words(p + 12, packet_rest(s)))
        return false;
    *gen = get32(p + 4);
    *serial = s;
    return true;
}

void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("==fuzz invariant== ", report);
    vfprintf(report, fmt, ap);
    fputc('\n', report);
    va_end(ap);
    // abort() need not flush stdio, so the message has to be pushed out first.
    fflush(report);
    abort();
}

void init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Each device opened later is a duplicate of this descriptor, which gives it a genuine number
    // that the real close() can release.
    devnull = __real_open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        fail("cannot open /dev/null");
    if (getenv("FUZZ_VERBOSE")) {
        setvbuf(stdout, nullptr, _IOLBF, 0);  // nothing lost when a run aborts
    } else {
        // The server's log lines go nowhere; the fuzzer and the sanitizers
        // keep the real standard error.
        fflush(stdout);
        dup2(devnull, STDOUT_FILENO);
        // Only the stdio variable is replaced; descriptor 2 stays as it is for the sanitizers and
        // the fuzzer. If fdopen() fails, stderr is left alone.
        if (FILE *quiet = fdopen(dup(devnull), "w"))
            stderr = quiet;
    }
    // The folder of HTTP files lives next to the fuzzer binary.
    char exe[PATH_MAX];
    // readlink() writes no terminator. The 16 bytes held back leave room for it and for
    // "/fuzz-www" in dir.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 16);
    if (n <= 0)
        fail("cannot read /proc/self/exe");
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (slash)
        *slash = '\0';
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s/fuzz-www", exe);
    make_www(dir);
    static char www_root[PATH_MAX];
    // __wrap_open() compares paths with this folder as a prefix, so it is stored resolved, free of
    // links and "..". The buffer is static because the settings keep only the pointer.
    if (!realpath(dir, www_root))
        fail("cannot resolve %s", dir);
    settings_edit()->www_root = www_root;
}

// Puts everything back to the state before the first run, except the generation counter of the
// fakes and the HTTP folder. Hooks, script, input answer and read mode are cleared too, so a
// target sets them after this call and not before.
void reset()
{
    // (open() and fake_alloc set every field of what they hand out)
    for (int i = 0; i < FD_SETSIZE; i++) {
        // Descriptors left from the last run are closed for real, or the process would run out of
        // them over many runs. This goes past __wrap_close(), as the counters are simply zeroed
        // below.
        if (devices[i].open || files[i])
            __real_close(i);
        devices[i].open = false;
        files[i] = false;
    }
    for (int i = 0; i < FAKE_COUNT; i++) {
        fakes[i].kind = Kind::free_slot;
        inbox_clear(&inboxes[i]);
    }
    // The listeners' slots were freed above, so their queues can be handed out again from the
    // first.
    queue_count = 0;
    client_open_count = 0;
    receiver_open_count = 0;
    device_open_count = 0;
    file_open_count = 0;
    device_gens = 0;
    script_len = script_pos = 0;
    input_answer = nullptr;
    input_answer_len = 0;
    input_answer_piece = 0;
    receiver_count = 0;
    read_mode = ReadMode::data;
    read_packets = READ_PACKETS_DEFAULT;
    hook = nullptr;
    shut_hook = nullptr;
    accepted = -1;

    clear_server_tables();
    stream_sock = -1;
    // These are values a run may have changed; each run has to start from the same ones for an
    // input to repeat.
    settings_edit()->verbose = 0;
    settings_edit()->http_timeout_ms = 3000;
    snprintf(settings_edit()->demux_adapter_dir, sizeof settings_edit()->demux_adapter_dir, "%s", ADAPTER_DIR);
    snprintf(settings_edit()->recv_host, sizeof settings_edit()->recv_host, "127.0.0.1");
    settings_edit()->recv_port = 80;
}

// Gives a connection that is open at once, without going through a listener and accept().
int client_open()
{
    return fake_alloc(Kind::client);
}

// Appends one piece to the inbox of fd.
static void inbox_push(int fd, const uint8_t *data, size_t n)
{
    Inbox *in = inbox_of(fd);
    // The limit is the space behind tail, not the number of unread bytes; what doesn't fit is
    // dropped.
    if (n > INBOX_SIZE - in->tail)
        n = INBOX_SIZE - in->tail;  // more than any input holds
    // An empty piece must not be stored: inbox_take() would give 0 for it, which the server reads
    // as the peer closing.
    if (n == 0)
        return;
    memcpy(in->data + in->tail, data, n);
    in->tail += n;
    if (in->count < INBOX_PIECES - in->first) {
        in->ends[in->first + in->count] = in->tail;
        in->count++;
    } else {
        in->ends[in->first + in->count - 1] = in->tail;  // joins the last piece
    }
}

// Takes up to len bytes of the inbox of fd, never past the end of its first piece.
static size_t inbox_take(int fd, void *buf, size_t len)
{
    Inbox *in = inbox_of(fd);
    const size_t end = in->ends[in->first];
    const size_t n = len < end - in->head ? len : end - in->head;
    memcpy(buf, in->data + in->head, n);
    in->head += n;
    if (in->head == end) {
        in->first++;
        in->count--;
    }
    if (in->head == in->tail)
        inbox_clear(in);
    return n;
}

static bool inbox_empty(int fd)
{
    return inbox_of(fd)->tail == inbox_of(fd)->head;
}

// A closed descriptor is fatal here, whereas the calls below that change the peer's behaviour
// ignore one.
void client_push(int fd, const uint8_t *data, size_t n)
{
    if (!open_client(fd))
        fail("data pushed to %d, which is no open client connection", fd);
    inbox_push(fd, data, n);
}

// Bytes pushed earlier are still delivered; recv() gives 0 only when the inbox is empty.
void client_eof(int fd)
{
    if (Fake *f = open_client(fd))
        f->eof = true;
}

// Sets the room and forgets what was left of it; client_drain() adds to it.
void client_stall(int fd, size_t room)
{
    if (Fake *f = open_client(fd)) {
        f->stalled = true;
        f->room = room;
    }
}

void client_drain(int fd, size_t n)
{
    if (Fake *f = open_client(fd))
        if (f->stalled)
            f->room += n;
}

// room keeps its old value, which has no effect until client_stall() sets it anew.
void client_flow(int fd)
{
    if (Fake *f = open_client(fd))
        f->stalled = false;
}

void client_reset(int fd)
{
    if (Fake *f = open_client(fd))
        f->reset = true;
}

// True in just the cases where recv() would not answer EAGAIN: an error and an end of stream count
// as readable, as they do for select().
bool client_readable(int fd)
{
    const Fake *f = open_client(fd);
    return f && (f->reset || f->eof || inbox_of(fd)->tail > inbox_of(fd)->head);
}

// A reset connection counts as writable, because a send on it returns at once, with EPIPE.
bool client_writable(int fd)
{
    const Fake *f = open_client(fd);
    return f && (f->reset || !f->stalled || f->room > 0);
}

bool client_stalled(int fd)
{
    const Fake *f = open_client(fd);
    return f && f->stalled;
}

size_t client_unread(int fd)
{
    return open_client(fd) ? inbox_of(fd)->tail - inbox_of(fd)->head : 0;
}

bool client_shut(int fd)
{
    const Fake *f = open_client(fd);
    return f && f->shut;
}

bool fake_open(int fd) { return open_fake(fd) != nullptr; }
bool is_client(int fd) { return open_client(fd) != nullptr; }

bool is_receiver(int fd)
{
    Fake *f = open_fake(fd);
    return f && f->kind == Kind::receiver;
}

bool is_device(int fd) { return fd >= 0 && fd < FD_SETSIZE && devices[fd].open; }
bool is_file(int fd) { return fd >= 0 && fd < FD_SETSIZE && files[fd]; }
// Leaves out the HTTP files, which is_file() answers for.
bool fd_open(int fd) { return fake_open(fd) || is_device(fd); }

bool is_listener(int fd)
{
    Fake *f = open_fake(fd);
    return f && f->kind == Kind::listener;
}

int listener_open()
{
    // A queue is not given back when its listener closes, so this limits the listeners opened
    // between two resets, not those open together.
    if (queue_count >= QUEUES_MAX)
        return -1;
    const int fd = fake_alloc(Kind::listener);
    if (fd >= 0) {
        fake(fd)->queue = queue_count;
        queues[queue_count++].count = 0;
    }
    return fd;
}

// Gives false, and the connection is not queued, when PENDING_MAX others already wait.
bool listener_queue(int fd, const net_peer &peer)
{
    Fake *f = open_fake(fd);
    if (!f || f->kind != Kind::listener)
        fail("connection queued on %d, which is no listener", fd);
    Queue *q = &queues[f->queue];
    if (q->count >= PENDING_MAX)
        return false;
    q->pending[q->count++] = Pending{peer};
    return true;
}

int last_accepted() { return accepted; }

// The receiver side of a connection: whether its peer's next receive finds
// something (the answer, text behind it, or its close).
static bool receiver_has_input(const Fake *f, int fd)
{
    const char b = (char)(f->behaviour | 0x20);
    if (!f->sent || b == 'k')
        return false;
    return b == 'c' || f->answered < f->answer_len || !inbox_empty(fd) || f->eof;
}

void receiver_push(int fd, const uint8_t *data, size_t n)
{
    if (!is_receiver(fd))
        fail("text pushed to %d, which is no open receiver connection", fd);
    inbox_push(fd, data, n);
}

void receiver_close(int fd)
{
    if (Fake *f = open_fake(fd))
        if (f->kind == Kind::receiver)
            f->eof = true;
}

bool receiver_readable(int fd)
{
    const Fake *f = open_fake(fd);
    return f && f->kind == Kind::receiver && receiver_has_input(f, fd);
}

bool receiver_writable(int fd)
{
    const Fake *f = open_fake(fd);
    if (!f || f->kind != Kind::receiver)
        return false;
    // A connect under way counts as finished, and so writable, at the first look, except for 'w',
    // which stays under way.
    return f->connected || (f->connecting && (f->behaviour | 0x20) != 'w');
}

int clients_open() { return client_open_count; }
int receivers_open() { return receiver_open_count; }
int devices_open() { return device_open_count; }
int files_open() { return file_open_count; }

// Still answers for a closed fake descriptor, with the generation of its last use;
// device_generation() gives 0 once the device is closed.
unsigned generation(int fd)
{
    Fake *f = fake(fd);
    return f ? f->gen : 0;
}

unsigned device_generation(int fd)
{
    return fd >= 0 && fd < FD_SETSIZE && devices[fd].open ? devices[fd].gen : 0;
}

// Each letter serves one receiver socket, in the order pushed. Letters beyond the buffer are
// dropped.
void script_push(const char *letters, size_t n)
{
    for (size_t i = 0; i < n && script_len < sizeof script; i++)
        script[script_len++] = letters[i];
}

// Keeps the pointer, not a copy. A piece of 0 sets no limit of its own on what one recv() gives.
void set_input_answer(const uint8_t *data, size_t n, size_t piece)
{
    input_answer = data;
    input_answer_len = n;
    input_answer_piece = piece;
}

int receiver_connections() { return receiver_count; }
void set_read_mode(ReadMode mode) { read_mode = mode; }

void set_read_packets(int packets)
{
    // At least one packet, and no more than whole packets fit in RING_DATA_MAX.
    read_packets = packets < 1 ? 1 : packets > RING_DATA_MAX / TS_SIZE ? RING_DATA_MAX / TS_SIZE : packets;
}

void set_send_hook(send_hook h) { hook = h; }
void set_shutdown_hook(shutdown_hook h) { shut_hook = h; }

// Holds only when d is the sole demux in use: it expects exactly one open device, d's own, or none
// when d->fd is not above 0.
void check_demux(const demux_info *d)
{
    if (devices_open() != (d->fd > 0 ? 1 : 0) || (d->fd > 0 && !is_device(d->fd)))
        fail("device %d, %d devices open", d->fd, devices_open());
    if (d->pid_count < 0 || d->pid_count > DEMUX_PIDS)
        fail("pid_count %d", d->pid_count);
}

// The block is exactly as long as the text and its terminator, so AddressSanitizer reports a
// parser that reads even one byte past the end. The text stops at the first NUL in data, and the
// caller frees it.
char *exact_text(const uint8_t *data, size_t n)
{
    const uint8_t *nul = n ? (const uint8_t *)memchr(data, 0, n) : nullptr;
    const size_t len = nul ? (size_t)(nul - data) : n;
    char *text = (char *)malloc(len + 1);
    if (!text)
        fail("out of memory for %zu bytes of text", len);
    if (len)
        memcpy(text, data, len);
    text[len] = '\0';
    return text;
}

// Cuts without copying: the bytes "ab", NUL, NUL, "c" give the records "ab", an empty one and "c".
// A NUL at the very end adds no empty record.
bool next_record(const uint8_t **p, const uint8_t *end, const uint8_t **rec, size_t *len)
{
    if (*p >= end)
        return false;
    const uint8_t *nul = (const uint8_t *)memchr(*p, 0, end - *p);
    *rec = *p;
    *len = (size_t)((nul ? nul : end) - *p);
    *p = nul ? nul + 1 : end;
    return true;
}

}  // namespace shim

using namespace shim;

extern "C" {

int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    const size_t dir_len = strlen(ADAPTER_DIR);
    if (strncmp(path, ADAPTER_DIR, dir_len) != 0 || strncmp(path + dir_len, "/demux", 6) != 0) {
        const int fd = __real_open(path, flags, mode);
        const size_t root_len = strlen(cfg.www_root);
        // Files under the HTTP folder are real, and are only noted so that files_open() shows one
        // that was never closed.
        if (fd >= 0 && fd < FD_SETSIZE && root_len > 0 && strncmp(path, cfg.www_root, root_len) == 0) {
            files[fd] = true;
            file_open_count++;
        }
        return fd;
    }
    char *end = nullptr;
    long number = strtol(path + dir_len + 6, &end, 10);
    // Insists on at least one digit and nothing behind the number: "/demux3" is device 3, while
    // "/demux" and "/demux3x" don't exist. Numbers from DEVICE_MISSING_FROM on count as not
    // plugged in.
    if (*end != '\0' || end == path + dir_len + 6 || number < 0 || number >= DEVICE_MISSING_FROM) {
        errno = ENOENT;
        return -1;
    }
    int fd = dup(devnull);
    // The number is the index into devices, so one outside the table can't be used.
    if (fd < 0 || fd >= FD_SETSIZE)
        fail("cannot duplicate /dev/null (%d)", fd);
    devices[fd].open = true;
    devices[fd].number = (int)number;
    devices[fd].gen = ++device_gens;
    devices[fd].serial = 0;
    device_open_count++;
    return fd;
}

ssize_t __wrap_read(int fd, void *buf, size_t count)
{
    if (fake(fd))
        fail("read() on fake descriptor %d", fd);
    if (!is_device(fd))
        return __real_read(fd, buf, count);
    if (read_mode == ReadMode::fail) {
        // The error a DVB demux reports when its buffer overran.
        errno = EOVERFLOW;
        return -1;
    }
    // The whole count is checked, even when fewer packets are written, so a wrong size shows on
    // any read.
    if (__asan_region_is_poisoned(buf, count))
        fail("read() of %zu bytes from device %d into a smaller buffer", count, fd);
    // Only whole packets are given: with the default of 7, a count of 1000 gives five, 940 bytes.
    // Less than one packet gives 0.
    size_t packets = count / TS_SIZE;
    if (packets > (size_t)read_packets)
        packets = (size_t)read_packets;
    Device &d = devices[fd];
    for (size_t i = 0; i < packets; i++)
        make_packet((uint8_t *)buf + i * TS_SIZE, d, d.serial++);
    return (ssize_t)(packets * TS_SIZE);
}

int __wrap_close(int fd)
{
    if (Fake *f = fake(fd)) {
        // The slot stays known after a close, which is how a second close of the same descriptor
        // is caught.
        if (f->kind == Kind::free_slot)
            fail("close() of fake descriptor %d, which is not open", fd);
        receiver_open_count -= f->kind == Kind::receiver;
        client_open_count -= f->kind == Kind::client;
        f->kind = Kind::free_slot;
        return 0;
    }
    if (fd >= 0 && fd < FD_SETSIZE && devices[fd].open) {
        // The mark goes before the real close, as the number may be given out again for something
        // else right after it.
        devices[fd].open = false;
        device_open_count--;
    }
    if (fd >= 0 && fd < FD_SETSIZE && files[fd]) {
        files[fd] = false;
        file_open_count--;
    }
    return __real_close(fd);
}

ssize_t __wrap_send(int fd, const void *buf, size_t len, int flags)
{
    Fake *f = fake(fd);
    if (!f)
        return __real_send(fd, buf, len, flags);
    if (f->kind == Kind::free_slot)
        fail("send() of %zu bytes on fake descriptor %d, which is not open", len, fd);
    if (f->kind == Kind::receiver) {
        if (!f->connected)
            fail("send() on receiver connection %d before it connected", fd);
        // Each send is checked as one complete request, so a request split over two sends fails
        // here.
        check_request((const char *)buf, len);
        if (!f->sent) {
            const uint8_t *answer = nullptr;
            f->answer_len = answer_of((char)(f->behaviour | 0x20), &answer);
            f->eof = (f->behaviour | 0x20) == 'i';  // the input's answer is all the receiver sends
        }
        f->sent = true;
        // The request has been checked and marked as sent by now; this peer only lets the call
        // fail.
        if (f->behaviour == 'x' || f->behaviour == 'X') {
            errno = EPIPE;
            return -1;
        }
        return (ssize_t)len;
    }
    check_nonblocking(f, fd, flags, "send");
    // The bytes may not be touched here at all when no hook is set or the peer takes nothing, so a
    // bad buffer is looked for explicitly.
    if (__asan_region_is_poisoned(const_cast<void *>(buf), len))
        fail("send() of %zu bytes on client connection %d reads outside its buffer", len, fd);
    const size_t n = client_take(f, fd, len, "send");
    if (n == 0)
        return -1;
    if (f->stalled)
        f->room -= n;
    // The hook sees only the bytes the peer took, never the rest of a partial send.
    if (hook)
        hook(fd, (const uint8_t *)buf, n);
    return (ssize_t)n;
}

// One send of the joined iovec pieces: a fake client connection takes them
// as it takes a send (part of them, or none with EAGAIN, when its peer has
// stopped reading). The server has no UDP socket here (socket() refuses
// them), so a sendmsg() on anything else is a bug of the harness or server.
ssize_t __wrap_sendmsg(int fd, const msghdr *msg, int flags)
{
    Fake *f = fake(fd);
    if (!f)
        fail("sendmsg() on descriptor %d, which is no fake connection", fd);
    if (f->kind != Kind::client)
        fail("sendmsg() on fake descriptor %d, which is no open client connection", fd);
    if (msg->msg_name || msg->msg_namelen || msg->msg_control || msg->msg_controllen)
        fail("sendmsg() on client connection %d with an address or control data", fd);
    check_nonblocking(f, fd, flags, "sendmsg");
    static uint8_t joined[64 * 1024];
    size_t len = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++) {
        const iovec &v = msg->msg_iov[i];
        // An empty piece may have a null base, so it is passed over before the pointer is checked.
        if (v.iov_len == 0)
            continue;
        if (!v.iov_base || __asan_region_is_poisoned(v.iov_base, v.iov_len))
            fail("sendmsg() piece %zu of %zu bytes on client connection %d reads outside its buffer", i,
                 v.iov_len, fd);
        if (v.iov_len > sizeof joined - len)
            fail("sendmsg() of more than %zu bytes on client connection %d", sizeof joined, fd);
        memcpy(joined + len, v.iov_base, v.iov_len);
        len += v.iov_len;
    }
    // A partial send may end inside a piece: with pieces of 4 and 1316 bytes and room for 100, the
    // first goes whole and 96 bytes of the second.
    const size_t n = client_take(f, fd, len, "sendmsg");
    if (n == 0)
        return -1;
    if (f->stalled)
        f->room -= n;
    if (hook)
        hook(fd, joined, n);
    return (ssize_t)n;
}

int __wrap_sendmmsg(int fd, mmsghdr *msgs, unsigned count, int flags)
{
    (void)msgs;
    (void)flags;
    fail("sendmmsg() of %u datagrams on descriptor %d: no UDP socket is open in the fuzz model", count, fd);
}

ssize_t __wrap_sendfile(int out_fd, int in_fd, off_t *offset, size_t count)
{
    Fake *f = fake(out_fd);
    if (!f)
        return __real_sendfile(out_fd, in_fd, offset, count);
    if (f->kind != Kind::client)
        fail("sendfile() to fake descriptor %d, which is no open client connection", out_fd);
    if (!is_file(in_fd))
        fail("sendfile() from descriptor %d, which is no file being served", in_fd);
    // sendfile() takes no flags, so only O_NONBLOCK on the descriptor can satisfy the check.
    check_nonblocking(f, out_fd, 0, "sendfile");
    static uint8_t piece[64 * 1024];
    // One call moves 64 KiB at most, so big.ts needs at least two: 65536 and 4464 bytes.
    size_t n = client_take(f, out_fd, count < sizeof piece ? count : sizeof piece, "sendfile");
    if (n == 0)
        return -1;
    // As with the real call, a given offset is advanced and the file's own position stays; without
    // one the position moves.
    const ssize_t got = offset ? pread(in_fd, piece, n, *offset) : __real_read(in_fd, piece, n);
    if (got <= 0)
        return got;
    if (offset)
        *offset += got;
    // Charged with what was read, which near the end of the file can be less than the peer would
    // have taken.
    if (f->stalled)
        f->room -= (size_t)got;
    if (hook)
        hook(out_fd, piece, (size_t)got);
    return got;
}

ssize_t __wrap_recv(int fd, void *buf, size_t len, int flags)
{
    Fake *f = fake(fd);
    if (!f)
        return __real_recv(fd, buf, len, flags);
    if (f->kind == Kind::client) {
        check_nonblocking(f, fd, flags, "recv");
        // Checked before the inbox: a reset discards what the server had not read yet.
        if (f->reset) {
            errno = ECONNRESET;
            return -1;
        }
        if (inbox_empty(fd)) {
            if (f->eof)
                return 0;
            errno = EAGAIN;
            return -1;
        }
        return (ssize_t)inbox_take(fd, buf, len);
    }
    if (f->kind != Kind::receiver)
        fail("recv() on fake descriptor %d, which is not open", fd);
    if (!f->sent)
        fail("recv() on receiver connection %d before the request was sent", fd);
    const char b = (char)(f->behaviour | 0x20);
    if (b == 'k') {
        errno = EAGAIN;
        return -1;
    }
    if (b == 'c')
        return 0;
    const uint8_t *data = nullptr;
    // The answer is built again on each call, and answered marks the place to go on from.
    const size_t all = answer_of(b, &data);
    size_t n = all - f->answered;
    if (n == 0) {
        // Behind its answer the receiver keeps the connection open: text
        // comes as pushed, and 0 once it closed.
        if (!inbox_empty(fd))
            return (ssize_t)inbox_take(fd, buf, len);
        if (f->eof)
            return 0;
        errno = EAGAIN;
        return -1;
    }
    if (n > len)
        n = len;
    if (b == 'i' && input_answer_piece > 0 && n > input_answer_piece)
        n = input_answer_piece;
    // Cuts the answer at awkward places: with a large enough buffer the first call gives "HTTP/1.0
    // " and the second "200 OK", the line end and the "C" of the next line.
    if ((b == 'j' || b == 'u') && n > SCRIPT_PIECE)
        n = SCRIPT_PIECE;
    if (n > 0)
        memcpy(buf, data + f->answered, n);
    f->answered += n;
    return (ssize_t)n;
}

int __wrap_shutdown(int fd, int how)
{
    Fake *f = fake(fd);
    if (!f)
        return __real_shutdown(fd, how);
    if (f->kind != Kind::client)
        fail("shutdown() of fake descriptor %d, which is no open client connection", fd);
    // SHUT_RD alone is refused, since the model keeps track of the sending side only.
    if (how != SHUT_WR && how != SHUT_RDWR)
        fail("shutdown(%d, %d) leaves the sending side open", fd, how);
    // A repeated shutdown is accepted, but the hook hears of the first one only.
    if (!f->shut) {
        f->shut = true;
        if (shut_hook)
            shut_hook(fd);
    }
    return 0;
}

int __wrap_socket(int domain, int type, int protocol)
{
    // The mask removes SOCK_NONBLOCK and SOCK_CLOEXEC, which Linux lets callers add to the type.
    if ((domain == AF_INET || domain == AF_INET6) && (type & 0xF) == SOCK_DGRAM) {
        errno = EACCES;  // no UDP here: a UDP SETUP is refused, nothing leaves the process
        return -1;
    }
    if (domain != AF_INET || (type & 0xF) != SOCK_STREAM)
        return __real_socket(domain, type, protocol);
    // One letter is used up per TCP socket, even when no slot is free for it; a finished script
    // goes on with 's'. 'o' asks for a descriptor that doesn't fit an fd_set.
    const char behaviour = script_pos < script_len ? script[script_pos++] : 's';
    int fd = fake_alloc(Kind::receiver, (behaviour | 0x20) == 'o');
    if (fd < 0) {
        errno = EMFILE;
        return -1;
    }
    Fake *f = fake(fd);
    f->behaviour = behaviour;
    receiver_count++;
    return fd;
}

// A fake listener hands out the connections queued on it, oldest first:
// EAGAIN when none waits, ECONNABORTED (the peer gave up) when no fake
// descriptor is free for it.
int __wrap_accept(int fd, sockaddr *addr, socklen_t *len)
{
    Fake *l = fake(fd);
    if (!l)
        return __real_accept(fd, addr, len);
    if (l->kind != Kind::listener)
        fail("accept() on fake descriptor %d, which is no listener", fd);
    // Cleared first, so last_accepted() gives -1 after a failed accept and not the connection
    // before it.
    accepted = -1;
    Queue *q = &queues[l->queue];
    if (q->count == 0) {
        errno = EAGAIN;
        return -1;
    }
    // Copied before the move below overwrites the entry. From here on the connection is off the
    // queue, and lost if no descriptor is free.
    const Pending p = q->pending[0];
    q->count--;
    memmove(q->pending, q->pending + 1, sizeof q->pending[0] * (size_t)q->count);
    const int c = fake_alloc(Kind::client);
    if (c < 0) {
        errno = ECONNABORTED;
        return -1;
    }
    if (addr && len) {  // as the server's dual-stack listeners give it: an IPv4 peer mapped
        sockaddr_storage peer;
        const socklen_t n = peer_sockaddr(&p.peer, AF_INET6, p.peer.port, &peer);
        // As the kernel does, the address is cut to the caller's buffer, but the length reported
        // is the full one.
        memcpy(addr, &peer, *len < n ? *len : n);
        *len = n;
    }
    accepted = c;
    return c;
}

int __wrap_connect(int fd, const sockaddr *addr, socklen_t len)
{
    Fake *f = fake(fd);
    if (!f)
        return __real_connect(fd, addr, len);
    if (f->kind != Kind::receiver)
        fail("connect() on fake descriptor %d, which is no open receiver socket", fd);
    const char b = (char)(f->behaviour | 0x20);
    if (b == 'r') {
        errno = ECONNREFUSED;
        return -1;
    }
    // An upper-case letter makes the same peer connect slowly: on a non-blocking socket 's' is
    // connected at once and 'S' gives EINPROGRESS. On a blocking socket 'S' simply connects, and
    // 'w' times out. 'r' and 'R' were refused above.
    const bool in_progress = (f->behaviour >= 'A' && f->behaviour <= 'Z') || b == 'w';
    if (in_progress && (f->fl & O_NONBLOCK)) {
        f->connecting = true;
        errno = EINPROGRESS;
        return -1;
    }
    if (b == 'w') {
        errno = ETIMEDOUT;
        return -1;
    }
    f->connected = true;
    return 0;
}

int __wrap_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    Fake *f = fake(fd);
    if (!f)
        return __real_fcntl(fd, cmd, arg);
    if (f->kind == Kind::free_slot)
        fail("fcntl() on fake descriptor %d, which is not open", fd);
    if (cmd == F_GETFL)
        return f->fl;
    if (cmd == F_SETFL) {
        f->fl = (int)arg;
        return 0;
    }
    // Other commands succeed without effect; only the status flags are modelled.
    return 0;
}

int __wrap_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    Fake *f = fake(fd);
    if (!f)
        return __real_setsockopt(fd, level, name, value, len);
    if (f->kind == Kind::free_slot)
        fail("setsockopt() on fake descriptor %d, which is not open", fd);
    return 0;
}

int __wrap_getsockopt(int fd, int level, int name, void *value, socklen_t *len)
{
    Fake *f = fake(fd);
    if (!f)
        return __real_getsockopt(fd, level, name, value, len);
    if (f->kind == Kind::free_slot)
        fail("getsockopt() on fake descriptor %d, which is not open", fd);
    // The error reported is always 0: a refused or timed-out connection is told by connect()
    // itself, or by a select() that finds nothing.
    if (level == SOL_SOCKET && name == SO_ERROR && *len >= (socklen_t)sizeof(int)) {
        // A connect still in progress has finished by the time it is asked.
        f->connected = true;
        *(int *)value = 0;
        *len = sizeof(int);
    }
    return 0;
}

int __wrap_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *tv)
{
    // One fake descriptor in any set is enough to keep the call from the kernel, which doesn't
    // know these numbers.
    int fd = -1;
    for (int i = FAKE_FIRST; i < nfds && i < FD_SETSIZE; i++)
        if ((rd && FD_ISSET(i, rd)) || (wr && FD_ISSET(i, wr)) || (ex && FD_ISSET(i, ex)))
            fd = i;
    if (fd < 0)
        return __real_select(nfds, rd, wr, ex, tv);
    Fake *f = open_fake(fd);
    // The only wait on a fake descriptor that is played here is the one for a connect to finish,
    // with the descriptor in the write set.
    if (!f || f->kind != Kind::receiver || !wr || !FD_ISSET(fd, wr))
        fail("select() on fake descriptor %d outside a connect", fd);
    if (rd)
        FD_ZERO(rd);
    if (ex)
        FD_ZERO(ex);
    // The timeout is reported at once; no real time passes.
    if ((f->behaviour | 0x20) == 'w') {
        FD_ZERO(wr);
        return 0;
    }
    // wr is left as it was passed, so the descriptor's bit is still set and reads as ready.
    return 1;
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fake(fd))
        fail("ioctl() on fake descriptor %d", fd);
    if (!is_device(fd))
        return __real_ioctl(fd, request, arg);
    // DEVICE_BROKEN opens but refuses each request; DEVICE_NO_FILTER refuses only the PES filter.
    // Requests are compared as 32-bit values, because one that passed through an int could arrive
    // sign-extended.
    if (devices[fd].number == DEVICE_BROKEN ||
        (devices[fd].number == DEVICE_NO_FILTER && (unsigned)request == (unsigned)DMX_SET_PES_FILTER)) {
        errno = EINVAL;
        return -1;
    }
    switch ((unsigned)request) {
    case (unsigned)DMX_SET_BUFFER_SIZE:
        return 0;
    case (unsigned)DMX_SET_PES_FILTER: {
        dmx_pes_filter_params p;
        memcpy(&p, arg, sizeof p);
        return 0;
    }
    case (unsigned)DMX_ADD_PID:
    case (unsigned)DMX_REMOVE_PID: {
        uint16_t pid;
        memcpy(&pid, arg, sizeof pid);
        if (pid > 0x1FFF) {  // the kernel refuses PIDs beyond 13 bits
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    default:
        // What the kernel answers to a request the device doesn't know.
        errno = ENOTTY;
        return -1;
    }
}

// A ring's memory handed back reads as zeros again: the same without a page
// fault per page on its next use, run after run.
int __wrap_madvise(void *addr, size_t len, int advice)
{
    if (advice != MADV_DONTNEED)
        return __real_madvise(addr, len, advice);
    // Writes the range, so all of it must be mapped and writable, which the real call would not
    // need.
    memset(addr, 0, len);
    return 0;
}

}  // extern "C"

// Every target starts alike: the stand-in system is set up once per process.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    shim::init();
    return 0;
}
