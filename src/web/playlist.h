// The owner's channel list (-l FILE, read once at start-up into a static
// table) and the M3U playlist of its services and of those learnt from the
// broadcast, each with its player URL.
//
// The file has one service a line: the reference, '|', the name, and
// optionally '|' and a group; empty lines and lines that begin with '#' are
// skipped, a line may end with CR LF. A reference is 1 to 63 printable
// ASCII characters without blanks, '"', '<', '>', '\' or '|' (it goes into a
// URL as it is); a name 1 to 63 bytes and a group at most 31, both UTF-8
// without control characters or '|'. Any other line refuses the whole file.
#pragma once
#include <cstdint>

#include "demux/dvb_demux_8k.h"
#include "demux/sdt.h"
#include "net/peer.h"

constexpr int CHANNELS_MAX = 256;
constexpr int CHANNEL_FILE_MAX = 64 * 1024;

struct channel_entry {
    char ref[DEMUX_REF_SIZE];
    char name[SVC_NAME_SIZE];
    char group[SVC_PROVIDER_SIZE];
};

extern channel_entry channels[CHANNELS_MAX];
extern int channel_count;

// The widest entry of the playlist (its EXTINF line and its URL, whose
// host is at most PEER_URL_HOST_SIZE - 1 bytes) and room for every entry of
// both tables, with the head and the NUL.
constexpr int PLAYLIST_ENTRY_MAX = 48 + 2 * (DEMUX_REF_SIZE - 1) + 2 * (SVC_NAME_SIZE - 1) +
                                   (SVC_PROVIDER_SIZE - 1) + 33 + (PEER_URL_HOST_SIZE - 1);
constexpr int PLAYLIST_BUF_SIZE = 16 + (CHANNELS_MAX + SVC_NAMES_MAX) * PLAYLIST_ENTRY_MAX;

// Reads the channel list of the len bytes at text into the table (emptied
// first): 0, or -1 (a line that is no entry) or -2 (more entries than the
// table holds) with *bad_line set to the line refused (1 up) and the table empty.
int channels_parse(const char *text, int len, int *bad_line);
// Reads the channel list file at path: 0, or -1 with the reason on stderr.
int channels_load(const char *path);

// The name shown for the service ref: the channel list's, else the
// broadcast's; null when neither names it.
const char *service_label(const char *ref);

// Composes the playlist into buf (size bytes, NUL-terminated): the channel
// list's services in its order, then those learnt from the broadcast that
// the list does not hold, each with the URL http://HOST:PORT/?ref=REF. Its
// length, or -1 when it does not fit.
int playlist_m3u(char *buf, int size, const char *host, int port);
