/*
 * Gives tests a controlled environment: temporary FIFO adapters, captured output, loopback
 * sockets, a small HTTP responder, table checks and generated PMT packets. The responder runs its
 * own thread, which accepts connections, records each request in conns_ and answers from a script
 * or, in receiver mode, from bodies registered by reference. Tests and that thread share conns_
 * and the body maps under mu_. Descriptors and directories handed out by the helpers belong to the
 * caller, who must close or remove them.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/settings.h"
#include "server_state.h"

void reset_server_state()
{
    clear_server_tables();
    settings_edit()->verbose = 16;
}

// Returns an empty string and leaves the setting alone if no directory can be made. Keep count at
// 32 or below, because remove_adapter unlinks only demux0 to demux31 and rmdir needs an empty
// directory.
std::string make_fifo_adapter(int count)
{
    char tmpl[] = "/tmp/dvbsu-unit-XXXXXX";
    // mkdtemp fills in the template in place, so dir points into the local tmpl and must be copied
    // before returning.
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        return "";
    for (int i = 0; i < count; i++) {
        std::string p = std::string(dir) + "/demux" + std::to_string(i);
        mkfifo(p.c_str(), 0600);
    }
    snprintf(settings_edit()->demux_adapter_dir, sizeof settings_edit()->demux_adapter_dir, "%s", dir);
    return dir;
}

void remove_adapter(const std::string &dir)
{
    // The number of FIFOs is not remembered, so every possible index is tried; unlinking a missing
    // name simply fails.
    for (int i = 0; i < 32; i++)
        unlink((dir + "/demux" + std::to_string(i)).c_str());
    rmdir(dir.c_str());
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {}

OutputCapture::~OutputCapture()
{
    // stop() sets saved_ back to -1, so a capture already ended by hand is not ended again.
    if (saved_ >= 0)
        stop();
}

void OutputCapture::start()
{
    // Text buffered before the capture must leave now, or it would be flushed into the capture
    // file later.
    fflush(stdout);
    fflush(stderr);
    char tmpl[] = "/tmp/dvbsu-capture-XXXXXX";
    file_ = mkstemp(tmpl);
    // The open descriptor keeps the nameless file alive, and closing it frees the storage.
    unlink(tmpl);
    // dup2 replaces what fd_ refers to, so this duplicate is the only way back to the original
    // target.
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

std::string OutputCapture::stop()
{
    // Flush while fd_ still leads to the file, otherwise buffered output would miss the capture
    // and reach the original target.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::string out;
    // file_ and the redirected fd_ shared one file offset, which the writes left at the end.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(file_);
    file_ = -1;
    return out;
}

bool make_socket_pair(int fds[2])
{
    return socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0;
}

bool fd_is_open(int fd)
{
    // F_GETFD only reads descriptor flags, so the probe changes nothing and fails on a closed
    // descriptor.
    return fcntl(fd, F_GETFD) != -1;
}

// A file that cannot be opened gives the same empty string as an empty one. Reading to the end
// without asking for the size also suits /proc files.
std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fd);
    return out;
}

bool fakedmx_loaded()
{
    return read_file("/proc/self/maps").find("libfakedmx") != std::string::npos;
}

// Takes what is already queued without waiting, ending on an empty queue, a closed peer or an
// error. max is checked between reads, so it is a stopping threshold: with max 10 and 100 bytes
// queued on a stream, all 100 come back.
std::string read_available(int fd, size_t max)
{
    std::string out;
    char buf[65536];
    while (out.size() < max) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

// ---- Descriptor count, loopback sockets and a loopback responder ----
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>

int count_open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    // Skips "." and "..". With 0, 1 and 2 open, the listing also shows the directory's descriptor,
    // so n is 4 and the result 3.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

sockaddr_in loopback_addr(int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int local_port(int fd)
{
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, (sockaddr *)&a, &len) < 0)
        return -1;
    return ntohs(a.sin_port);
}

// Binding to port 0 lets the kernel pick a free port, which local_port then reads back into *port
// in host byte order.
int loopback_socket(int type, int *port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback_addr(0);
    if (bind(fd, (sockaddr *)&a, sizeof a) < 0 || (*port = local_port(fd)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket is bound but never listens, so connections are refused. Keep the returned descriptor
// open to hold the port.
int refused_loopback_port(int *port)
{
    return loopback_socket(SOCK_STREAM, port);
}

const char NO_SERVICE[] = "-SERVICE ERROR:-257\n";

LoopbackResponder::LoopbackResponder(std::vector<Reply> script)
    : LoopbackResponder(std::move(script), false)
{
}

LoopbackResponder::LoopbackResponder() : LoopbackResponder({}, true) {}

LoopbackResponder::LoopbackResponder(std::vector<Reply> script, bool receiver)
    : script_(std::move(script)), receiver_(receiver)
{
    // Listening starts before the thread does, so clients can connect as soon as the constructor
    // returns. On failure listen_fd_ is -1 and no thread runs.
    listen_fd_ = loopback_socket(SOCK_STREAM, &port_);
    if (listen_fd_ >= 0 && listen(listen_fd_, 16) < 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
    if (listen_fd_ >= 0)
        thread_ = std::thread([this] { run(); });
}

LoopbackResponder::~LoopbackResponder()
{
    stop();
}

void LoopbackResponder::stop()
{
    // The thread polls listen_fd_, so it must be joined before the socket is closed. The joinable
    // check and the -1 let the destructor call this again after an explicit stop.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

size_t LoopbackResponder::connections()
{
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
}

std::vector<std::string> LoopbackResponder::requests()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Conn &c : conns_)
        out.push_back(c.request);
    return out;
}

long long LoopbackResponder::ms_from_answer_to_request(size_t a, size_t r)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (a >= conns_.size() || r >= conns_.size())
        return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(conns_[r].got -
                                                                 conns_[a].answered).count();
}

// Only connections kept open after their reply can become peer_closed. The lock is dropped before
// each sleep so run() can record the close, and a timeout of 0 still checks once.
bool LoopbackResponder::wait_peer_closed(size_t index, int timeout_ms)
{
    auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (index < conns_.size() && conns_[index].peer_closed)
                return true;
        }
        if (clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void LoopbackResponder::serve(const std::string &ref, const std::string &body)
{
    std::lock_guard<std::mutex> lock(mu_);
    bodies_[ref] = body;
}

// Takes precedence over serve() for the same ref: until that ref is zapped, a stream request gets
// NO_SERVICE.
void LoopbackResponder::serve_after_zap(const std::string &ref, const std::string &body)
{
    std::lock_guard<std::mutex> lock(mu_);
    after_zap_[ref] = body;
}

std::vector<std::string> LoopbackResponder::asked()
{
    std::vector<std::string> out;
    // requests() takes mu_ itself and returns copies; holding the non-recursive mutex here would
    // deadlock.
    for (const std::string &r : requests())
        out.push_back(asked_of(r));
    return out;
}

// Reduces a request line to a kind and its argument: "GET /web/zap?sRef=1:0 HTTP/1.0" becomes "zap
// 1:0". Without a second space the path runs to the line's end.
std::string LoopbackResponder::asked_of(const std::string &request)
{
    static const std::string stream = "/web/stream?StreamService=", zap = "/web/zap?sRef=";
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (path.compare(0, stream.size(), stream) == 0)
        return "stream " + path.substr(stream.size());
    if (path.compare(0, zap.size(), zap) == 0)
        return "zap " + path.substr(zap.size());
    return "other " + path;
}

// The receiver's answer to request; a zap is remembered for serve_after_zap.
LoopbackResponder::Reply LoopbackResponder::receiver_reply(const std::string &request)
{
    const std::string what = asked_of(request);
    std::string body = "not found\n";
    bool keep = false;
    std::lock_guard<std::mutex> lock(mu_);
    if (what.compare(0, 7, "stream ") == 0) {
        const std::string ref = what.substr(7);
        auto z = after_zap_.find(ref);
        auto b = bodies_.find(ref);
        if (z != after_zap_.end())
            body = zapped_.count(ref) ? z->second : NO_SERVICE;
        else
            body = b != bodies_.end() ? b->second : NO_SERVICE;
        keep = true;
    } else if (what.compare(0, 4, "zap ") == 0) {
        zapped_.insert(what.substr(4));
        body = "OK\n";
    }
    // No length is sent, so for replies that are not kept open the close marks the end of the
    // body.
    return {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body, keep};
}

void LoopbackResponder::run()
{
    while (!stop_) {
        // The listening socket takes index 0, so the connection at fds[k] is conns_[which[k - 1]].
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        std::vector<size_t> which;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (size_t i = 0; i < conns_.size(); i++)
                if (conns_[i].fd >= 0) {
                    fds.push_back({conns_[i].fd, POLLIN, 0});
                    which.push_back(i);
                }
        }
        // The 20 ms limit bounds how long an idle thread takes to notice stop_.
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        for (size_t k = 1; k < fds.size(); k++) {  // kept-open connections
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[512];
            ssize_t n = recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            // Further data from the peer is discarded; only an end of stream or a real error
            // counts as closed.
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
                continue;
            std::lock_guard<std::mutex> lock(mu_);
            close(conns_[which[k - 1]].fd);
            conns_[which[k - 1]].fd = -1;
            conns_[which[k - 1]].peer_closed = true;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Conn c;
        // Connections are read one at a time, so a silent client holds up the others for up to
        // about two seconds. An incomplete request is still recorded.
        auto deadline = clock::now() + std::chrono::seconds(2);
        while (c.request.find("\r\n\r\n") == std::string::npos && clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            c.request.append(buf, n);
        }
        c.got = clock::now();
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mu_);  // recorded before the answer goes out
            index = conns_.size();
            conns_.push_back(c);
        }
        Reply r;  // unscripted: nothing sent, closed
        if (receiver_ && c.request.find("\r\n\r\n") != std::string::npos)
            r = receiver_reply(c.request);
        else if (index < script_.size())
            r = script_[index];
        auto answered = clock::now();  // taken before the write: the peer cannot have it earlier
        // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE that
        // would end the process.
        if (!r.data.empty())
            send(fd, r.data.data(), r.data.size(), MSG_NOSIGNAL);
        const bool keep = r.keep_open;
        if (!keep)
            close(fd);
        std::lock_guard<std::mutex> lock(mu_);
        conns_[index].answered = answered;
        // A stored descriptor is watched from the next pass on; -1 keeps a closed one out of the
        // poll list.
        conns_[index].fd = keep ? fd : -1;
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (Conn &c : conns_)
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
}

// ---- The server's tables ----
#include "table_check.h"

namespace {

// True when fd is open and of the file type type (S_IFSOCK, S_IFIFO, ...).
bool fd_of_type(int fd, mode_t type)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool fd_socket(int fd) { return fd_of_type(fd, S_IFSOCK); }
bool fd_device(int fd) { return fd_of_type(fd, S_IFIFO) || fd_of_type(fd, S_IFCHR); }
bool fd_file(int fd) { return fd_of_type(fd, S_IFREG); }

}  // namespace

std::string server_tables_broken()
{
    // Clients and receiver connections are sockets, devices FIFOs (or the
    // real character devices), files regular files.
    static const table_fd_facts facts = {fd_socket, fd_device, fd_socket, fd_file, fd_is_open};
    char msg[512];
    return table_check(&facts, nullptr, msg, sizeof msg) ? std::string() : std::string(msg);
}

// ---- Transport stream tables ----
#include "ts/tschangepat.h"

std::vector<uint8_t> pmt_packets(int pmt_pid, int sid, int pcr, const std::vector<pmt_stream> &streams, int cc,
                                 bool bad_crc)
{
    // Bytes 1 and 2 are filled in once the length is known. PIDs are split over two bytes: pcr
    // 0x1FF gives 0xE1, 0xFF.
    std::vector<uint8_t> s = {0x02, 0xB0, 0, (uint8_t)(sid >> 8), (uint8_t)sid, 0xC1, 0, 0,
                              (uint8_t)(0xE0 | pcr >> 8), (uint8_t)pcr, 0xF0, 0x00};
    for (const pmt_stream &e : streams) {
        const int n = (int)e.descriptors.size();
        s.insert(s.end(), {(uint8_t)e.type, (uint8_t)(0xE0 | e.pid >> 8), (uint8_t)e.pid, (uint8_t)(0xF0 | n >> 8),
                           (uint8_t)n});
        s.insert(s.end(), e.descriptors.begin(), e.descriptors.end());
    }
    // Counts what follows the first three bytes, plus four for the CRC. One stream without
    // descriptors makes 17 bytes, so length is 18.
    const int length = (int)s.size() - 3 + 4;
    s[1] = (uint8_t)(0xB0 | length >> 8);
    s[2] = (uint8_t)length;
    // The CRC covers the length bytes, so they must be set first.
    uint32_t crc = calc_crc32(s.data(), (int)s.size());
    if (bad_crc)
        crc ^= 1;
    s.insert(s.end(), {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc});
    // Added after the CRC because it lies outside the section; 0 means the section starts right
    // behind it.
    s.insert(s.begin(), 0);  // the pointer field
    std::vector<uint8_t> out;
    // With 188-byte packets each carries 184 bytes, so 200 bytes take two packets, the second
    // holding 16 and then 0xFF filling.
    for (size_t at = 0; at < s.size(); at += TS_PACKET_SIZE - 4) {
        uint8_t p[TS_PACKET_SIZE];
        memset(p, 0xFF, sizeof p);
        // The counter wraps from 15 to 0. cc is a copy, so callers advance their own by the number
        // of packets returned.
        ts_header(p, at == 0, (uint16_t)pmt_pid, 0, 1, (uint16_t)(cc++ & 0x0F));
        const size_t n = s.size() - at < TS_PACKET_SIZE - 4u ? s.size() - at : TS_PACKET_SIZE - 4u;
        memcpy(p + 4, s.data() + at, n);
        out.insert(out.end(), p, p + TS_PACKET_SIZE);
    }
    return out;
}
