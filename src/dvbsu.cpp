// The server's process: start-up, the listeners, the loop around select(),
// the signals and shutdown.
#include "dvbsu.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/input.h"
#include "core/clock.h"
#include "core/listeners.h"
#include "core/loop.h"
#include "core/options.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "log/logbudget.h"
#include "net/peer.h"
#include "net/sockhlp.h"
#include "proto/rtp.h"
#include "tune/tune.h"

volatile sig_atomic_t bExit = 0;

// Runs passes of select() until SIGINT or SIGHUP, or a select() failure.
static void run_loop()
{
    char *buf = recv_buf;
    pass_start(clock_ms());
    stats.started_ms = now_ms;
    while (!bExit) {
        timeval tv = OnPassSetup();
        int ret = watch_select(&tv);
        pass_start(clock_ms());
        if (ret == -1 && errno == EINTR)
            continue;
        if (ret == -1) {
            perror("select() error!");
            return;
        }
        if (cfg.verbose >= 32)
            printf("Select ret: %d\n", ret);
        int handled = 0;
        for (int fd = fdmin; fd <= fdmax && handled < ret; fd++) {
            handled += FD_ISSET(fd, &pass_write) ? 1 : 0;
            handled += FD_ISSET(fd, &pass_read) ? 1 : 0;
            OnPassFd(fd, buf);
        }
        if (now_ms >= timers_due_ms)
            OnTimers(now_ms);
        log_budget_tick(now_ms);
    }
}

// Closes the listeners and every demux slot; the process ends after it.
static void shutdown_server()
{
    printf("closing app\n");
    SocketClose(discovery_sock, -1);
    SocketClose(control_sock, stream_sock);
    SocketClose(control_sock4, stream_sock4);
    rtp_udp_close();
    for (int i = 0; i < demux_count; i++)
        demux_close(&demux_infos[i]);
}

// Writes a constant line from the signal handler.
static void sig_write(const char *line)
{
    ssize_t rc = write(STDOUT_FILENO, line, strlen(line));
    (void)rc;
}

// Installs sig_handle for sig.
static void sig_install(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handle;
    sa.sa_flags = SA_RESTART;  // select() is never restarted, so SIGINT still ends a wait
    // SIGPIPE stays unblocked in its handler, so that the SIGPIPE of the
    // handler's own line (a log pipe nobody reads) meets SIG_IGN and is dropped
    // instead of waiting to call the handler again, for ever.
    if (sig == SIGPIPE)
        sa.sa_flags |= SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void sig_handle(int sig)
{
    const int saved = errno;
    if (sig == SIGINT) {
        bExit = 1;
        sig_write("ctrl +c\n");
    } else if (sig == SIGPIPE) {
        // The line may itself go to a pipe nobody reads: its SIGPIPE is
        // ignored (and dropped) instead of calling this handler forever.
        signal(SIGPIPE, SIG_IGN);
        sig_write("SIGPIPE receive, reset it\n");
        sig_install(SIGPIPE);
    } else if (sig == SIGHUP) {
        bExit = 1;
        sig_write("SIGHUP receive\n");
    }
    errno = saved;
}

// The local port fd is bound to, or 0.
static int bound_port(int fd)
{
    net_peer local;
    return peer_local(fd, &local) < 0 ? 0 : local.port;
}

// A listener on port: of -A's address, else of every IPv6 and IPv4 address
// in one socket where the system has one (and -4 does not forbid it), else
// one of every IPv6 address with one of every IPv4 address beside it (in
// *beside) where the system keeps them apart, else of every IPv4 address.
// The socket (*beside -1 when there is none), or -1.
static int open_listener(int port, int *beside)
{
    *beside = -1;
    if (cfg.listen_one)
        return CreateSeverSocketPeer(&cfg.listen_addr, port);
    const int fd = cfg.ipv4_only ? -2 : CreateSeverSocketPeer(nullptr, port);
    if (fd != -3)
        return fd != -2 ? fd : CreateSeverSocket(port);
    const net_peer any6 = {PEER_V6, {}, 0, 0};
    const int fd6 = CreateSeverSocketPeer(&any6, port);
    if (fd6 < 0)
        return -1;
    *beside = CreateSeverSocket(bound_port(fd6));  // one port for both
    if (*beside < 0) {
        SocketClose(fd6, -1);
        return -1;
    }
    return fd6;
}

// The discovery socket: IPv4 (its reply names IPv4 addresses) on -A's
// address or every one; -1 when it failed, -2 (said why) when there is none.
static int open_discovery()
{
    if (cfg.listen_one && cfg.listen_addr.family == PEER_V6) {
        printf("no discovery on an IPv6 address: it answers on IPv4 only\n");
        return -2;
    }
    uint32_t ip = htonl(INADDR_ANY);
    if (cfg.listen_one)
        memcpy(&ip, cfg.listen_addr.addr, 4);
    return SocketOpenUDPAt(ip, cfg.discovery_port, 0);
}

// Opens the listeners and the discovery socket into master; -1 when a listener fails.
static int open_sockets()
{
    watch_reset();
    control_sock = open_listener(cfg.control_port, &control_sock4);
    if (control_sock < 0) {
        printf("Can't listen on %d\n", cfg.control_port);
        return -1;
    }
    const int discovery = open_discovery();
    discovery_sock = discovery < 0 ? -1 : discovery;
    if (discovery == -1) {
        printf("Can't listen on %d udp\n", cfg.discovery_port);
    } else if (discovery >= 0) {
        printf("listen discovery at %d %d\n", cfg.discovery_port, discovery_sock);
        watch_add(discovery_sock, WATCH_DISCOVERY, 0);
    }
    watch_add(control_sock, WATCH_LISTENER, 0);
    if (control_sock4 >= 0)
        watch_add(control_sock4, WATCH_LISTENER, 0);
    stream_sock = open_listener(cfg.stream_port, &stream_sock4);
    if (stream_sock < 0) {
        printf("Can't listen on %d\n", cfg.stream_port);
        return -1;
    }
    watch_add(stream_sock, WATCH_LISTENER, 1);
    if (stream_sock4 >= 0)
        watch_add(stream_sock4, WATCH_LISTENER, 1);
    control_port_bound = bound_port(control_sock);
    stream_port_bound = bound_port(stream_sock);
    return 0;
}

int dvbsu_main(int argc, char **argv)
{
    static char stdout_buf[4096];
    setvbuf(stdout, stdout_buf, _IOLBF, sizeof stdout_buf);
    log_budget_install();  // without it (another C library) the log has no budget
    tune_set_resume(input_resume);
    int rc = read_options(argc, argv);
    if (rc != 0)
        return rc > 0 ? 0 : 2;
    // Before the listeners: whoever starts the server may signal it as soon
    // as their lines are out.
    sig_install(SIGINT);
    sig_install(SIGPIPE);
    sig_install(SIGHUP);
    if (open_sockets() < 0)
        return -1;
    if (rtp_random_seed() < 0)
        perror("rtp: no seed from /dev/urandom, the clocks instead");
    run_loop();
    shutdown_server();
    return 0;
}

#ifndef DVBSU_NO_MAIN
int main(int argc, char **argv)
{
    return dvbsu_main(argc, argv);
}
#endif
