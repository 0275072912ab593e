#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dvbsu.h"
#include "sockhlp.h"

void reset_server_state()
{
    memset(client_infos, 0, sizeof client_infos);
    client_info_count = 0;
    memset(demux_infos, 0, sizeof demux_infos);
    demux_count = 0;
    FD_ZERO(&master);
    fdmin = 0;
    fdmax = 0;
    verbose = 16;
    demux_option = TUNE_ZAP;
    bExit = 0;
}

std::string make_fifo_adapter(int count)
{
    char tmpl[] = "/tmp/dvbsu-unit-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        return "";
    for (int i = 0; i < count; i++) {
        std::string p = std::string(dir) + "/demux" + std::to_string(i);
        mkfifo(p.c_str(), 0600);
    }
    snprintf(demux_adapter_dir, sizeof demux_adapter_dir, "%s", dir);
    return dir;
}

void remove_adapter(const std::string &dir)
{
    for (int i = 0; i < 32; i++)
        unlink((dir + "/demux" + std::to_string(i)).c_str());
    rmdir(dir.c_str());
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {}

OutputCapture::~OutputCapture()
{
    if (saved_ >= 0)
        stop();
}

void OutputCapture::start()
{
    fflush(stdout);
    fflush(stderr);
    char tmpl[] = "/tmp/dvbsu-capture-XXXXXX";
    file_ = mkstemp(tmpl);
    unlink(tmpl);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

std::string OutputCapture::stop()
{
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::string out;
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
