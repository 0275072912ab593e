// The command line: the usage text and each option read into the settings.
#include "core/options.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/settings.h"
#include "demux/ring.h"
#include "text/numtext.h"
#include "web/playlist.h"

// Reads "-S any", "-S off" or "-S ADDR[/BITS]" (an IPv4 or IPv6 network;
// an IPv4-mapped one is its IPv4 network); false when it is none of them.
static bool set_status_access(const char *text)
{
    if (strcmp(text, "any") == 0 || strcmp(text, "off") == 0) {
        settings_edit()->status_mode = text[0] == 'a' ? STATUS_ANY : STATUS_OFF;
        return true;
    }
    char host[PEER_TEXT_SIZE];
    const char *slash = strchr(text, '/');
    const size_t n = slash ? (size_t)(slash - text) : strlen(text);
    int64_t bits = -1;
    net_peer net;
    if (n >= sizeof host || (slash && num_dec_text(slash + 1, 0, 128, &bits) < 0))
        return false;
    memcpy(host, text, n);
    host[n] = '\0';
    if (peer_parse(host, &net) < 0)
        return false;
    const bool mapped = net.family == PEER_V4 && memchr(host, ':', n);
    const int width = net.family == PEER_V6 || mapped ? 128 : 32;
    if (bits < 0)
        bits = width;
    if (bits > width || (mapped && bits < 96))
        return false;
    settings_edit()->status_net = net;
    settings_edit()->status_bits = (int)(mapped ? bits - 96 : bits);
    settings_edit()->status_mode = STATUS_NET;
    return true;
}

static const char USAGE[] =
    "usage: dvbsu [-v level] [-p port] [-t] [-u arg] [-s port] [-d port] [-A addr] [-4]\n"
    "             [-r host:port] [-a dir] [-w dir] [-c sec] [-R sec]\n"
    "             [-b KiB] [-i sec] [-n count] [-k sec] [-D ms] [-P ms] [-S who] [-z sec]\n"
    "             [-L lines] [-g 0|1] [-l file] [-h]\n"
    "  -v level      log level, 0x or 0 for hexadecimal or octal (default 16)\n"
    "  -p port       control port: HTTP, RTSP and the control channel (default 554)\n"
    "  -t            no zap and retry when the receiver has no such service\n"
    "  -u arg        accepted, no effect\n"
    "  -s port       stream port, and the web port of the status page, playlist and player streams\n"
    "                (default 2345)\n"
    "  -d port       discovery port, UDP (default 600)\n"
    "  -A addr       listen on this IPv4 or IPv6 address only (default: every address)\n"
    "  -4            IPv4 only, for a kernel without IPv6 (default: IPv6 too)\n"
    "  -r host:port  the receiver's web interface (default 127.0.0.1:80)\n"
    "  -a dir        DVB adapter folder holding demux<N> (default /dev/dvb/adapter0)\n"
    "  -w dir        folder that HTTP file requests are served from (default: none, every one gets 404)\n"
    "  -c sec        a client whose socket takes nothing for this long is dropped, 0 for never (default 30)\n"
    "  -R sec        time limit for the receiver's connect and first answer, 0 for none (default 3)\n"
    "  -b KiB        stream ring per service, 64 to 2048 (default 1024)\n"
    "  -i sec        time a connection that holds nothing may stay silent, 0 for no limit (default 10)\n"
    "  -n count      connections one address may hold, 0 for any (default 0)\n"
    "  -k sec        TCP keepalive idle time of client connections, 0 for off (default 30)\n"
    "  -D ms         wait up to this long after a short device read, 0 for none (default 10)\n"
    "  -P ms         after the first PAT bursts, a PAT again this often, 0 where the receiver had one (default 250)\n"
    "  -S who        status page: any, off, or a network such as 192.168.1.0/24 or fd00::/8\n"
    "                (default any)\n"
    "  -z sec        least time between two zaps of the receiver, 0 for none (default 5)\n"
    "  -L lines      log lines a second one peer may cause, bursts 100 times as many, 0 for\n"
    "                no bound (default 20)\n"
    "  -g 0|1        a viewer joining a running service starts at its last random access\n"
    "                point in the ring, 0 for at the live edge (default 1)\n"
    "  -l file       channel list for the playlist: lines of REF|NAME or REF|NAME|GROUP\n"
    "  -h            this text\n"
    "Ports are 0 to 65535 (0: one the system picks), written as -v's level may be;\n"
    "seconds may have a fraction (0.5). A bad option or value ends with exit status 2.\n";

// Copies text into a setting of size bytes; false when it does not fit.
static bool set_text(char *dst, size_t size, const char *text)
{
    size_t n = strlen(text);
    if (n >= size)
        return false;
    memcpy(dst, text, n + 1);
    return true;
}

// Reads "-r HOST:PORT"; false when it is no dotted IPv4 address and decimal port.
static bool set_receiver(const char *text)
{
    const char *colon = strrchr(text, ':');
    if (!colon || colon == text || (size_t)(colon - text) >= sizeof cfg.recv_host)
        return false;
    char host[sizeof cfg.recv_host];
    memcpy(host, text, colon - text);
    host[colon - text] = '\0';
    int64_t port = 0;
    in_addr addr;
    if (num_dec_text(colon + 1, 1, 65535, &port) < 0 || inet_pton(AF_INET, host, &addr) != 1)
        return false;
    memcpy(settings_edit()->recv_host, host, sizeof host);
    settings_edit()->recv_port = (int)port;
    return true;
}

