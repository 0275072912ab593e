// The status page and its JSON form; see status.h.
#include "core/stats.h"
#include "web/status.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/table.h"
#include "core/settings.h"
#include "demux/ccscan.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/frontend.h"
#include "demux/pidrole.h"
#include "demux/ring.h"
#include "demux/sdt.h"
#include "proto/rtp.h"
#include "text/textbuf.h"
#include "web/playlist.h"

// Text being composed in a caller's buffer; once something did not fit, the
// text is marked and nothing more is added.
typedef text_buf status_out;

// Appends constant text.
static void out_str(status_out *o, const char *text)
{
    text_put(o, text, (int)strlen(text));
}

// The composed length, or -1 when the text did not fit.
static int out_end(const status_out *o)
{
    return o->overflow ? -1 : o->len;
}

/* ---------------------------------------------------------------------------
 * Figures from the tables
 * ------------------------------------------------------------------------- */

// Milliseconds from since to now, 0 when since is not before now (no overflow
// for any pair of values).
static uint64_t age_ms(int64_t now, int64_t since)
{
    return now > since ? (uint64_t)now - (uint64_t)since : 0;
}

// The length of a slot's reference: up to its NUL, at most 63 bytes.
static int ref_len(const demux_info *d)
{
    return (int)strnlen(d->ref, DEMUX_REF_SIZE - 1);
}

// True for a demux slot with an open device.
static bool demux_open(const demux_info *d)
{
    return d->fd > 0;
}

// Number of clients on the slot's chain (a broken chain stops at CLIENT_MAX).
static int chain_length(const demux_info *d)
{
    int n = 0;
    for (const client_info *c = d->clients; c && n < CLIENT_MAX; c = c->link.next)
        n++;
    return n;
}

// Number of open demux slots.
static int open_services()
{
    int n = 0;
    for (int i = 0; i < demux_count && i < DEMUX_MAX; i++)
        n += demux_open(&demux_infos[i]);
    return n;
}

// True for a client slot with an open connection that is not reading a
// status page or the playlist (the page's own request is no viewer).
static bool client_open(const client_info *c)
{
    return c->sock > 0 && c->tx.body_slot == 0;
}

// The open service a client receives (its chain) or tuned (its demux); null
// when it has none.
static const demux_info *client_service(const client_info *c)
{
    const demux_info *d = c->link.chain ? c->link.chain : c->ses.demux;
    return d && demux_open(d) ? d : nullptr;
}

// Bytes between the client's place in its chain's ring and the ring's head.
static uint64_t client_behind(const client_info *c)
{
    const ring_info *r = &c->link.chain->ring;
    return r->head > c->rd.pos ? r->head - c->rd.pos : 0;
}

// What kind of connection a client is, as the page names it.
static const char *client_kind(const client_info *c)
{
    if ((c->flags & CLI_NEW) || c->rx.msgs == 0)
        return "new";
    if (c->flags & CLI_HTTP)
        return "HTTP";
    if ((c->flags & CLI_RTSP) && c->rtp.mode == RTP_TCP)
        return "RTSP TCP";
    if ((c->flags & CLI_RTSP) && c->rtp.mode == RTP_UDP)
        return "RTSP UDP";
    if (c->flags & CLI_RTSP)
        return c->flags & CLI_RTP ? "RTSP" : "RTSP dialect";
    if (c->flags & CLI_STREAM)
        return c->pair ? "control/stream pair" : "stream";
    if (c->flags & CLI_CTRL)
        return "control";
    return "new";
}

// Counts the open connections (*open) and those that receive a stream (*viewers).
static void count_clients(int *open, int *viewers)
{
    *open = 0;
    *viewers = 0;
    for (int i = 0; i < client_info_count && i < CLIENT_MAX; i++) {
        const client_info *c = &client_infos[i];
        if (!client_open(c))
            continue;
        (*open)++;
        *viewers += c->link.chain != nullptr;
    }
}

constexpr int SERVICE_PIDS_MAX = DEMUX_PIDS + 2;  // PID 0, the filter's, PID 0x11

