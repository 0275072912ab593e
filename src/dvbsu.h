// The server: start-up, the select() loop and the watched descriptor set, the
// client table and its three protocols, service tuning and the demux fan-out.
#pragma once
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>

#include "dvb_demux_8k.h"

constexpr int CLIENT_MAX = 64;
constexpr int CLIENT_ID_SIZE = 40;
constexpr unsigned CLI_CTRL = 0x1;
constexpr unsigned CLI_STREAM = 0x2;
constexpr unsigned CLI_RTSP = 0x4;
constexpr unsigned CLI_HTTP = 0x8;
constexpr unsigned CLI_NEW = 0x1000;

constexpr int RECV_BUF_SIZE = 2056;
constexpr int CLIENT_READ_MAX = 2047;
constexpr int EM2_READ_MAX = 1023;
constexpr int DISCOVERY_READ_MAX = 127;
constexpr int DEMUX_READ_MAX = 15040;  // 80 transport packets
constexpr int PAT_BURST = 7;
constexpr int PAT_BUF_SIZE = 4 + PAT_BURST * 188;
constexpr int STREAM_RESP_LEN = 61;
constexpr int RTSP_REPLY_SIZE = 2048;

struct client_info {
    client_info *next;    // next client on the chain of the demux we receive
    client_info *pair;    // partner connection with the same id
    int sock;             // > 0 open, -1 closed, 0 never used
    unsigned flags;
    uint32_t session;
    int pat_cc;           // PAT counter: > 0 while bursts are due
    demux_info *demux;
    int tune_rc;
    char id[CLIENT_ID_SIZE];
};

extern client_info client_infos[CLIENT_MAX];
extern int client_info_count;

extern fd_set master;
extern int fdmin, fdmax;
extern int verbose;
extern int demux_option;
extern int stream_sock;
extern volatile sig_atomic_t bExit;

extern const char g_OK[];
extern const char g_FAIL[];
extern const char g_STREAM_RESP[];

// Settings of the command line beyond the fixed ones.
extern int control_port;
extern int stream_port;
extern int discovery_port;
extern int client_send_limit_ms;   // send time limit of client sockets; 0: none
extern char www_root[4096];        // HTTP files are served from below this folder

// Watched descriptor set.
void addToMaster(int fd);
void removeFromMaster(int fd);

// Client table and pairing.
client_info *get_FreeClient();
client_info *get_Client(int sock);
client_info *get_Client_uuid(client_info *client);
client_info *FindConnPair(client_info *client);
void connect_client_demux(client_info *client, demux_info *demux);
int OnClientClose(client_info *client, int close_demux);
uint32_t session_from_addr(const sockaddr_in *peer);
void copy_id(client_info *client, const char *text, int len);

// Control channel.
int OnClientData(client_info *client, char *text, int length);
int OnCmd(client_info *client, char *line);
int ParseNum32(const char *text, int32_t *values, unsigned count);
int ParseNum(const char *text, int16_t *values, unsigned count);

// Stream channel.
int OnClientDataStream(client_info *client, char *text, int length);

// RTSP and HTTP front end.
int ParseCMD(char *message, char **url);
int ParseURL(client_info *client, char *url);
int OnClientDataRTSP(client_info *client, char *message, int length);

// Service tuning.
int OnSetTuner(client_info *client, const char *ref, int sid, int freq);
void close_em2(demux_info *demux);

// Demux fan-out.
int OnDemuxRead(demux_info *demux);
int do_send(client_info *client, const uint8_t *data, int len);

// Spare stream helpers for client programs.
struct ts_udp_info {
    uint8_t buf[1316];
    int space;
    int sock;
};
int ts_udp_send(ts_udp_info *info, const sockaddr_in *addr, const uint8_t *data, int len);
int read_full(int fd, void *buf, int size);

// Process.
void sig_handle(int sig);
int dvbsu_main(int argc, char **argv);
