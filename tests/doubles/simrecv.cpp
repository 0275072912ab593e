// simrecv: plays the receiver's web interface for dvbsu tests.
//
// It answers /web/stream and /web/zap requests from a table of services,
// keeps stream connections open (the server's em2 socket), feeds TS packets
// into the FIFO ADAPTERDIR/demux<N> named by the PID line it sent, and takes
// commands on standard input so a test can push later lines or close a
// stream connection on cue. Only POSIX and the C++ standard library are used,
// so the same source builds for the MIPS targets and runs under qemu-user.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPacket = 188;
constexpr size_t kChunkPackets = 7;
constexpr size_t kChunk = kPacket * kChunkPackets;
constexpr size_t kMaxRequest = 8192;
constexpr unsigned kFallbackKbits = 4000;
constexpr int kCyclePackets = 28;  // PAT, PMT, 26 data packets = 4 chunks
constexpr auto kCatchUpLimit = std::chrono::milliseconds(200);
constexpr auto kCloseWait = std::chrono::seconds(5);

const std::string kOkHeader = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kHalfHeader = "HTTP/1.0 200 OK\r\nContent-Ty";
const std::string kZapAnswer = "HTTP/1.0 200 OK\r\n\r\nOK\n";
const std::string kNotFound = "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot found\n";
const std::string kNoStreamBody = "=NO STREAM\n";
const std::string kErrorBody = "-SERVICE ERROR:-257\n";

enum class Mode { Lines, NoStream, Error, ErrorUnlessZapped, NoBody, Close, Hang, Half };

// How an answer goes out: its status and where it is cut into separate writes.
struct WritePlan {
    int status = 200;
    std::vector<size_t> at;  // cut before these offsets of the whole answer
    bool at_head = false;    // also cut where the body begins
    size_t every = 0;        // also cut every this many bytes (0: no)
    int pause_ms = 20;       // between two pieces
    std::optional<int> lock_ms;  // tuner-lock delay before the answer, whatever the profile
};

struct FilePlay;

// What to feed into the demux FIFO while a stream connection stays open.
struct FeedPlan {
    enum class Kind { None, Gen, File } kind = Kind::None;
    unsigned kbits = 0;
    std::string path;
    std::shared_ptr<const Bytes> data;      // file contents, whole packets
    std::shared_ptr<const FilePlay> play;   // how a feed plays the file
};

// One line of the table file.
struct Service {
    Mode mode = Mode::Error;
    std::string lines;  // decoded ARG for lines / errorunlesszapped
    FeedPlan stream;
    WritePlan write;
    bool clean = false;          // instant and clean even in the realistic profile
};

using Table = std::map<std::string, Service>;

struct Options {
    std::string listen = "127.0.0.1:0";
    std::string table;
    std::string log;
    std::string adapter = "/dev/dvb/adapter0";
    std::string portfile;
    bool real = false;  // the realistic profile (-m real)
    int lock_min_ms = 300, lock_max_ms = 1500;
    unsigned seed = 1;
};

// The PID line "+N:pid:name,..." as parsed from a body.
struct PidLine {
    int demux = 0;
    std::vector<std::pair<uint16_t, std::string>> pids;
};

class Feed;

// One accepted connection; fd is closed only by its handler thread.
struct Conn {
    int fd = -1;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;  // handler done and fd closed (under m)
    // A kept-open stream connection: its service, and its feed once a PID
    // line went out (in the answer or by a later `send`), under m.
    const Service *service = nullptr;
    std::string ref;
    std::unique_ptr<Feed> feed;
};

std::mutex g_out_mutex;
int g_log_fd = -1;

std::mutex g_reg_mutex;
std::condition_variable g_reg_cv;
std::multimap<std::string, std::shared_ptr<Conn>> g_streams;
std::set<std::shared_ptr<Conn>> g_all;
std::set<std::string> g_zapped;

int g_signal_pipe[2] = {-1, -1};
const Options *g_options = nullptr;  // set once in main, before the first connection

// ---------------------------------------------------------------- output