// The PIDs on a slot's device with what each carries, in the order the page
// lists them: PID 0, the filter's entries, then 0x11 when it is on the device
// for the names alone. Roles come from the fixed PIDs, the PMT PID, the
// newest PMT of the service (when one was noted) and, for a PID that PMT
// does not name, the receiver's name of it. The number written to out.
static int service_pids(const demux_info *d, pid_role out[SERVICE_PIDS_MAX])
{
    pid_role pmt[PMT_ROLES_MAX];
    const int in_pmt = d->join.pmt_len > 0 ? pmt_roles(d->join.pmt, d->join.pmt_len, pmt, PMT_ROLES_MAX) : -1;
    int n = 0;
    out[n++] = pid_role{0, ROLE_PAT};
    bool sdt_listed = false;
    for (int i = 0; i < d->pid_count && i < DEMUX_PIDS; i++) {
        const int pid = d->pids[i];
        if (pid <= 0)
            continue;
        uint16_t roles = pid_fixed_role(pid) | (pid == d->pmt ? ROLE_PMT : 0);
        const uint16_t from_pmt = in_pmt > 0 ? roles_of(pmt, in_pmt, pid) : 0;
        roles |= from_pmt ? from_pmt : d->pid_named_roles[i];
        out[n++] = pid_role{(uint16_t)pid, roles};
        sdt_listed = sdt_listed || pid == SDT_PID;
    }
    if (d->sdt_on && !sdt_listed)
        out[n++] = pid_role{SDT_PID, ROLE_SDT};
    return n;
}

// Appends the names of the role bits joined by '+' ("video+PCR"); nothing for none.
static void role_text(status_out *o, uint16_t roles, bool json)
{
    bool first = true;
    for (int b = 0; b < ROLE_BITS; b++) {
        const char *name = role_name((uint16_t)(roles & (1u << b)));
        if (!name)
            continue;
        if (json)
            text_fmt(o, first ? "\"%s\"" : ",\"%s\"", name);
        else
            text_fmt(o, first ? "%s" : "+%s", name);
        first = false;
    }
}

/* ---------------------------------------------------------------------------
 * HTML
 * ------------------------------------------------------------------------- */

// Appends len bytes of table text HTML-escaped: & < > " ' as entities, control
// bytes as control pictures, C1 bytes as U+FFFD, bytes from 0xA0 as Latin-1.
static void html_text(status_out *o, const char *text, int len)
{
    for (int i = 0; i < len && !o->overflow; i++) {
        const unsigned char c = (unsigned char)text[i];
        const char *named = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;"
                          : c == '"' ? "&quot;" : c == '\'' ? "&#39;" : nullptr;
        if (named) {
            out_str(o, named);
        } else if (c >= 0x20 && c < 0x7F) {
            text_put(o, (const char *)&c, 1);
        } else {
            const unsigned cp = c < 0x20 ? 0x2400 + c : c == 0x7F ? 0x2421 : c < 0xA0 ? 0xFFFD : c;
            text_fmt(o, "&#x%X;", cp);
        }
    }
}

// Appends a name (valid UTF-8 without control characters, as the name
// tables hold them) HTML-escaped: & < > " ' as entities, the rest as it is.
static void html_name(status_out *o, const char *name)
{
    for (const char *p = name; *p && !o->overflow; p++) {
        const char c = *p;
        const char *named = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;"
                          : c == '"' ? "&quot;" : c == '\'' ? "&#39;" : nullptr;
        if (named)
            out_str(o, named);
        else
            text_put(o, p, 1);
    }
}

// Appends len bytes of a reference percent-encoded where a URL's query or an
// HTML attribute could not hold the byte as it is.
static void url_text(status_out *o, const char *text, int len)
{
    for (int i = 0; i < len && !o->overflow; i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c > 0x20 && c < 0x7F && !strchr("\"#%&'<>\\", c))
            text_put(o, (const char *)&c, 1);
        else
            text_fmt(o, "%%%02X", c);
    }
}

// Appends an age in milliseconds the way people say it: "12 s", "3 min", "2 h", "4 d".
static void html_age(status_out *o, uint64_t ms)
{
    const uint64_t s = ms / 1000;
    if (s < 60)
        text_fmt(o, "%llu s", (unsigned long long)s);
    else if (s < 3600)
        text_fmt(o, "%llu min", (unsigned long long)(s / 60));
    else if (s < 86400)
        text_fmt(o, "%llu h", (unsigned long long)(s / 3600));
    else
        text_fmt(o, "%llu d", (unsigned long long)(s / 86400));
}