// Reads a time limit in seconds (of at most an hour, fractions allowed) into
// *ms as milliseconds; false when invalid.
static bool parse_seconds_ms(const char *text, int *ms)
{
    const int64_t v = num_seconds_ms(text, 3600 * 1000);
    if (v < 0)
        return false;
    *ms = (int)v;
    return true;
}

// Reads a whole decimal number of at most 1,000,000 into *value; false when invalid.
static bool parse_count(const char *text, int *value)
{
    int64_t v = 0;
    if (num_dec_text(text, 0, 1000000, &v) < 0)
        return false;
    *value = (int)v;
    return true;
}

// Reads a switch, 0 or 1, into *value.
static bool parse_flag(const char *text, int *value)
{
    int64_t v = 0;
    if (num_dec_text(text, 0, 1, &v) < 0)
        return false;
    *value = (int)v;
    return true;
}

// Reads a number of at most hi in C's notation (as -v and the ports take it) into *value.
static bool parse_based(const char *text, int64_t hi, int *value)
{
    int64_t v = 0;
    if (num_based_text(text, 0, hi, &v) < 0)
        return false;
    *value = (int)v;
    return true;
}

// Reads "-A ADDR", an IPv4 or IPv6 address, into listen_addr; false when it is none.
static bool set_listen_addr(const char *text)
{
    net_peer addr;
    if (peer_parse(text, &addr) < 0)
        return false;
    settings_edit()->listen_addr = addr;
    settings_edit()->listen_one = true;
    return true;
}

// Makes www_root the resolved path of dir; false when it names no folder.
static bool set_www_root(const char *dir)
{
    static char www_root[4096];
    char resolved[PATH_MAX];
    struct stat st;
    if (!realpath(dir, resolved) || stat(resolved, &st) < 0 || !S_ISDIR(st.st_mode))
        return false;
    if (!set_text(www_root, sizeof www_root, resolved))
        return false;
    settings_edit()->www_root = www_root;
    return true;
}

// Applies the setting of option opt with its argument; false on a bad value.
static bool set_option(int opt, const char *arg)
{
    switch (opt) {
    case 'v': return parse_based(arg, INT_MAX, &settings_edit()->verbose);
    case 'p': return parse_based(arg, 65535, &settings_edit()->control_port);
    case 's': return parse_based(arg, 65535, &settings_edit()->stream_port);
    case 'd': return parse_based(arg, 65535, &settings_edit()->discovery_port);
    case 'A': return set_listen_addr(arg);
    case 't': settings_edit()->demux_option &= ~(int)TUNE_ZAP; return true;
    case '4': settings_edit()->ipv4_only = 1; return true;
    case 'u': return true;
    case 'r': return set_receiver(arg);
    case 'a': return set_text(settings_edit()->demux_adapter_dir, sizeof cfg.demux_adapter_dir, arg);
    case 'w': return set_www_root(arg);
    case 'c': return parse_seconds_ms(arg, &settings_edit()->client_send_limit_ms);
    case 'R': return parse_seconds_ms(arg, &settings_edit()->http_timeout_ms);
    case 'i': return parse_seconds_ms(arg, &settings_edit()->admit_first_ms);
    case 'D': return parse_count(arg, &settings_edit()->coalesce_ms);
    case 'S': return set_status_access(arg);
    case 'z': return parse_seconds_ms(arg, &settings_edit()->zap_gap_ms);
    case 'P': return parse_count(arg, &settings_edit()->pat_repeat_ms);
    case 'g': return parse_flag(arg, &settings_edit()->join_at_rap);
    case 'b': {
        int kib = 0;
        return parse_count(arg, &kib) && ring_set_kib(kib) == 0;
    }
    case 'n': return parse_count(arg, &settings_edit()->admit_per_addr);
    case 'k': return parse_count(arg, &settings_edit()->keepalive_sec);
    case 'L': return parse_count(arg, &settings_edit()->log_peer_per_sec);
    case 'l': return channels_load(arg) == 0;
    default: return false;
    }
}

// Reads the command line; 0 to run, 1 after -h, -1 after an unknown option,
// a missing argument, a bad value or an operand (the usage is then on stderr).
int read_options(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "v:u:t4p:s:d:A:r:a:w:c:R:b:i:n:k:D:P:S:z:L:g:l:h")) != -1) {
        if (opt == 'h') {
            fputs(USAGE, stdout);
            return 1;
        }
        if (opt == '?') {  // getopt() has said which option and why
            fputs(USAGE, stderr);
            return -1;
        }
        if (!set_option(opt, optarg)) {
            fprintf(stderr, "dvbsu: bad value '%s' for -%c\n", optarg, opt);
            fputs(USAGE, stderr);
            return -1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "dvbsu: unexpected argument '%s'\n", argv[optind]);
        fputs(USAGE, stderr);
        return -1;
    }
    return 0;
}
