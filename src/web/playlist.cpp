#include "web/playlist.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "demux/dvb_demux_8k.h"
#include "demux/sdt.h"
#include "text/textbuf.h"

channel_entry channels[CHANNELS_MAX];
int channel_count = 0;

static char channel_file[CHANNEL_FILE_MAX];

// True when the n bytes at s are valid UTF-8 without control characters or '|'.
static bool field_text(const char *s, int n)
{
    const uint8_t *u = (const uint8_t *)s;
    for (int i = 0; i < n;) {
        const uint8_t b = u[i];
        if (b < 0x20 || b == 0x7F || b == '|')
            return false;
        const int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n || (len == 2 && b < 0xC2) || (len == 4 && b > 0xF4))
            return false;
        for (int k = 1; k < len; k++)
            if ((u[i + k] & 0xC0) != 0x80)
                return false;
        if ((len == 3 && b == 0xE0 && u[i + 1] < 0xA0) || (len == 3 && b == 0xED && u[i + 1] >= 0xA0) ||
            (len == 4 && b == 0xF0 && u[i + 1] < 0x90) || (len == 4 && b == 0xF4 && u[i + 1] >= 0x90))
            return false;
        i += len;
    }
    return true;
}

// True when the n bytes at s make a reference that goes into a URL as it is.
static bool ref_text(const char *s, int n)
{
    for (int i = 0; i < n; i++)
        if (s[i] <= ' ' || s[i] > '~' || strchr("\"<>\\|", s[i]))
            return false;
    return true;
}

// Copies field [s, s+n) into out (size bytes) when it is 1 (or, with
// may_be_empty, 0) to size-1 bytes; false when not.
static bool field_copy(char *out, int size, const char *s, int n, bool may_be_empty)
{
    if (n >= size || (n == 0 && !may_be_empty))
        return false;
    memcpy(out, s, n);
    out[n] = '\0';
    return true;
}

// One line of the list (n bytes, no line end) into e: true when it is an entry.
static bool channel_line(channel_entry *e, const char *s, int n)
{
    const char *bar1 = (const char *)memchr(s, '|', n);
    if (!bar1)
        return false;
    const char *name = bar1 + 1;
    const char *end = s + n;
    const char *bar2 = (const char *)memchr(name, '|', end - name);
    const char *name_end = bar2 ? bar2 : end;
    const char *group = bar2 ? bar2 + 1 : end;
    return ref_text(s, (int)(bar1 - s)) && field_copy(e->ref, sizeof e->ref, s, (int)(bar1 - s), false) &&
           field_text(name, (int)(name_end - name)) &&
           field_copy(e->name, sizeof e->name, name, (int)(name_end - name), false) &&
           field_text(group, (int)(end - group)) &&
           field_copy(e->group, sizeof e->group, group, (int)(end - group), true);
}

int channels_parse(const char *text, int len, int *bad_line)
{
    channel_count = 0;
    int line = 0;
    for (int at = 0; at < len;) {
        line++;
        const char *lf = (const char *)memchr(text + at, '\n', len - at);
        const int next = lf ? (int)(lf - text) + 1 : len;
        int n = (lf ? (int)(lf - text) : len) - at;
        if (n > 0 && text[at + n - 1] == '\r')
            n--;
        const char *s = text + at;
        at = next;
        if (n == 0 || s[0] == '#')
            continue;
        if (channel_count >= CHANNELS_MAX || !channel_line(&channels[channel_count], s, n)) {
            const int rc = channel_count >= CHANNELS_MAX ? -2 : -1;
            channel_count = 0;
            *bad_line = line;
            return rc;
        }
        channel_count++;
    }
    return 0;
}

int channels_load(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "dvbsu: channel list %s: %s\n", path, strerror(errno));
        return -1;
    }
    int len = 0;
    for (;;) {
        const ssize_t n = read(fd, channel_file + len, sizeof channel_file - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                fprintf(stderr, "dvbsu: channel list %s: %s\n", path, strerror(errno));
            close(fd);
            if (n < 0)
                return -1;
            break;
        }
        len += (int)n;
        if (len == (int)sizeof channel_file) {
            fprintf(stderr, "dvbsu: channel list %s: longer than %d bytes\n", path, CHANNEL_FILE_MAX - 1);
            close(fd);
            return -1;
        }
    }
    int bad = 0;
    const int rc = channels_parse(channel_file, len, &bad);
    if (rc < 0) {
        if (rc == -2)
            fprintf(stderr, "dvbsu: channel list %s: more than %d services (line %d)\n", path, CHANNELS_MAX, bad);
        else
            fprintf(stderr, "dvbsu: channel list %s: line %d is not REF|NAME or REF|NAME|GROUP\n", path, bad);
        return -1;
    }
    return 0;
}

// The channel list's entry for ref (hex digits in either case), or null.
static const channel_entry *channel_find(const char *ref)
{
    for (int i = 0; i < channel_count; i++)
        if (strcasecmp(channels[i].ref, ref) == 0)
            return &channels[i];
    return nullptr;
}

const char *service_label(const char *ref)
{
    if (const channel_entry *e = channel_find(ref))
        return e->name;
    const svc_name *s = svc_find_ref(ref);
    return s ? s->name : nullptr;
}

// True when the channel list holds the service s (by its reference's numbers).
static bool channel_has(const svc_name *s)
{
    for (int i = 0; i < channel_count; i++) {
        uint16_t sid, tsid, onid;
        uint32_t ns;
        if (svc_ref_ids(channels[i].ref, &sid, &tsid, &onid, &ns) && sid == s->sid && tsid == s->tsid &&
            onid == s->onid)
            return true;
    }
    return false;
}

// Appends text as an attribute value: '"' becomes '\''.
static void put_attr(text_buf *t, const char *text)
{
    for (const char *p = text; *p; p++)
        text_put(t, *p == '"' ? "'" : p, 1);
}

// Appends one entry: its EXTINF line and its URL.
static void put_entry(text_buf *t, const char *ref, const char *name, const char *group, const char *host,
                      int port)
{
    text_fmt(t, "#EXTINF:-1 tvg-id=\"%s\" tvg-name=\"", ref);
    put_attr(t, name);
    text_fmt(t, "\" group-title=\"");
    put_attr(t, group);
    text_fmt(t, "\",%s\nhttp://%s:%d/?ref=%s\n", name, host, port, ref);
}

int playlist_m3u(char *buf, int size, const char *host, int port)
{
    text_buf t;
    if (!text_start(&t, buf, size))
        return -1;
    text_fmt(&t, "#EXTM3U\n");
    for (int i = 0; i < channel_count; i++)
        put_entry(&t, channels[i].ref, channels[i].name, channels[i].group, host, port);
    for (int i = 0; i < svc_name_count; i++) {
        const svc_name *s = &svc_names[i];
        if (channel_has(s))
            continue;
        char ref[DEMUX_REF_SIZE];
        const int n = snprintf(ref, sizeof ref, "1:0:%X:%X:%X:%X:%X:0:0:0:", s->type, s->sid, s->tsid, s->onid,
                               (unsigned)s->ns);
        if (n < 0 || n >= (int)sizeof ref)
            return -1;
        put_entry(&t, ref, s->name, s->provider, host, port);
    }
    return t.overflow ? -1 : t.len;
}