// Appends a rate in bits per second as Mbit/s with two decimals, rounded.
static void html_rate(status_out *o, uint32_t bps)
{
    const uint64_t centi = ((uint64_t)bps + 5000) / 10000;
    text_fmt(o, "%llu.%02llu Mbit/s", (unsigned long long)(centi / 100), (unsigned long long)(centi % 100));
}

// Appends a byte count: as it is below 10 KiB, else in KiB, MiB, GiB or TiB with one decimal.
static void html_bytes(status_out *o, uint64_t n)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (n < 10240) {
        text_fmt(o, "%llu B", (unsigned long long)n);
        return;
    }
    int u = 0;
    uint64_t unit = 1024;
    while (u < 3 && n / unit >= 1024) {
        unit *= 1024;
        u++;
    }
    const uint64_t tenths = (n % unit) * 10 / unit;
    text_fmt(o, "%llu.%llu %s", (unsigned long long)(n / unit), (unsigned long long)tenths, units[u]);
}

static const char HTML_HEAD[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"5\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>dvbsu status</title>\n<style>"
    "body{font-family:sans-serif;margin:1em}"
    "table{border-collapse:collapse;margin-bottom:1em;display:block;overflow-x:auto;max-width:100%}"
    "th,td{border:1px solid #bbb;padding:2px 8px;text-align:right}"
    "th{background:#eee}.t,.n{text-align:left}td.t{font-family:monospace}"
    "</style></head><body>\n<h1>dvbsu</h1>\n";

// Appends the summary line and the run's counters.
static void html_summary(status_out *o, int64_t now_ms)
{
    int open = 0, viewers = 0;
    count_clients(&open, &viewers);
    const int services = open_services();
    text_fmt(o, "<p id=\"summary\">%d service%s, %d viewer%s, %d connection%s, up ", services,
            services == 1 ? "" : "s", viewers, viewers == 1 ? "" : "s", open, open == 1 ? "" : "s");
    html_age(o, age_ms(now_ms, stats.started_ms));
    out_str(o, "</p>\n");
    text_fmt(o, "<p id=\"counters\">accepted %llu, refused %llu (table full %llu, per-address cap %llu), "
               "evicted %llu, closed idle %llu, closed stalled %llu, tunes %llu, zaps %llu, "
               "failed tunes %llu</p>\n",
            (unsigned long long)stats.accepted,
            (unsigned long long)(stats.refused_full + stats.refused_addr),
            (unsigned long long)stats.refused_full, (unsigned long long)stats.refused_addr,
            (unsigned long long)stats.evicted, (unsigned long long)stats.closed_idle,
            (unsigned long long)stats.closed_stalled, (unsigned long long)stats.tunes,
            (unsigned long long)stats.zaps, (unsigned long long)stats.tune_failures);
}

// Appends the PIDs on a slot's device in hex, each with its roles, separated by commas.
static void html_pids(status_out *o, const demux_info *d)
{
    pid_role pids[SERVICE_PIDS_MAX];
    const int n = service_pids(d, pids);
    for (int i = 0; i < n; i++) {
        text_fmt(o, i == 0 ? "0x%04x" : ", 0x%04x", pids[i].pid);
        if (pids[i].roles) {
            out_str(o, "\u00a0");  // a no-break space: a PID and its roles stay on one line
            role_text(o, pids[i].roles, false);
        }
    }
}

// Appends one row of the services table; its last cell names the service
// and links to its player URL below web (e.g. "http://HOST:PORT").
static void html_service(status_out *o, const demux_info *d, int64_t now_ms, const char *web)
{
    out_str(o, "<tr><td class=\"t\">");
    html_text(o, d->ref, ref_len(d));
    out_str(o, "</td><td class=\"t\">");
    html_pids(o, d);
    out_str(o, "</td><td>");
    html_bytes(o, d->bytes_read);
    out_str(o, "</td><td>");
    html_rate(o, d->rate_bps);
    text_fmt(o, "</td><td>%u</td><td>%u</td><td>%u</td><td>", d->read_failures, d->overflows,
             ccscan_errors((int)(d - demux_infos)));
    html_age(o, age_ms(now_ms, d->tuned_ms));
    text_fmt(o, "</td><td>%d</td><td>", chain_length(d));
    if (d->join.gop_ms > 0)
        text_fmt(o, "%d ms", d->join.gop_ms);
    text_fmt(o, "</td><td class=\"t\">%s</td><td class=\"n\"><a href=\"%s/?ref=",
             demux_join_ready(d) ? "picture" : "live", web);
    url_text(o, d->ref, ref_len(d));
    out_str(o, "\">");
    const char *name = service_label(d->ref);
    html_name(o, name ? name : "play");
    out_str(o, "</a></td></tr>\n");
}

// Appends the services table: one row per open demux slot.
static void html_services(status_out *o, int64_t now_ms, const char *web)
{
    out_str(o, "<h2>Services</h2>\n<table id=\"services\"><thead><tr>"
               "<th class=\"t\">Service</th><th class=\"t\">PIDs</th>"
               "<th>Read</th><th>Rate</th><th>Read failures</th><th>Overflows</th><th>CC errors</th>"
               "<th>Tuned</th><th>Viewers</th><th>GOP</th><th class=\"t\">Joiners from</th>"
               "<th class=\"n\">Name</th></tr></thead><tbody>\n");
    int rows = 0;
    for (int i = 0; i < demux_count && i < DEMUX_MAX; i++)
        if (demux_open(&demux_infos[i])) {
            html_service(o, &demux_infos[i], now_ms, web);
            rows++;
        }
    if (rows == 0)
        out_str(o, "<tr><td class=\"t\" colspan=\"12\">none</td></tr>\n");
    out_str(o, "</tbody></table>\n");
}

// Appends a figure of the driver's 0..65535 scale as a percentage, or nothing when not read.
static void html_scale(status_out *o, bool ok, uint16_t value)
{
    if (ok)
        text_fmt(o, "%u %%", (unsigned)((value * 100u + 32767u) / 65535u));
}

// Appends the tuners table: one row per frontend device of the adapter folder.
static void html_frontends(status_out *o)
{
    out_str(o, "<h2>Tuners</h2>\n<table id=\"frontends\"><thead><tr><th class=\"t\">Frontend</th>"
               "<th class=\"t\">Lock</th><th>Signal</th><th>SNR</th></tr></thead><tbody>\n");
    int rows = 0;
    for (int i = 0; i < FRONTEND_MAX; i++) {
        const frontend_info *fe = &frontend_infos[i];
        if (!fe->present)
            continue;
        text_fmt(o, "<tr><td class=\"t\">frontend%d</td><td class=\"t\">%s</td><td>", i,
                 !fe->status_ok ? "" : frontend_locked(fe) ? "locked" : "no lock");
        html_scale(o, fe->signal_ok, fe->signal);
        out_str(o, "</td><td>");
        html_scale(o, fe->snr_ok, fe->snr);
        out_str(o, "</td></tr>\n");
        rows++;
    }
    if (rows == 0)
        out_str(o, "<tr><td class=\"t\" colspan=\"4\">none</td></tr>\n");
    out_str(o, "</tbody></table>\n");
}

// A receiver report's fraction lost (in 256ths) in tenths of a percent.
static unsigned loss_tenths(uint8_t fraction)
{
    return (fraction * 1000u + 128u) / 256u;
}

// Appends the cell of a viewer's last RTCP receiver report (empty without one).
static void html_rtcp(status_out *o, const client_info *c)
{
    out_str(o, "<td>");
    if (c->rtp.rr_count > 0) {
        const unsigned t = loss_tenths(c->rtp.rr_loss);
        text_fmt(o, "%u.%u %% lost, %u ms jitter", t / 10, t % 10, c->rtp.rr_jitter / 90);
    }
    out_str(o, "</td>");
}

// Appends one row of the viewers table.
static void html_viewer(status_out *o, const client_info *c, int64_t now_ms)
{
    char peer[PEER_TEXT_SIZE];
    peer_text(&c->peer, peer, sizeof peer);  // always fits
    text_fmt(o, "<tr><td class=\"t\">%s</td><td class=\"t\">%s</td><td class=\"t\">", peer, client_kind(c));
    if (const demux_info *d = client_service(c))
        html_text(o, d->ref, ref_len(d));
    out_str(o, "</td><td>");
    html_age(o, age_ms(now_ms, c->since_ms));
    out_str(o, "</td><td>");
    html_bytes(o, c->tx.sent_bytes);
    out_str(o, "</td><td>");
    html_rate(o, c->fig.rate_bps);
    text_fmt(o, "</td><td>%u</td><td>", c->rd.skips);
    if (c->link.chain)
        html_bytes(o, client_behind(c));
    out_str(o, "</td>");
    html_rtcp(o, c);
    out_str(o, "<td class=\"n\">");
    html_name(o, c->req.agent);  // printable ASCII without markup bytes: nothing to escape
    out_str(o, "</td></tr>\n");
}

// Appends the viewers table: one row per open connection.
static void html_viewers(status_out *o, int64_t now_ms)
{
    out_str(o, "<h2>Viewers</h2>\n<table id=\"viewers\"><thead><tr><th class=\"t\">Peer</th>"
               "<th class=\"t\">Kind</th><th class=\"t\">Service</th><th>Connected</th>"
               "<th>Sent</th><th>Rate</th><th>Skips</th>"
               "<th>Behind</th><th>RTCP</th><th class=\"n\">Player</th></tr></thead><tbody>\n");
    int rows = 0;
    for (int i = 0; i < client_info_count && i < CLIENT_MAX; i++)
        if (client_open(&client_infos[i])) {
            html_viewer(o, &client_infos[i], now_ms);
            rows++;
        }
    if (rows == 0)
        out_str(o, "<tr><td class=\"t\" colspan=\"10\">none</td></tr>\n");
    out_str(o, "</tbody></table>\n");
}

int status_html(char *buf, int size, int64_t now_ms, const char *web)
{
    status_out o;
    if (!text_start(&o, buf, size))
        return -1;
    out_str(&o, HTML_HEAD);
    html_summary(&o, now_ms);
    text_fmt(&o, "<p id=\"links\"><a href=\"%s/playlist.m3u\">Playlist</a> of every service "
                "(the channel list's and those tuned)</p>\n", web);
    html_services(&o, now_ms, web);
    html_viewers(&o, now_ms);
    html_frontends(&o);
    out_str(&o, "</body></html>\n");
    return out_end(&o);
}

/* ---------------------------------------------------------------------------
 * JSON
 * ------------------------------------------------------------------------- */

// Appends len bytes of table text as a JSON string: " and \ escaped with a
// backslash, every byte outside printable ASCII as \u00XX (so the text stays
// ASCII whatever the bytes are).
static void json_text(status_out *o, const char *text, int len)
{
    text_put(o, "\"", 1);
    for (int i = 0; i < len && !o->overflow; i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\') {
            const char esc[2] = {'\\', (char)c};
            text_put(o, esc, 2);
        } else if (c >= 0x20 && c < 0x7F) {
            text_put(o, (const char *)&c, 1);
        } else {
            text_fmt(o, "\\u%04x", c);
        }
    }
    text_put(o, "\"", 1);
}

