// The settings of the command line: one struct, filled by option parsing
// before the loop starts and read everywhere else.
#pragma once
#include <netinet/in.h>

#include "net/peer.h"

constexpr unsigned TUNE_ZAP = 0x10;  // demux_option: zap and retry when the receiver has no such service
constexpr int COALESCE_MS_DEFAULT = 10;
constexpr int SEND_LIMIT_MS_DEFAULT = 30000;  // a paused player comes back; skipping spares the others
constexpr int ZAP_GAP_MS_DEFAULT = 5000;
constexpr int PAT_REPEAT_MS_DEFAULT = 250;  // half the longest PAT gap monitors accept
constexpr int ADMIT_FIRST_MS_DEFAULT = 10000;
constexpr int ADMIT_PER_ADDR_DEFAULT = 0;
constexpr int KEEPALIVE_SEC_DEFAULT = 30;
constexpr int LOG_PEER_PER_SEC_DEFAULT = 20;
constexpr int RING_KIB_MIN = 64;
constexpr int RING_KIB_MAX = 2048;
constexpr int RING_KIB_DEFAULT = 1024;
constexpr int HTTP_TIMEOUT_MS_DEFAULT = 3000;

// Who may read the status page (-S): nobody, everybody, or one network.
enum { STATUS_OFF, STATUS_ANY, STATUS_NET };

struct settings {
    int verbose = 16;                 // log level
    int control_port = 554;           // HTTP, RTSP and the control channel
    int stream_port = 2345;           // the stream channel, also the web port
    int discovery_port = 600;         // UDP
    net_peer listen_addr = {};        // -A: the listeners' one address (when listen_one)
    bool listen_one = false;          // listen on listen_addr only, else on every address
    int ipv4_only = 0;                // -4: IPv4 only, for a kernel without IPv6
    int demux_option = TUNE_ZAP;      // how a tune goes: TUNE_ZAP
    char recv_host[64] = "127.0.0.1";  // the receiver's web interface
    int recv_port = 80;
    char demux_adapter_dir[256] = "/dev/dvb/adapter0";  // holds demux<N>
    const char *www_root = "";        // HTTP files are served from below this folder; "" none
    int client_send_limit_ms = SEND_LIMIT_MS_DEFAULT;  // a client whose socket takes nothing this long is closed; 0: never
    int http_timeout_ms = HTTP_TIMEOUT_MS_DEFAULT;     // the receiver's connect and first answer; 0: none
    int admit_first_ms = ADMIT_FIRST_MS_DEFAULT;  // how long an idle connection may stay silent; 0: for ever
    int admit_per_addr = ADMIT_PER_ADDR_DEFAULT;  // connections one address may hold; 0: any number
    int keepalive_sec = KEEPALIVE_SEC_DEFAULT;    // idle time before keepalive probes; 0: off
    int coalesce_ms = COALESCE_MS_DEFAULT;        // hold of a device after a short read; 0: none
    int zap_gap_ms = ZAP_GAP_MS_DEFAULT;          // least time between two zaps; 0: none
    int pat_repeat_ms = PAT_REPEAT_MS_DEFAULT;    // a PAT again this often after the bursts; 0: where the receiver had one
    int join_at_rap = 1;              // joiners of a running service start at its last random access point
    int status_mode = STATUS_ANY;     // who may read the status page
    net_peer status_net = {};         // STATUS_NET's network: its first status_bits bits
    int status_bits = 0;
    int ring_size = RING_KIB_DEFAULT * 1024;   // bytes of each slot's ring in use
    int log_peer_per_sec = LOG_PEER_PER_SEC_DEFAULT;  // log lines a second one peer may cause; 0: no bound
};

// The one instance; written only through settings_edit().
extern settings settings_now;
// The settings, read-only: what every unit reads.
inline constexpr const settings &cfg = settings_now;
// The settings to write: option parsing (and tests) only.
settings *settings_edit();
