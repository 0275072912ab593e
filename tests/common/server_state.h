// Test support shared by the unit tests and the fuzz targets: the server's
// tables and watched set as at process start.
#pragma once
#include <climits>
#include <cstring>

#include "client/input.h"
#include "client/table.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "demux/sdt.h"
#include "dvbsu.h"
#include "proto/rtp.h"
#include "tune/tune.h"
#include "web/playlist.h"

// Closes the RTP and RTCP sockets, empties the client, demux and tune tables
// (the tune hands its waiters back to the input, as at start-up),
// the name tables and the watched set, and sets the zap fallback, the record of
// the last zap and the exit flag back to their start-up values. Callers set
// the log level and the other settings they need.
inline void clear_server_tables()
{
    rtp_udp_close();
    memset(client_infos, 0, sizeof client_infos);
    client_info_count = 0;
    memset(demux_infos, 0, sizeof demux_infos);
    demux_count = 0;
    tune_reset();
    tune_set_resume(input_resume);
    memset(channels, 0, sizeof channels);
    channel_count = 0;
    memset(svc_names, 0, sizeof svc_names);
    svc_name_count = 0;
    svc_names_refused = 0;
    watch_reset();
    clients_due_ms = INT64_MAX;
    settings_edit()->demux_option = TUNE_ZAP;
    last_zap = {};
    bExit = 0;
}