// Appends a name (valid UTF-8, as the name tables hold it) as a JSON
// string in ASCII: " and \ with a backslash, every character outside
// printable ASCII as \uXXXX (a pair of them above U+FFFF).
static void json_name(status_out *o, const char *name)
{
    text_put(o, "\"", 1);
    const unsigned char *u = (const unsigned char *)name;
    for (int i = 0; u[i] && !o->overflow;) {
        const unsigned char c = u[i];
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        int k = 1;
        for (; k < n && (u[i + k] & 0xC0) == 0x80; k++)
            cp = cp << 6 | (u[i + k] & 0x3F);
        if (k < n)
            cp = '?';  // not what the tables hold: a sequence cut short
        i += k;
        if (cp == '"' || cp == '\\') {
            const char esc[2] = {'\\', (char)cp};
            text_put(o, esc, 2);
        } else if (cp >= 0x20 && cp < 0x7F) {
            const char ch = (char)cp;
            text_put(o, &ch, 1);
        } else if (cp > 0xFFFF) {
            cp -= 0x10000;
            text_fmt(o, "\\u%04x\\u%04x", (unsigned)(0xD800 | (cp >> 10)), (unsigned)(0xDC00 | (cp & 0x3FF)));
        } else {
            text_fmt(o, "\\u%04x", (unsigned)cp);
        }
    }
    text_put(o, "\"", 1);
}