// Writes all of text to fd (a file or a socket: SIGPIPE is ignored), retrying
// on EINTR and short writes; false on error.
bool write_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Prints one line on stdout and flushes it at once.
void say(const std::string &line)
{
    std::lock_guard lk(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Prints one diagnostic line on stderr.
void complain(const std::string &line)
{
    std::lock_guard lk(g_out_mutex);
    std::fprintf(stderr, "simrecv: %s\n", line.c_str());
    std::fflush(stderr);
}

// Replaces CR and LF so a logged request stays on one line.
std::string one_line(std::string s)
{
    std::replace(s.begin(), s.end(), '\n', '?');
    std::replace(s.begin(), s.end(), '\r', '?');
    return s;
}

// Appends a request line to the log file (one write) and echoes it on stdout.
void record(const std::string &raw)
{
    std::string line = one_line(raw);
    {
        std::lock_guard lk(g_out_mutex);
        if (g_log_fd >= 0 && !write_all(g_log_fd, line + "\n"))
            std::fprintf(stderr, "simrecv: log write failed: %s\n", std::strerror(errno));
    }
    say(line);
}

// ---------------------------------------------------------------- text helpers

// Decodes the escapes \n \r \t \\ ; any other backslash stays as it is.
std::string decode_escapes(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char n = s[i + 1];
        if (n == 'n')
            out += '\n';
        else if (n == 'r')
            out += '\r';
        else if (n == 't')
            out += '\t';
        else if (n == '\\')
            out += '\\';
        else {
            out += '\\';
            out += n;
        }
        ++i;
    }
    return out;
}

// Value 0..15 of a hex digit, or -1.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes %XX sequences; a malformed one stays literal.
std::string percent_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Splits s at every sep.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Parses a whole unsigned number in the given base; nullopt if not all digits.
std::optional<unsigned long> parse_number(const std::string &s, int base)
{
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0' || s[0] == '-' || s[0] == '+')
        return std::nullopt;
    return v;
}

// Colon field `index` of ref read as hex, if present and within 1..0xFFFF.
std::optional<uint16_t> ref_hex_field(const std::string &ref, size_t index)
{
    std::vector<std::string> fields = split(ref, ':');
    if (index >= fields.size())
        return std::nullopt;
    std::optional<unsigned long> v = parse_number(fields[index], 16);
    if (!v || *v == 0 || *v > 0xFFFF)
        return std::nullopt;
    return static_cast<uint16_t>(*v);
}

// ---------------------------------------------------------------- MPEG-TS

// CRC-32/MPEG-2 (poly 0x04C11DB7, init all ones, no reflection, no final xor).
uint32_t crc32_mpeg(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Appends v as two big-endian bytes.
void put16(Bytes &out, unsigned v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Sets section_length from the size (keeping the flags above it) and appends
// the CRC over the section.
void finish_section(Bytes &sec)
{
    size_t length = sec.size() - 3 + 4;
    sec[1] = static_cast<uint8_t>((sec[1] & 0xF0) | ((length >> 8) & 0x0F));
    sec[2] = static_cast<uint8_t>(length);
    uint32_t crc = crc32_mpeg(sec.data(), sec.size());
    put16(sec, crc >> 16);
    put16(sec, crc & 0xFFFF);
}

// The start of a long-form section: table id, flags, id extension, version
// (current), section numbers.
Bytes section_head(uint8_t table_id, uint8_t flags, uint16_t extension, int version, uint8_t number = 0,
                   uint8_t last = 0)
{
    Bytes s = {table_id, flags, 0};
    put16(s, extension);
    s.push_back(static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)));
    s.push_back(number);
    s.push_back(last);
    return s;
}

// A program number and its PMT PID (program 0: the NIT PID).
using PatEntry = std::pair<uint16_t, uint16_t>;

// A PAT section listing programs.
Bytes make_pat(uint16_t tsid, const std::vector<PatEntry> &programs, int version = 0)
{
    Bytes s = section_head(0x00, 0xB0, tsid, version);
    for (const auto &[program, pid] : programs) {
        put16(s, program);
        put16(s, 0xE000 | pid);
    }
    finish_section(s);
    return s;
}

// Stream type for a PID name from the receiver's PID line.
uint8_t stream_type_for(const std::string &name)
{
    if (name == "video")
        return 0x02;
    if (name == "audio")
        return 0x03;
    if (name == "h264")
        return 0x1B;
    if (name == "h265" || name == "hevc")
        return 0x24;
    return 0x06;
}

// A PMT section listing es (pid, name); as many as fit in one packet.
Bytes make_pmt(uint16_t program, uint16_t pcr_pid, const std::vector<std::pair<uint16_t, std::string>> &es)
{
    Bytes s = section_head(0x02, 0xB0, program, 0);
    put16(s, 0xE000 | pcr_pid);
    put16(s, 0xF000);
    constexpr size_t kRoom = kPacket - 5 - 4;  // header + pointer field, CRC
    for (const auto &[pid, name] : es) {
        if (s.size() + 5 > kRoom)
            break;
        s.push_back(stream_type_for(name));
        put16(s, 0xE000 | pid);
        put16(s, 0xF000);
    }
    finish_section(s);
    return s;
}

// Writes the 4-byte TS header: sync, PUSI flag, PID, payload only, cc.
void put_header(uint8_t *pkt, uint16_t pid, bool unit_start, uint8_t cc)
{
    pkt[0] = 0x47;
    pkt[1] = static_cast<uint8_t>((unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    pkt[2] = static_cast<uint8_t>(pid);
    pkt[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
}

// Fills pkt with a section packet (pointer field 0, 0xFF stuffing).
void section_packet(uint8_t *pkt, uint16_t pid, uint8_t cc, const Bytes &section)
{
    put_header(pkt, pid, true, cc);
    pkt[4] = 0;
    size_t n = std::min(section.size(), kPacket - 5);
    std::memcpy(pkt + 5, section.data(), n);
    std::memset(pkt + 5 + n, 0xFF, kPacket - 5 - n);
}

// Fills pkt with a data packet carrying seq in bytes 4..7, the rest 0xAA.
void data_packet(uint8_t *pkt, uint16_t pid, uint8_t cc, uint32_t seq)
{
    put_header(pkt, pid, false, cc);
    pkt[4] = static_cast<uint8_t>(seq >> 24);
    pkt[5] = static_cast<uint8_t>(seq >> 16);
    pkt[6] = static_cast<uint8_t>(seq >> 8);
    pkt[7] = static_cast<uint8_t>(seq);
    std::memset(pkt + 8, 0xAA, kPacket - 8);
}

// A service's PIDs in its PID line: the first PMT, the elementary streams
// (PID 0 and the PAT left out) and the data PID, the first stream that is not
// the PMT (0x1FFF when there is none).
struct ServicePids {
    std::optional<uint16_t> pmt;
    uint16_t data = 0x1FFF;
    std::vector<std::pair<uint16_t, std::string>> es;
};

static ServicePids service_pids(const PidLine &line)
{
    ServicePids sp;
    for (const auto &[pid, name] : line.pids) {
        if (name == "pmt" && !sp.pmt)
            sp.pmt = pid;
        else if (pid != 0 && name != "pat")
            sp.es.emplace_back(pid, name);
    }
    for (const auto &e : sp.es) {
        if (e.first != sp.pmt.value_or(0x2000)) {
            sp.data = e.first;
            break;
        }
    }
    return sp;
}

// Built-in packet source: PAT, PMT, then data packets, in a fixed cycle.
class TsGenerator {
public:
    // Sets up the tables from the PID line and the REF's program / TS id fields.
    TsGenerator(const PidLine &line, const std::string &ref)
    {
        uint16_t program = ref_hex_field(ref, 3).value_or(1);
        uint16_t tsid = ref_hex_field(ref, 4).value_or(1);
        ServicePids sp = service_pids(line);
        pmt_pid_ = sp.pmt;
        data_pid_ = sp.data;
        const auto &es = sp.es;
        if (pmt_pid_) {
            pat_ = make_pat(tsid, {{program, *pmt_pid_}});
            pmt_ = make_pmt(program, data_pid_, es);
        }
    }

    // Writes the next 188-byte packet into pkt.
    void next(uint8_t *pkt)
    {
        int slot = static_cast<int>(seq_ % kCyclePackets);
        if (pmt_pid_ && slot == 0)
            section_packet(pkt, 0, cc_[0]++, pat_);
        else if (pmt_pid_ && slot == 1)
            section_packet(pkt, *pmt_pid_, cc_[*pmt_pid_]++, pmt_);
        else
            data_packet(pkt, data_pid_, cc_[data_pid_]++, seq_);
        ++seq_;
    }

private:
    std::optional<uint16_t> pmt_pid_;
    uint16_t data_pid_ = 0x1FFF;
    Bytes pat_, pmt_;
    std::map<uint16_t, uint8_t> cc_;
    uint32_t seq_ = 0;
};

// Appends a DVB string of one byte length and text.
void put_text(Bytes &out, const std::string &text)
{
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Appends a descriptor loop length (4 reserved bits, 12 bits) and the loop.
void put_loop(Bytes &out, const Bytes &loop)
{
    put16(out, 0xF000 | loop.size());
    out.insert(out.end(), loop.begin(), loop.end());
}

// One program of the simulated multiplex.
struct MuxProgram {
    uint16_t number;
    uint16_t pmt_pid;
    std::string name;
};

// An SDT (actual) section naming the programs as TV services.
Bytes make_sdt(uint16_t tsid, uint16_t onid, const std::vector<MuxProgram> &programs, int version)
{
    Bytes s = section_head(0x42, 0xF0, tsid, version);
    put16(s, onid);
    s.push_back(0xFF);
    for (const MuxProgram &p : programs) {
        put16(s, p.number);
        s.push_back(0xFD);  // EIT present/following here, no schedule
        Bytes d = {0x48, 0, 0x01};
        put_text(d, "simrecv");
        put_text(d, p.name);
        d[1] = static_cast<uint8_t>(d.size() - 2);
        s.push_back(static_cast<uint8_t>(0x80 | (d.size() >> 8)));  // running, not scrambled
        s.push_back(static_cast<uint8_t>(d.size()));
        s.insert(s.end(), d.begin(), d.end());
    }
    finish_section(s);
    return s;
}

// A NIT (actual) section: the network's name and this transport stream.
Bytes make_nit(uint16_t network, uint16_t tsid, uint16_t onid, int version)
{
    Bytes s = section_head(0x40, 0xF0, network, version);
    Bytes name = {0x40};
    put_text(name, "Simulated network");
    put_loop(s, name);
    Bytes ts;
    put16(ts, tsid);
    put16(ts, onid);
    put16(ts, 0xF000);
    put_loop(s, ts);
    finish_section(s);
    return s;
}

// An EIT present (number 0) or following (1) section of one service: one
// event of an hour with its short event descriptor.
Bytes make_eit(uint16_t service, uint16_t tsid, uint16_t onid, uint8_t number, int version)
{
    Bytes s = section_head(0x4E, 0xF0, service, version, number, 1);
    put16(s, tsid);
    put16(s, onid);
    s.insert(s.end(), {0x01, 0x4E});  // segment_last_section_number, last_table_id
    put16(s, 0x100 + number);         // event id
    put16(s, 61407);                  // 2027-01-02
    s.insert(s.end(), {static_cast<uint8_t>(0x18 + number), 0x00, 0x00, 0x01, 0x00, 0x00});
    Bytes d = {0x4D, 0, 'e', 'n', 'g'};
    put_text(d, number ? "Next programme" : "Test card");
    put_text(d, "");
    d[1] = static_cast<uint8_t>(d.size() - 2);
    uint8_t running = number ? 1 : 4;
    s.push_back(static_cast<uint8_t>((running << 5) | (d.size() >> 8)));
    s.push_back(static_cast<uint8_t>(d.size()));
    s.insert(s.end(), d.begin(), d.end());
    finish_section(s);
    return s;
}

// Fills pkt with an adaptation-only packet carrying pcr (27 MHz); cc is that
// of the PID's last payload packet, as it does not count here.
void pcr_packet(uint8_t *pkt, uint16_t pid, uint8_t cc, uint64_t pcr)
{
    put_header(pkt, pid, false, cc);
    pkt[3] = static_cast<uint8_t>(0x20 | (cc & 0x0F));
    std::memset(pkt + 4, 0xFF, kPacket - 4);
    pkt[4] = static_cast<uint8_t>(kPacket - 5);
    pkt[5] = 0x10;
    uint64_t base = (pcr / 300) & ((uint64_t{1} << 33) - 1);
    uint64_t ext = pcr % 300;
    pkt[6] = static_cast<uint8_t>(base >> 25);
    pkt[7] = static_cast<uint8_t>(base >> 17);
    pkt[8] = static_cast<uint8_t>(base >> 9);
    pkt[9] = static_cast<uint8_t>(base >> 1);
    pkt[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
    pkt[11] = static_cast<uint8_t>(ext);
}

// Fills pkt with a null packet.
void null_packet(uint8_t *pkt)
{
    put_header(pkt, 0x1FFF, false, 0);
    std::memset(pkt + 4, 0xFF, kPacket - 4);
}

// Built-in packet source of the realistic profile: the service's packets of
// TsGenerator (the same data numbers, so the same checks hold) inside a
// multiplex of several programs, scheduled by the stream's own clock: the
// multiplex's PAT on PID 0 and the PMTs every 100 ms (the other programs'
// every 400 ms), SDT and EIT present/following every 500 ms, NIT every
// second, a PCR on the data PID every 30 ms and a null packet in every 20.
class MuxGenerator {
public:
    // Sets up the multiplex from the PID line, the REF's program / TS id /
    // network fields and the rate that sets the clock (0: as for 4000).
    MuxGenerator(const PidLine &line, const std::string &ref, unsigned kbits)
        : kbits_(kbits ? kbits : kFallbackKbits)
    {
        uint16_t program = ref_hex_field(ref, 3).value_or(1);
        tsid_ = ref_hex_field(ref, 4).value_or(1);
        onid_ = ref_hex_field(ref, 5).value_or(1);
        ServicePids sp = service_pids(line);
        pmt_pid_ = sp.pmt;
        data_pid_ = sp.data;
        const auto &es = sp.es;
        std::vector<MuxProgram> programs;
        if (pmt_pid_) {
            programs.push_back({program, *pmt_pid_, "Service " + std::to_string(program)});
            own_pmt_ = make_pmt(program, data_pid_, es);
        }
        add_neighbours(programs, program, line);
        std::vector<PatEntry> pat = {{0, kNitPid}};
        for (const MuxProgram &p : programs)
            pat.emplace_back(p.number, p.pmt_pid);
        std::sort(pat.begin(), pat.end());
        pat_ = make_pat(tsid_, pat, kVersion);
        sdt_ = make_sdt(tsid_, onid_, programs, kVersion);
        nit_ = make_nit(onid_, tsid_, onid_, kVersion);
        if (pmt_pid_) {
            eit_[0] = make_eit(program, tsid_, onid_, 0, kVersion);
            eit_[1] = make_eit(program, tsid_, onid_, 1, kVersion);
        }
        seq_ = pmt_pid_ ? 2 : 0;
    }

    // Writes the next 188-byte packet into pkt.
    void next(uint8_t *pkt)
    {
        uint64_t now = packets_ * kPacket * 8 * 27000 / kbits_;  // 27 MHz ticks
        ++packets_;
        if (due(pcr_due_, now, kPcrTicks)) {
            pcr_packet(pkt, data_pid_, static_cast<uint8_t>(cc_[data_pid_] - 1), kPcrStart + now);
        } else if (due(pat_due_, now, kTableTicks)) {
            section_packet(pkt, 0, cc_[0]++, pat_);
        } else if (pmt_pid_ && due(pmt_due_, now, kTableTicks)) {
            section_packet(pkt, *pmt_pid_, cc_[*pmt_pid_]++, own_pmt_);
        } else if (due(sdt_due_, now, 5 * kTableTicks)) {
            section_packet(pkt, kSdtPid, cc_[kSdtPid]++, sdt_);
        } else if (pmt_pid_ && due(eit_due_, now, 5 * kTableTicks)) {
            section_packet(pkt, kEitPid, cc_[kEitPid]++, eit_[eit_next_]);
            eit_next_ ^= 1;
        } else if (due(nit_due_, now, 10 * kTableTicks)) {
            section_packet(pkt, kNitPid, cc_[kNitPid]++, nit_);
        } else if (!others_.empty() && due(other_due_, now, 4 * kTableTicks / others_.size())) {
            Other &o = others_[other_next_++ % others_.size()];
            section_packet(pkt, o.pid, cc_[o.pid]++, o.pmt);
        } else if (packets_ % kNullEvery == 0) {
            null_packet(pkt);
        } else {
            data_packet(pkt, data_pid_, cc_[data_pid_]++, seq_);
            ++seq_;
            if (pmt_pid_ && seq_ % kCyclePackets == 0)
                seq_ += 2;  // where TsGenerator sends its PAT and PMT
        }
    }

private:
    static constexpr uint16_t kNitPid = 0x10, kSdtPid = 0x11, kEitPid = 0x12;
    static constexpr int kVersion = 9;
    static constexpr uint64_t kTableTicks = 2700000;  // 100 ms
    static constexpr uint64_t kPcrTicks = 810000;     // 30 ms
    static constexpr uint64_t kPcrStart = 270000000;  // 10 s
    static constexpr uint64_t kNullEvery = 20;
    static constexpr int kNeighbours = 3;

    struct Other {
        uint16_t pid;
        Bytes pmt;
    };

    // Takes the next due time of a table sent every interval ticks: true when it is due now.
    static bool due(uint64_t &next, uint64_t now, uint64_t interval)
    {
        if (now < next)
            return false;
        next = std::max(next + interval, now + 1);
        return true;
    }

    // Adds the other programs of the multiplex (numbers after program, PMT
    // PIDs that the service's PID line does not use) and their PMTs.
    void add_neighbours(std::vector<MuxProgram> &programs, uint16_t program, const PidLine &line)
    {
        uint16_t pid = 0x1E00;
        for (int i = 1; i <= kNeighbours; ++i) {
            uint16_t number = static_cast<uint16_t>(program + i);
            if (number == 0)
                number = static_cast<uint16_t>(number + kNeighbours + 1);
            for (;; pid = static_cast<uint16_t>(pid + 0x10)) {
                auto used = [&](uint16_t p) {
                    return std::any_of(line.pids.begin(), line.pids.end(), [&](auto &e) { return e.first == p; });
                };
                if (!used(pid) && !used(static_cast<uint16_t>(pid + 1)) && !used(static_cast<uint16_t>(pid + 2)))
                    break;
            }
            programs.push_back({number, pid, "Service " + std::to_string(number)});
            uint16_t video = static_cast<uint16_t>(pid + 1);
            others_.push_back({pid, make_pmt(number, video, {{video, "video"}, {static_cast<uint16_t>(pid + 2), "audio"}})});
            pid = static_cast<uint16_t>(pid + 0x10);
        }
    }

    unsigned kbits_;
    uint16_t tsid_ = 1, onid_ = 1;
    std::optional<uint16_t> pmt_pid_;
    uint16_t data_pid_ = 0x1FFF;
    Bytes pat_, own_pmt_, sdt_, nit_, eit_[2];
    std::vector<Other> others_;
    std::map<uint16_t, uint8_t> cc_;
    uint64_t packets_ = 0;
    uint64_t pcr_due_ = 0, pat_due_ = 0, pmt_due_ = 0, sdt_due_ = 0, eit_due_ = 0, nit_due_ = 0, other_due_ = 0;
    size_t other_next_ = 0;
    int eit_next_ = 0;
    uint32_t seq_ = 0;
};

// The 27 MHz PCR of the packet at p, if it carries one.
std::optional<uint64_t> packet_pcr(const uint8_t *p)
{
    if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
        return std::nullopt;
    uint64_t base =
        (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) | (uint64_t{p[9]} << 1) | (p[10] >> 7);
    uint64_t ext = ((p[10] & 0x01u) << 8) | p[11];
    return base * 300 + ext;
}

// Bit rate in kbit/s from the first and last PCR of the first PCR PID; nullopt if none.
std::optional<unsigned> file_rate_kbits(const Bytes &data)
{
    std::optional<uint16_t> pcr_pid;
    uint64_t first = 0, last = 0;
    size_t first_at = 0, last_at = 0;
    for (size_t at = 0; at + kPacket <= data.size(); at += kPacket) {
        const uint8_t *p = data.data() + at;
        uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        std::optional<uint64_t> pcr = packet_pcr(p);
        if (!pcr || (pcr_pid && *pcr_pid != pid))
            continue;
        if (!pcr_pid) {
            pcr_pid = pid;
            first = *pcr;
            first_at = at;
        }
        last = *pcr;
        last_at = at;
    }
    if (!pcr_pid || last <= first || last_at <= first_at)
        return std::nullopt;
    uint64_t bits = static_cast<uint64_t>(last_at - first_at) * 8;
    uint64_t kbits = bits * 27000 / (last - first);  // bits / (ticks / 27e6) / 1000
    if (kbits == 0 || kbits > 1000000)
        return std::nullopt;
    return static_cast<unsigned>(kbits);
}

// What a looped file needs to join itself seamlessly: the duration of one
// lap (90 kHz) and, per PID, how far its continuity counter moves in a lap.
struct LapShift {
    uint64_t ticks = 0;
    std::vector<uint8_t> cc_step = std::vector<uint8_t>(0x2000, 0);
};

constexpr uint64_t kTimestampMask = (uint64_t{1} << 33) - 1;

// The PID of the packet at p.
uint16_t packet_pid(const uint8_t *p)
{
    return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// Where the payload of the packet at p begins (kPacket when it has none).
size_t payload_offset(const uint8_t *p)
{
    int afc = (p[3] >> 4) & 3;
    if (!(afc & 1))
        return kPacket;
    size_t at = (afc & 2) ? 5 + size_t{p[4]} : 4;
    return at < kPacket ? at : kPacket;
}

// Reads the 33-bit PES timestamp at q.
uint64_t read_timestamp(const uint8_t *q)
{
    return (uint64_t{q[0] & 0x0Eu} << 29) | (uint64_t{q[1]} << 22) | (uint64_t{q[2] & 0xFEu} << 14) |
           (uint64_t{q[3]} << 7) | (q[4] >> 1);
}

// Rewrites the 33-bit PES timestamp at q, keeping its prefix and marker bits.
void write_timestamp(uint8_t *q, uint64_t ts)
{
    q[0] = static_cast<uint8_t>((q[0] & 0xF1) | ((ts >> 29) & 0x0E));
    q[1] = static_cast<uint8_t>(ts >> 22);
    q[2] = static_cast<uint8_t>((q[2] & 0x01) | ((ts >> 14) & 0xFE));
    q[3] = static_cast<uint8_t>(ts >> 7);
    q[4] = static_cast<uint8_t>((q[4] & 0x01) | ((ts << 1) & 0xFE));
}

// The PES header's PTS and DTS offsets in the packet at p (0: absent).
std::pair<size_t, size_t> pes_timestamps(const uint8_t *p)
{
    size_t at = payload_offset(p);
    if (!(p[1] & 0x40) || at + 19 > kPacket || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
        return {0, 0};
    uint8_t id = p[at + 3];
    if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xFF || id == 0xF2 ||
        id == 0xF8)
        return {0, 0};  // no optional PES header
    int flags = p[at + 7] >> 6;
    size_t pts = (flags & 2) ? at + 9 : 0;
    size_t dts = flags == 3 ? at + 14 : 0;
    return {pts, dts};
}

// The lap of data: the decode times of a PID's PES starts give the span from
// the first to one frame after the last; the PID that carries the first PCR
// gives the lap (its pictures set the clock; an audio PES may hold fewer
// frames at the end), else the longest span; a file without timestamps: the
// PCRs' span stretched to the whole file.
LapShift measure_lap(const Bytes &data)
{
    LapShift lap;
    std::map<uint16_t, std::vector<uint64_t>> times;
    std::optional<uint16_t> clock_pid;
    for (size_t at = 0; at + kPacket <= data.size(); at += kPacket) {
        const uint8_t *p = data.data() + at;
        uint16_t pid = packet_pid(p);
        if (!clock_pid && packet_pcr(p))
            clock_pid = pid;
        if (payload_offset(p) < kPacket)
            lap.cc_step[pid] = static_cast<uint8_t>((lap.cc_step[pid] + 1) & 0x0F);
        auto [pts, dts] = pes_timestamps(p);
        if (pts)
            times[pid].push_back(read_timestamp(p + (dts ? dts : pts)));
    }
    for (const auto &[pid, t] : times) {
        if (t.size() < 2 || (clock_pid && times.count(*clock_pid) && times[*clock_pid].size() >= 2 && pid != *clock_pid))
            continue;
        uint64_t span = ((t.back() - t.front()) & kTimestampMask) + ((t.back() - t[t.size() - 2]) & kTimestampMask);
        lap.ticks = std::max(lap.ticks, span);
    }
    if (lap.ticks == 0) {
        if (std::optional<unsigned> kbits = file_rate_kbits(data))
            lap.ticks = static_cast<uint64_t>(data.size()) * 8 * 90 / *kbits;
    }
    return lap;
}

// Moves the packet at p (from the file) to lap number `lap`: its continuity
// counter, PCR, PTS and DTS go on from the laps before.
void shift_packet(uint8_t *p, const LapShift &shift, uint64_t lap)
{
    // A packet without payload keeps the counter of the one before it: moved alike.
    uint16_t pid = packet_pid(p);
    p[3] = static_cast<uint8_t>((p[3] & 0xF0) | ((p[3] + lap * shift.cc_step[pid]) & 0x0F));
    uint64_t ticks = shift.ticks * lap;
    if (std::optional<uint64_t> pcr = packet_pcr(p)) {
        uint64_t v = *pcr + ticks * 300;
        uint64_t base = (v / 300) & kTimestampMask, ext = v % 300;
        p[6] = static_cast<uint8_t>(base >> 25);
        p[7] = static_cast<uint8_t>(base >> 17);
        p[8] = static_cast<uint8_t>(base >> 9);
        p[9] = static_cast<uint8_t>(base >> 1);
        p[10] = static_cast<uint8_t>(((base & 1) << 7) | (p[10] & 0x7E) | (ext >> 8));
        p[11] = static_cast<uint8_t>(ext);
    }
    auto [pts, dts] = pes_timestamps(p);
    for (size_t at : {pts, dts})
        if (at)
            write_timestamp(p + at, (read_timestamp(p + at) + ticks) & kTimestampMask);
}

// A file as one feed plays it: its packets, how its laps join, the time
// between two chunks.
struct FilePlay {
    std::shared_ptr<const Bytes> data;
    LapShift lap;
    std::chrono::nanoseconds interval{0};
};

// The time between two chunks at kbits (0: as fast as the FIFO takes them).
std::chrono::nanoseconds chunk_interval(unsigned kbits)
{
    return std::chrono::nanoseconds(kbits ? static_cast<int64_t>(kChunk * 8ull * 1000000ull / kbits) : 0);
}

// How data is played at kbits; KBITS 0 is the file's own pace: one lap in
// the lap's duration, so that the clock it carries keeps up with the wall
// clock across laps (without timestamps: the rate of its PCRs).
std::shared_ptr<const FilePlay> file_play(std::shared_ptr<const Bytes> data, unsigned kbits)
{
    auto play = std::make_shared<FilePlay>();
    play->lap = measure_lap(*data);
    play->interval = chunk_interval(kbits ? kbits : file_rate_kbits(*data).value_or(kFallbackKbits));
    if (kbits == 0 && play->lap.ticks > 0)
        play->interval = std::chrono::nanoseconds(static_cast<int64_t>(
            static_cast<double>(kChunk) * static_cast<double>(play->lap.ticks) * 1e9 / 90000.0 /
            static_cast<double>(data->size())));
    play->data = std::move(data);
    return play;
}

// ---------------------------------------------------------------- PID line

// Parses "pid:name,pid:name" into line.pids; false on a malformed entry.
bool parse_pid_list(const std::string &list, PidLine &line)
{
    for (const std::string &entry : split(list, ',')) {
        if (entry.empty())
            continue;
        size_t colon = entry.find(':');
        std::optional<unsigned long> pid = parse_number(entry.substr(0, colon), 16);
        if (!pid || *pid > 0x1FFF)
            return false;
        std::string name = colon == std::string::npos ? "" : entry.substr(colon + 1);
        line.pids.emplace_back(static_cast<uint16_t>(*pid), name);
    }
    return true;
}

// The first "+N:pid:name,..." line of body, if any.
std::optional<PidLine> first_pid_line(const std::string &body)
{
    for (const std::string &text : split(body, '\n')) {
        if (text.size() < 3 || text[0] != '+')
            continue;
        size_t colon = text.find(':');
        if (colon == std::string::npos)
            continue;
        std::optional<unsigned long> n = parse_number(text.substr(1, colon - 1), 10);
        PidLine line;
        if (!n || *n > 255 || !parse_pid_list(text.substr(colon + 1), line))
            continue;
        line.demux = static_cast<int>(*n);
        return line;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- demux feed

// Writes chunks into a demux FIFO at a bit rate, in its own thread.
class Feed {
public:
    using Fill = std::function<void(uint8_t *)>;

    // Prepares a feed of fill's chunks into path, one every interval (0 = as fast as taken).
    Feed(std::string path, Fill fill, std::chrono::nanoseconds interval)
        : path_(std::move(path)), fill_(std::move(fill)), interval_(interval)
    {
    }

    // Stops and joins the writer thread.
    ~Feed()
    {
        stop();
        if (thread_.joinable())
            thread_.join();
        for (int fd : wake_)
            if (fd >= 0)
                ::close(fd);
    }

    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;

    // Starts the writer thread; false if the wake pipe cannot be made.
    bool start()
    {
        if (::pipe(wake_) != 0)
            return false;
        for (int fd : wake_)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Asks the writer to stop; wakes it from pacing or a full FIFO.
    void stop()
    {
        {
            std::lock_guard lk(m_);
            if (stop_)
                return;
            stop_ = true;
        }
        cv_.notify_all();
        if (wake_[1] >= 0)
            (void)!::write(wake_[1], "x", 1);
    }

private:
    // Opens the FIFO and writes paced chunks until stopped.
    void run()
    {
        int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            complain("cannot open " + path_ + ": " + std::strerror(errno));
            return;
        }
        pump(fd);
        ::close(fd);
    }

    // The write loop: fill, wait for the chunk's due time, write.
    void pump(int fd)
    {
        std::vector<uint8_t> chunk(kChunk);
        auto due = Clock::now();
        for (;;) {
            fill_(chunk.data());
            if (!wait_until(due) || !write_chunk(fd, chunk.data(), chunk.size()))
                return;
            due += interval_;
            auto now = Clock::now();
            if (now - due > kCatchUpLimit)
                due = now;  // no bursts after a stall
        }
    }

    // Sleeps until due; false if stopped meanwhile.
    bool wait_until(Clock::time_point due)
    {
        std::unique_lock lk(m_);
        return !cv_.wait_until(lk, due, [this] { return stop_; });
    }

    // True once stop() was called.
    bool stopped()
    {
        std::lock_guard lk(m_);
        return stop_;
    }

    // Writes n bytes, blocking on a full FIFO until it drains or stop(); false if stopped.
    bool write_chunk(int fd, const uint8_t *p, size_t n)
    {
        size_t off = 0;
        while (off < n) {
            if (stopped())
                return false;
            ssize_t w = ::write(fd, p + off, n - off);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno != EAGAIN) {
                complain("write " + path_ + ": " + std::strerror(errno));
                return false;
            }
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return false;
            if (fds[1].revents)
                return false;
        }
        return true;
    }

    std::string path_;
    Fill fill_;
    std::chrono::nanoseconds interval_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// A chunk source that loops over data (whole packets); from the second lap on
// each packet is shifted to join the lap before it.
Feed::Fill file_fill(std::shared_ptr<const FilePlay> play)
{
    struct Position {
        size_t at = 0;
        uint64_t lap = 0;
    };
    auto pos = std::make_shared<Position>();
    return [play, pos](uint8_t *chunk) {
        for (size_t i = 0; i < kChunkPackets; ++i) {
            uint8_t *p = chunk + i * kPacket;
            std::memcpy(p, play->data->data() + pos->at, kPacket);
            if (pos->lap)
                shift_packet(p, play->lap, pos->lap);
            pos->at += kPacket;
            if (pos->at >= play->data->size()) {
                pos->at = 0;
                ++pos->lap;
            }
        }
    };
}

// A chunk source of 7 packets per chunk from generator gen.
template <class Generator> Feed::Fill gen_fill(std::shared_ptr<Generator> gen)
{
    return [gen](uint8_t *chunk) {
        for (size_t i = 0; i < kChunkPackets; ++i)
            gen->next(chunk + i * kPacket);
    };
}

// The feed for a service whose answer was body; null when nothing to feed.
std::unique_ptr<Feed> make_feed(const Service &s, const std::string &body, const std::string &ref, const Options &opt,
                                bool real)
{
    if (s.stream.kind == FeedPlan::Kind::None)
        return nullptr;
    std::optional<PidLine> line = first_pid_line(body);
    if (!line) {
        complain("no +N: line in the answer for " + ref + ", nothing fed");
        return nullptr;
    }
    std::string path = opt.adapter + "/demux" + std::to_string(line->demux);
    const unsigned kbits = s.stream.kbits;
    if (s.stream.kind == FeedPlan::Kind::Gen && real)
        return std::make_unique<Feed>(path, gen_fill(std::make_shared<MuxGenerator>(*line, ref, kbits)),
                                      chunk_interval(kbits));
    if (s.stream.kind == FeedPlan::Kind::Gen)
        return std::make_unique<Feed>(path, gen_fill(std::make_shared<TsGenerator>(*line, ref)), chunk_interval(kbits));
    return std::make_unique<Feed>(path, file_fill(s.stream.play), s.stream.play->interval);
}

// ---------------------------------------------------------------- table

// The mode named by word, if known.
std::optional<Mode> parse_mode(const std::string &word)
{
    static const std::map<std::string, Mode> names = {
        {"lines", Mode::Lines},   {"nostream", Mode::NoStream},
        {"error", Mode::Error},   {"errorunlesszapped", Mode::ErrorUnlessZapped},
        {"nobody", Mode::NoBody}, {"close", Mode::Close},
        {"hang", Mode::Hang},     {"half", Mode::Half},
    };
    auto it = names.find(word);
    if (it == names.end())
        return std::nullopt;
    return it->second;
}

// Reads a whole file; nullopt if it cannot be read.
std::optional<Bytes> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return data;
}

// Resolves a relative path against the table file's folder.
std::string beside(const std::string &table, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    size_t slash = table.rfind('/');
    return slash == std::string::npos ? path : table.substr(0, slash + 1) + path;
}

// Loads file:PATH into plan, checking it holds whole packets; error text or "".
std::string load_stream_file(FeedPlan &plan, const std::string &table, unsigned kbits)
{
    plan.path = beside(table, plan.path);
    std::optional<Bytes> data = read_file(plan.path);
    if (!data)
        return "cannot read " + plan.path;
    if (data->empty() || data->size() % kPacket != 0)
        return plan.path + " is not whole 188-byte packets";
    for (size_t at = 0; at < data->size(); at += kPacket)
        if ((*data)[at] != 0x47)
            return plan.path + ": no sync byte at " + std::to_string(at);
    plan.data = std::make_shared<const Bytes>(std::move(*data));
    plan.play = file_play(plan.data, kbits);
    return "";
}

// Parses STREAM ("gen@KBITS" or "file:PATH@KBITS") into plan; error text or "".
std::string parse_stream(const std::string &field, const std::string &table, FeedPlan &plan)
{
    size_t at = field.rfind('@');
    if (at == std::string::npos)
        return "stream field needs @KBITS: " + field;
    std::optional<unsigned long> kbits = parse_number(field.substr(at + 1), 10);
    if (!kbits || *kbits > 1000000)
        return "bad KBITS in " + field;
    std::string what = field.substr(0, at);
    if (what == "gen") {
        plan.kind = FeedPlan::Kind::Gen;
        plan.kbits = static_cast<unsigned>(*kbits);
        return "";
    }
    if (what.rfind("file:", 0) != 0)
        return "stream must be gen@ or file: : " + field;
    plan.kind = FeedPlan::Kind::File;
    plan.path = what.substr(5);
    return load_stream_file(plan, table, static_cast<unsigned>(*kbits));
}

// Parses the cut offsets of "at=N,N,..." (a number, or "head") into plan; error text or "".
std::string parse_cuts(const std::string &list, WritePlan &plan)
{
    for (const std::string &item : split(list, ',')) {
        if (item == "head") {
            plan.at_head = true;
            continue;
        }
        std::optional<unsigned long> n = parse_number(item, 10);
        if (!n || *n == 0)
            return "bad offset in at=" + list;
        plan.at.push_back(*n);
    }
    return "";
}

// Parses one ";NAME=VALUE" option of MODE into plan; error text or "".
std::string parse_write_option(const std::string &opt, WritePlan &plan)
{
    size_t eq = opt.find('=');
    std::string name = opt.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
    if (name == "at")
        return parse_cuts(value, plan);
    std::optional<unsigned long> n = parse_number(value, 10);
    if (name == "every" && n && *n > 0)
        plan.every = *n;
    else if (name == "pause" && n && *n <= 60000)
        plan.pause_ms = static_cast<int>(*n);
    else if (name == "status" && n && *n >= 100 && *n <= 999)
        plan.status = static_cast<int>(*n);
    else if (name == "lock" && n && *n <= 60000)
        plan.lock_ms = static_cast<int>(*n);
    else
        return "bad option " + opt;
    return "";
}

// Parses one table line into ref and service; error text or "".
std::string parse_table_line(const std::string &text, const std::string &table, std::string &ref, Service &service)
{
    std::vector<std::string> f = split(text, '\t');
    if (f.size() < 2 || f.size() > 4)
        return "expected REF<TAB>MODE<TAB>ARG[<TAB>STREAM]";
    std::vector<std::string> options = split(f[1], ';');
    std::optional<Mode> mode = parse_mode(options[0]);
    if (!mode)
        return "unknown mode " + options[0];
    for (size_t i = 1; i < options.size(); ++i) {
        if (options[i] == "clean") {
            service.clean = true;
            continue;
        }
        std::string error = parse_write_option(options[i], service.write);
        if (!error.empty())
            return error;
    }
    bool needs_arg = *mode == Mode::Lines || *mode == Mode::ErrorUnlessZapped;
    if (needs_arg && f.size() < 3)
        return "mode " + f[1] + " needs ARG";
    ref = f[0];
    service.mode = *mode;
    if (needs_arg)
        service.lines = decode_escapes(f[2]);
    return f.size() == 4 ? parse_stream(f[3], table, service.stream) : "";
}

// Reads the table file; exits with status 2 on the first bad line.
Table load_table(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        complain("cannot read table " + path);
        std::exit(2);
    }
    Table table;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#')
            continue;
        std::string ref;
        Service service;
        std::string error = parse_table_line(text, path, ref, service);
        if (!error.empty()) {
            complain(path + ":" + std::to_string(number) + ": " + error);
            std::exit(2);
        }
        table[ref] = std::move(service);
    }
    return table;
}

// ---------------------------------------------------------------- requests

struct Request {
    enum class Kind { Stream, Zap, Other } kind = Kind::Other;
    std::string ref;   // decoded
    std::string path;  // as sent
};

// Reads until the blank line ending the request head; false if the peer left first with nothing.
bool read_request(int fd, std::string &head)
{
    char buf[2048];
    while (head.size() < kMaxRequest) {
        if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos)
            return true;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return head.find('\n') != std::string::npos;
        head.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The value of query parameter name in path, if present.
std::optional<std::string> query_param(const std::string &path, const std::string &name)
{
    size_t q = path.find('?');
    if (q == std::string::npos)
        return std::nullopt;
    for (const std::string &p : split(path.substr(q + 1), '&')) {
        if (p.compare(0, name.size() + 1, name + "=") == 0)
            return p.substr(name.size() + 1);
    }
    return std::nullopt;
}

// Classifies the request head by its path.
Request parse_request(const std::string &head)
{
    Request r;
    std::string line = head.substr(0, head.find_first_of("\r\n"));
    std::vector<std::string> words = split(line, ' ');
    r.path = words.size() >= 2 ? words[1] : line;
    if (words.empty() || words[0] != "GET" || words.size() < 2)
        return r;
    std::string base = r.path.substr(0, r.path.find('?'));
    std::optional<std::string> value;
    if (base == "/web/stream" && (value = query_param(r.path, "StreamService")))
        r.kind = Request::Kind::Stream;
    else if (base == "/web/zap" && (value = query_param(r.path, "sRef")))
        r.kind = Request::Kind::Zap;
    if (value)
        r.ref = percent_decode(*value);
    return r;
}

// ---------------------------------------------------------------- stream connections

// Reads and discards until the peer closes (or the socket is shut down).
void wait_peer_close(int fd)
{
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
    }
}

// Registers a stream connection of service s under ref, so that send/close
// commands find it as soon as its answer has gone out.
void register_stream(const std::shared_ptr<Conn> &c, const std::string &ref, const Service &s)
{
    {
        std::lock_guard lk(c->m);
        c->service = &s;
        c->ref = ref;
    }
    std::lock_guard lk(g_reg_mutex);
    g_streams.emplace(ref, c);
}

// Starts the feed of c's service for text that went out on c, unless one runs
// already or text holds no PID line. Called with c->m held.
void start_feed_locked(Conn &c, const std::string &text)
{
    if (c.feed || !c.service || !g_options)
        return;
    if (c.service->stream.kind == FeedPlan::Kind::None || !first_pid_line(text))
        return;
    c.feed = make_feed(*c.service, text, c.ref, *g_options, g_options->real && !c.service->clean);
    if (c.feed && !c.feed->start()) {
        complain("cannot start the feed for " + c.ref);
        c.feed.reset();
    }
}

// Keeps a registered stream connection open under ref, feeding while it lasts
// (from the answer's PID line, or from one a later `send` writes).
void hold(const std::shared_ptr<Conn> &c, const std::string &ref, const std::string &answered)
{
    {
        std::lock_guard lk(c->m);
        start_feed_locked(*c, answered);
    }
    wait_peer_close(c->fd);
    std::unique_ptr<Feed> feed;
    {
        std::lock_guard lk(c->m);
        feed = std::move(c->feed);
    }
    feed.reset();
    {
        std::lock_guard lk(g_reg_mutex);
        for (auto it = g_streams.begin(); it != g_streams.end(); ++it) {
            if (it->second == c) {
                g_streams.erase(it);
                break;
            }
        }
    }
    say("closed " + ref);
}

// The body a lines-like service answers with right now.
std::string body_for(const Service &s, const std::string &ref)
{
    if (s.mode == Mode::Lines)
        return s.lines;
    if (s.mode == Mode::NoStream)
        return kNoStreamBody;
    if (s.mode == Mode::ErrorUnlessZapped) {
        std::lock_guard lk(g_reg_mutex);
        if (g_zapped.count(ref))
            return s.lines;
    }
    return kErrorBody;
}

// The answer's head for a status: the 200 head as it always was, else the same
// form with the status and its reason.
std::string head_for(int status)
{
    if (status == 200)
        return kOkHeader;
    static const std::map<int, std::string> reasons = {
        {404, "Not Found"}, {500, "Internal Server Error"}, {503, "Service Unavailable"}};
    auto it = reasons.find(status);
    return "HTTP/1.0 " + std::to_string(status) + " " + (it == reasons.end() ? "Status" : it->second) +
           "\r\nContent-Type: text/plain\r\n\r\n";
}

// The offsets, inside (0, size), where plan cuts an answer whose body starts at body_at.
std::vector<size_t> cuts_of(const WritePlan &plan, size_t size, size_t body_at)
{
    std::set<size_t> cuts(plan.at.begin(), plan.at.end());
    if (plan.at_head)
        cuts.insert(body_at);
    for (size_t at = plan.every; plan.every && at < size; at += plan.every)
        cuts.insert(at);
    std::vector<size_t> out;
    for (size_t at : cuts)
        if (at > 0 && at < size)
            out.push_back(at);
    return out;
}

// Writes head + body in the pieces plan cuts, pausing between them; false on error.
bool write_answer(int fd, const WritePlan &plan, const std::string &head, const std::string &body)
{
    const std::string text = head + body;
    size_t from = 0;
    for (size_t at : cuts_of(plan, text.size(), head.size())) {
        if (!write_all(fd, text.substr(from, at - from)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(plan.pause_ms));
        from = at;
    }
    return write_all(fd, text.substr(from));
}

// Answers a stream request for ref as its table entry says.
void answer_stream(const std::shared_ptr<Conn> &c, const std::string &ref, const Table &table)
{
    static const Service unknown;  // answered like error
    auto it = table.find(ref);
    const Service &s = it == table.end() ? unknown : it->second;
    const std::string head = head_for(s.write.status);
    switch (s.mode) {
    case Mode::Close: return;
    case Mode::NoBody: write_answer(c->fd, s.write, head, ""); return;
    case Mode::Hang:
        register_stream(c, ref, s);
        hold(c, ref, "");
        return;
    case Mode::Half:
        register_stream(c, ref, s);
        write_answer(c->fd, s.write, kHalfHeader, "");
        hold(c, ref, "");
        return;
    default: break;
    }
    std::string body = body_for(s, ref);
    register_stream(c, ref, s);
    const bool sent = write_answer(c->fd, s.write, head, body);
    hold(c, ref, sent ? body : "");
}

// Records a zap of ref and answers OK.
void answer_zap(const std::shared_ptr<Conn> &c, const std::string &ref)
{
    {
        std::lock_guard lk(g_reg_mutex);
        g_zapped.insert(ref);
    }
    write_all(c->fd, kZapAnswer);
}

// Closes the connection's socket and tells waiters it is done.
void finish_conn(const std::shared_ptr<Conn> &c)
{
    {
        std::lock_guard lk(c->m);
        ::close(c->fd);
        c->finished = true;
    }
    c->cv.notify_all();
}

// The tuner-lock delay before answering a stream or zap request for ref: the
// service's lock=MS, else in the realistic profile the next draw from the
// -L range (a fixed sequence for a seed), else none.
std::chrono::milliseconds lock_delay(const Table &table, const std::string &ref)
{
    static std::mutex m;
    static std::minstd_rand draws(g_options->seed ? g_options->seed : 1);
    auto it = table.find(ref);
    if (it != table.end() && it->second.write.lock_ms)
        return std::chrono::milliseconds(*it->second.write.lock_ms);
    if (!g_options->real || (it != table.end() && it->second.clean))
        return std::chrono::milliseconds(0);
    std::lock_guard lk(m);
    int span = g_options->lock_max_ms - g_options->lock_min_ms + 1;
    return std::chrono::milliseconds(g_options->lock_min_ms + static_cast<int>(draws() % static_cast<unsigned>(span)));
}

// Waits out delay before answering on fd; false when the peer left (or the
// socket was shut down) meanwhile.
bool wait_lock(int fd, std::chrono::milliseconds delay)
{
    const auto end = Clock::now() + delay;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        pollfd p = {fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        char byte;
        ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        std::this_thread::sleep_until(end);  // more bytes of a request: nothing to watch for
    }
    return true;
}

// Serves one accepted connection from request to close.
void handle_conn(std::shared_ptr<Conn> c, const Table &table)
{
    std::string head;
    if (read_request(c->fd, head)) {
        Request r = parse_request(head);
        bool tuning = r.kind == Request::Kind::Stream || r.kind == Request::Kind::Zap;
        if (tuning)
            record((r.kind == Request::Kind::Stream ? "stream " : "zap ") + r.ref);
        if (tuning && !wait_lock(c->fd, lock_delay(table, r.ref))) {
            // the server gave up during the lock: nothing to answer
        } else if (r.kind == Request::Kind::Stream) {
            answer_stream(c, r.ref, table);
        } else if (r.kind == Request::Kind::Zap) {
            answer_zap(c, r.ref);
        } else {
            record("other " + r.path);
            write_all(c->fd, kNotFound);
        }
    }
    finish_conn(c);
    std::lock_guard lk(g_reg_mutex);
    g_all.erase(c);
    g_reg_cv.notify_all();
}

// Sets TCP_NODELAY and close-on-exec on an accepted socket.
void tune_socket(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Accepts one connection and starts its handler thread.
void accept_one(int listen_fd, const Table &table)
{
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            complain(std::string("accept: ") + std::strerror(errno));
        return;
    }
    tune_socket(fd);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    {
        std::lock_guard lk(g_reg_mutex);
        g_all.insert(c);
    }
    std::thread(handle_conn, c, std::cref(table)).detach();
}

// The open stream connections of ref.
std::vector<std::shared_ptr<Conn>> streams_of(const std::string &ref)
{
    std::lock_guard lk(g_reg_mutex);
    std::vector<std::shared_ptr<Conn>> out;
    auto [from, to] = g_streams.equal_range(ref);
    for (auto it = from; it != to; ++it)
        out.push_back(it->second);
    return out;
}

// Shuts down c's socket (both ways) if it is still open.
void shut(const std::shared_ptr<Conn> &c)
{
    std::lock_guard lk(c->m);
    if (!c->finished)
        ::shutdown(c->fd, SHUT_RDWR);
}

// Waits (bounded) until c's handler has closed it.
void wait_finished(const std::shared_ptr<Conn> &c)
{
    std::unique_lock lk(c->m);
    if (!c->cv.wait_for(lk, kCloseWait, [&] { return c->finished; }))
        complain("a connection did not finish in time");
}

// ---------------------------------------------------------------- commands

// `send REF TEXT`: writes decoded TEXT on every open stream connection of ref;
// a PID line in it starts the service's feed if none runs yet.
void command_send(const std::string &ref, const std::string &text)
{
    std::vector<std::shared_ptr<Conn>> conns = streams_of(ref);
    if (conns.empty())
        complain("send: no open stream connection for " + ref);
    std::string bytes = decode_escapes(text);
    for (const auto &c : conns) {
        std::lock_guard lk(c->m);
        if (c->finished)
            continue;
        if (!write_all(c->fd, bytes))
            complain("send: " + std::string(std::strerror(errno)));
        else
            start_feed_locked(*c, bytes);
    }
}

// `close REF`: closes every open stream connection of ref and waits for each.
void command_close(const std::string &ref)
{
    std::vector<std::shared_ptr<Conn>> conns = streams_of(ref);
    if (conns.empty())
        complain("close: no open stream connection for " + ref);
    for (const auto &c : conns)
        shut(c);
    for (const auto &c : conns)
        wait_finished(c);
}

// Runs one command line; false for quit.
bool run_command(const std::string &line)
{
    size_t sp = line.find(' ');
    std::string word = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (word == "quit") {
        say("done " + line);
        return false;
    }
    if (word == "send") {
        size_t sp2 = rest.find(' ');
        command_send(percent_decode(rest.substr(0, sp2)), sp2 == std::string::npos ? "" : rest.substr(sp2 + 1));
    } else if (word == "close") {
        command_close(percent_decode(rest));
    } else {
        complain("unknown command: " + line);
    }
    say("done " + line);
    return true;
}

// Reads what stdin has and runs complete lines; false for quit. Sets eof at end of input.
bool read_commands(std::string &pending, bool &eof)
{
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0) {
        eof = true;
        if (!pending.empty())
            pending += '\n';
    } else {
        pending.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && !run_command(line))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- setup

// Prints usage and exits with status 2.
[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: simrecv -l HOST:PORT -t TABLEFILE [-g LOGFILE] [-a ADAPTERDIR] [-P PORTFILE]\n"
                         "               [-m clean|real] [-L MS|MIN-MAX] [-S SEED]\n");
    std::exit(2);
}

// Reads -L's "MS" or "MIN-MAX" (milliseconds, at most a minute) into opt; false if malformed.
bool parse_lock_range(const std::string &value, Options &opt)
{
    size_t dash = value.find('-');
    std::optional<unsigned long> lo = parse_number(value.substr(0, dash), 10);
    std::optional<unsigned long> hi = dash == std::string::npos ? lo : parse_number(value.substr(dash + 1), 10);
    if (!lo || !hi || *lo > *hi || *hi > 60000)
        return false;
    opt.lock_min_ms = static_cast<int>(*lo);
    opt.lock_max_ms = static_cast<int>(*hi);
    return true;
}

// Parses the command line into options.
Options parse_options(int argc, char **argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc)
            usage();
        std::string value = argv[++i];
        if (flag == "-l")
            opt.listen = value;
        else if (flag == "-t")
            opt.table = value;
        else if (flag == "-g")
            opt.log = value;
        else if (flag == "-a")
            opt.adapter = value;
        else if (flag == "-P")
            opt.portfile = value;
        else if (flag == "-m" && (value == "real" || value == "clean"))
            opt.real = value == "real";
        else if (flag == "-L" && parse_lock_range(value, opt))
            continue;
        else if (flag == "-S" && parse_number(value, 10) && *parse_number(value, 10) <= 0xFFFFFFFFul)
            opt.seed = static_cast<unsigned>(*parse_number(value, 10));
        else
            usage();
    }
    if (opt.table.empty())
        usage();
    return opt;
}

// Splits "HOST:PORT" (HOST may be "[v6]") into its parts; false if malformed.
bool split_host_port(const std::string &hp, std::string &host, std::string &port)
{
    size_t colon = hp.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !port.empty();
}

// Binds and listens on host:port; the listening socket, or -1.
int open_listener(const std::string &host, const std::string &port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// The port a bound socket listens on, or -1.
int bound_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return -1;
}

// Writes "PORT\n" to path via a temporary name and rename; false on error.
bool write_port_file(const std::string &path, int port)
{
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, std::to_string(port) + "\n");
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(tmp.c_str());
    return false;
}

// Signal handler: wakes the main loop through the signal pipe.
extern "C" void on_signal(int)
{
    int saved = errno;
    (void)!::write(g_signal_pipe[1], "s", 1);
    errno = saved;
}

// Ignores SIGPIPE and routes SIGTERM/SIGINT to the signal pipe; false on error.
bool install_signals()
{
    if (::pipe(g_signal_pipe) != 0)
        return false;
    for (int fd : g_signal_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

// Opens the log file for appending; exits with status 2 on failure.
void open_log(const std::string &path)
{
    if (path.empty())
        return;
    g_log_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_log_fd >= 0)
        return;
    complain("cannot open log " + path + ": " + std::strerror(errno));
    std::exit(2);
}

// Listens as opt says, announces the port; the listening socket (exits on failure).
int start_listening(const Options &opt)
{
    std::string host, port;
    if (!split_host_port(opt.listen, host, port))
        usage();
    int fd = open_listener(host, port);
    int actual = fd >= 0 ? bound_port(fd) : -1;
    if (actual < 0) {
        complain("cannot listen on " + opt.listen + ": " + std::strerror(errno));
        std::exit(2);
    }
    if (!opt.portfile.empty() && !write_port_file(opt.portfile, actual)) {
        complain("cannot write port file " + opt.portfile);
        std::exit(2);
    }
    std::string shown = opt.listen.substr(0, opt.listen.rfind(':'));
    say("listening " + shown + ":" + std::to_string(actual));
    return fd;
}

// Accepts connections and runs commands until quit or a signal.
void serve(int listen_fd, const Table &table)
{
    std::string pending;
    bool eof = false;
    for (;;) {
        pollfd fds[3] = {{listen_fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        nfds_t count = eof ? 2 : 3;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            complain(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN)
            accept_one(listen_fd, table);
        if (!eof && fds[2].revents && !read_commands(pending, eof))
            return;
    }
}

// Closes every connection and waits (bounded) for the handler threads to end.
void shut_down_all()
{
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lk(g_reg_mutex);
        conns.assign(g_all.begin(), g_all.end());
    }
    for (const auto &c : conns)
        shut(c);
    std::unique_lock lk(g_reg_mutex);
    if (!g_reg_cv.wait_for(lk, kCloseWait, [] { return g_all.empty(); }))
        complain("some connections did not finish in time");
}

}  // namespace

// simrecv -l HOST:PORT -t TABLEFILE [-g LOGFILE] [-a ADAPTERDIR] [-P PORTFILE] [-m clean|real] [-L MS|MIN-MAX] [-S SEED]
int main(int argc, char **argv)
{
    Options opt = parse_options(argc, argv);
    Table table = load_table(opt.table);
    g_options = &opt;
    open_log(opt.log);
    if (!install_signals()) {
        complain("cannot install signal handlers");
        return 2;
    }
    int listen_fd = start_listening(opt);
    serve(listen_fd, table);
    ::close(listen_fd);
    shut_down_all();
    std::fflush(nullptr);
    // Detached handler threads may still be unwinding; skip static destructors.
    std::_Exit(0);
}