// Appends the summary object: the counts now and the counters of the run.
static void json_summary(status_out *o)
{
    int open = 0, viewers = 0;
    count_clients(&open, &viewers);
    text_fmt(o, "\"summary\":{\"services\":%d,\"viewers\":%d,\"connections\":%d,\"accepted\":%llu,"
               "\"refused\":%llu,\"refused_full\":%llu,\"refused_addr\":%llu,\"evicted\":%llu,"
               "\"closed_idle\":%llu,\"closed_stalled\":%llu,\"tunes\":%llu,\"zaps\":%llu,"
               "\"tune_failures\":%llu,\"ring_bytes\":%d},\n",
            open_services(), viewers, open, (unsigned long long)stats.accepted,
            (unsigned long long)(stats.refused_full + stats.refused_addr),
            (unsigned long long)stats.refused_full, (unsigned long long)stats.refused_addr,
            (unsigned long long)stats.evicted, (unsigned long long)stats.closed_idle,
            (unsigned long long)stats.closed_stalled, (unsigned long long)stats.tunes,
            (unsigned long long)stats.zaps, (unsigned long long)stats.tune_failures, cfg.ring_size);
}

// Appends the PIDs in use of a slot as a JSON array.
static void json_pids(status_out *o, const demux_info *d)
{
    text_put(o, "[", 1);
    bool first = true;
    for (int i = 0; i < d->pid_count && i < DEMUX_PIDS; i++) {
        if (d->pids[i] <= 0)
            continue;
        text_fmt(o, first ? "%d" : ",%d", d->pids[i]);
        first = false;
    }
    text_put(o, "]", 1);
}

// Appends the PIDs on a slot's device with their roles as a JSON array of
// {"pid":N,"roles":[...]}.
static void json_pid_roles(status_out *o, const demux_info *d)
{
    pid_role pids[SERVICE_PIDS_MAX];
    const int n = service_pids(d, pids);
    text_put(o, "[", 1);
    for (int i = 0; i < n; i++) {
        text_fmt(o, "%s{\"pid\":%u,\"roles\":[", i == 0 ? "" : ",", pids[i].pid);
        role_text(o, pids[i].roles, true);
        out_str(o, "]}");
    }
    text_put(o, "]", 1);
}

// Appends one service object; slot is its place in the demux table.
static void json_service(status_out *o, const demux_info *d, int slot, int64_t now_ms)
{
    text_fmt(o, "{\"slot\":%d,\"ref\":", slot);
    json_text(o, d->ref, ref_len(d));
    out_str(o, ",\"name\":");
    if (const char *name = service_label(d->ref))
        json_name(o, name);
    else
        out_str(o, "null");
    out_str(o, ",\"pids\":");
    json_pids(o, d);
    out_str(o, ",\"pid_roles\":");
    json_pid_roles(o, d);
    text_fmt(o, ",\"bytes_read\":%llu,\"rate_bps\":%u,\"read_failures\":%u,\"overflows\":%u,"
               "\"cc_errors\":%u,\"age_s\":%llu,\"viewers\":%d,\"gop_ms\":%d,\"join_at_rap\":%s}",
            (unsigned long long)d->bytes_read, d->rate_bps, d->read_failures, d->overflows,
            ccscan_errors(slot), (unsigned long long)(age_ms(now_ms, d->tuned_ms) / 1000), chain_length(d), d->join.gop_ms,
            demux_join_ready(d) ? "true" : "false");
}

// Appends the array of services: one object per open demux slot.
static void json_services(status_out *o, int64_t now_ms)
{
    out_str(o, "\"services\":[");
    bool first = true;
    for (int i = 0; i < demux_count && i < DEMUX_MAX; i++) {
        if (!demux_open(&demux_infos[i]))
            continue;
        out_str(o, first ? "\n" : ",\n");
        json_service(o, &demux_infos[i], i, now_ms);
        first = false;
    }
    out_str(o, "],\n");
}

// Appends one viewer object; service and behind are null when it has none.
static void json_viewer(status_out *o, const client_info *c, int64_t now_ms)
{
    char addr[PEER_TEXT_SIZE];
    peer_host_text(&c->peer, addr, sizeof addr);  // always fits
    text_fmt(o, "{\"addr\":\"%s\",\"port\":%u,\"kind\":\"%s\",\"service\":", addr,
            (unsigned)c->peer.port, client_kind(c));
    const demux_info *d = client_service(c);
    if (d) {
        json_text(o, d->ref, ref_len(d));
        text_fmt(o, ",\"service_slot\":%d", (int)(d - demux_infos));
    } else {
        out_str(o, "null,\"service_slot\":null");
    }
    text_fmt(o, ",\"age_s\":%llu,\"sent_bytes\":%llu,\"rate_bps\":%u,\"skips\":%u,\"behind_bytes\":",
            (unsigned long long)(age_ms(now_ms, c->since_ms) / 1000),
            (unsigned long long)c->tx.sent_bytes, c->fig.rate_bps, c->rd.skips);
    if (c->link.chain)
        text_fmt(o, "%llu", (unsigned long long)client_behind(c));
    else
        out_str(o, "null");
    out_str(o, ",\"agent\":");
    if (c->req.agent[0])
        json_text(o, c->req.agent, (int)strnlen(c->req.agent, CLIENT_AGENT_SIZE - 1));
    else
        out_str(o, "null");
    if (c->rtp.rr_count > 0) {
        const unsigned t = loss_tenths(c->rtp.rr_loss);
        text_fmt(o, ",\"rtcp\":{\"reports\":%u,\"loss_percent\":%u.%u,\"lost\":%d,\"jitter_ms\":%u}}", c->rtp.rr_count,
                 t / 10, t % 10, (int)c->rtp.rr_lost, c->rtp.rr_jitter / 90);
    } else {
        out_str(o, ",\"rtcp\":null}");
    }
}

// Appends the array of viewers: one object per open connection.
static void json_viewers(status_out *o, int64_t now_ms)
{
    out_str(o, "\"viewers\":[");
    bool first = true;
    for (int i = 0; i < client_info_count && i < CLIENT_MAX; i++) {
        if (!client_open(&client_infos[i]))
            continue;
        out_str(o, first ? "\n" : ",\n");
        json_viewer(o, &client_infos[i], now_ms);
        first = false;
    }
    out_str(o, "],\n");
}

// Appends a figure that was read, or null.
static void json_figure(status_out *o, bool ok, unsigned value)
{
    if (ok)
        text_fmt(o, "%u", value);
    else
        out_str(o, "null");
}

// Appends the array of frontends: one object per device of the adapter folder.
static void json_frontends(status_out *o)
{
    out_str(o, "\"frontends\":[");
    bool first = true;
    for (int i = 0; i < FRONTEND_MAX; i++) {
        const frontend_info *fe = &frontend_infos[i];
        if (!fe->present)
            continue;
        text_fmt(o, "%s{\"frontend\":%d,\"lock\":%s,\"status\":", first ? "\n" : ",\n", i,
                 !fe->status_ok ? "null" : frontend_locked(fe) ? "true" : "false");
        json_figure(o, fe->status_ok, fe->status);
        out_str(o, ",\"signal\":");
        json_figure(o, fe->signal_ok, fe->signal);
        out_str(o, ",\"snr\":");
        json_figure(o, fe->snr_ok, fe->snr);
        out_str(o, "}");
        first = false;
    }
    out_str(o, "]");
}

int status_json(char *buf, int size, int64_t now_ms)
{
    status_out o;
    if (!text_start(&o, buf, size))
        return -1;
    text_fmt(&o, "{\"uptime_s\":%llu,\n", (unsigned long long)(age_ms(now_ms, stats.started_ms) / 1000));
    json_summary(&o);
    json_services(&o, now_ms);
    json_viewers(&o, now_ms);
    json_frontends(&o);
    out_str(&o, "}\n");
    return out_end(&o);
}
