// The demux table, the DVB demux device, the receiver's answer to a stream
// request and its PID-line parser.
#include "demux/dvb_demux_8k.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/dvb/dmx.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/settings.h"
#include "demux/ccscan.h"
#include "demux/join.h"
#include "demux/pidrole.h"
#include "demux/sdt.h"
#include "net/sockhlp.h"
#include "text/logtext.h"

demux_info demux_infos[DEMUX_MAX];
int demux_count = 0;

constexpr int TUNE_ANSWER_SIZE = 2048;  // the most of a stream request's answer that is kept

// Applies the buffer size and the PES filter to a freshly opened device;
// 0, or -3 with the descriptor closed.
static int configure_demux(int fd)
{
    if (ioctl(fd, DMX_SET_BUFFER_SIZE, (unsigned long)DEMUX_BUFFER_SIZE) < 0) {
        perror("DMX_SET_BUFFER_SIZE failed");
        close(fd);
        return -3;
    }
    dmx_pes_filter_params filter;
    memset(&filter, 0, sizeof filter);
    filter.pid = 0;
    filter.input = DMX_IN_FRONTEND;
    filter.output = DMX_OUT_TSDEMUX_TAP;
    filter.pes_type = DMX_PES_OTHER;
    filter.flags = DMX_IMMEDIATE_START;
    printf("pes_type = DMX_PES_OTHER\n");
    if (ioctl(fd, DMX_SET_PES_FILTER, &filter) < 0) {
        perror("DEMUX PES FILTER SET FAILED");
        close(fd);
        return -3;
    }
    return 0;
}

int open_demux(int number)
{
    char path[sizeof cfg.demux_adapter_dir + 32];
    int n = snprintf(path, sizeof path, "%s/demux%d", cfg.demux_adapter_dir, number);
    int fd = (n > 0 && n < (int)sizeof path) ? open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd >= FD_SETSIZE) {  // could never be watched by select()
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        printf("DEMUX OPEN FAILED");
        return -2;
    }
    if (cfg.verbose != 0)
        printf("Demux '%s' opened fd: %d\n", path, fd);
    int rc = configure_demux(fd);
    return rc < 0 ? rc : fd;
}

bool demux_unused(const demux_info *demux)
{
    // a slot whose device is still to come (its viewer waits for PID lines
    // on the em2 socket) is not free
    return demux->fd <= 0 && demux->em2_sock <= 0 && !demux->clients && !demux->close_marked;
}

bool demux_in_use(const demux_info *demux)
{
    return demux->clients || demux->tuned_count > 0 || demux->tune_waiters > 0;
}

demux_info *demux_claim(int slot)
{
    if (slot >= demux_count)
        demux_count = slot + 1;
    return &demux_infos[slot];
}

int find_pid(const demux_info *demux, int16_t pid)
{
    for (int i = 0; i < demux->pid_count && i < DEMUX_PIDS; i++)
        if (demux->pids[i] == pid)
            return i;
    return -1;
}

// Entry for a new PID: the next unused one, else one whose PID was removed; -1 if none.
static int pid_entry_free(const demux_info *demux)
{
    if (demux->pid_count < DEMUX_PIDS)
        return demux->pid_count;
    for (int i = 0; i < DEMUX_PIDS; i++)
        if (demux->pids[i] == -1)
            return i;
    return -1;
}

// Adds pid to the device filter and records it; 0 or a negative result.
static int demux_pid_add(demux_info *demux, int16_t pid)
{
    if (find_pid(demux, pid) >= 0)
        return 0;
    int entry = pid_entry_free(demux);
    if (entry < 0) {
        printf("demux %d +%d (0x%x) refused, all %d PID entries in use\n", demux->fd, pid, pid,
               DEMUX_PIDS);
        return -1;
    }
    uint16_t value = (uint16_t)pid;
    // PID 0x11 may be on the device already, for the names.
    int rc = pid == SDT_PID && demux->sdt_on ? 0 : ioctl(demux->fd, DMX_ADD_PID, &value);
    if (rc < 0) {
        printf("demux %d +%d (%x) failed %d\n", demux->fd, pid, pid, rc);
        return rc;
    }
    demux->pids[entry] = pid;
    demux->pid_named[entry] = false;
    demux->pid_named_roles[entry] = 0;
    if (entry == demux->pid_count)
        demux->pid_count++;
    if (cfg.verbose != 0)
        printf("demux %d +%d (0x%x)\n", demux->fd, pid, pid);
    return rc;
}

// Removes pid from the device filter and marks its entry -1; always 0.
static int demux_pid_remove(demux_info *demux, int16_t pid)
{
    int entry = find_pid(demux, pid);
    if (entry < 0)
        return 0;
    printf("demux %d -%d (0x%x)\n", demux->fd, pid, pid);
    uint16_t value = (uint16_t)pid;
    if (pid != SDT_PID || !demux->sdt_on)
        ioctl(demux->fd, DMX_REMOVE_PID, &value);
    demux->pids[entry] = -1;
    demux->pid_named[entry] = false;
    demux->pid_named_roles[entry] = 0;
    return 0;
}

int demux_pid(demux_info *demux, int16_t pid, int add)
{
    if (demux->fd <= 0) {
        printf("demux not open yet\n");
        return 0;
    }
    return add ? demux_pid_add(demux, pid) : demux_pid_remove(demux, pid);
}

bool demux_pid_named(const demux_info *demux, int16_t pid)
{
    const int entry = find_pid(demux, pid);
    return entry >= 0 && demux->pid_named[entry];
}

int demux_pid_room(const demux_info *demux)
{
    int room = DEMUX_PIDS - demux->pid_count;
    for (int i = 0; i < demux->pid_count && i < DEMUX_PIDS; i++)
        if (demux->pids[i] == -1)
            room++;
    return room;
}

int demux_pids(demux_info *demux, const int16_t *list, int count, int add)
{
    int rc = 0;
    for (int i = 0; i < count; i++) {
        if (list[i] <= 0)
            continue;
        rc = demux_pid(demux, list[i], add);
        if (rc < 0)
            break;
    }
    return rc;
}

void demux_set_pmt(demux_info *demux, int pmt)
{
    demux->pmt = pmt;
}

int demux_close(demux_info *demux)
{
    printf("close demux %d %d\n", demux->fd, 0);
    if (demux->fd > 0)
        close(demux->fd);
    demux->fd = -1;
    demux->pid_count = 0;
    demux->sdt_on = false;
    if (demux >= demux_infos && demux < demux_infos + DEMUX_MAX) {
        sdt_reset((int)(demux - demux_infos));
        ccscan_reset((int)(demux - demux_infos));  // the next device's counters start anew
    }
    return 0;
}

// True for a byte that would end or split the request line or add a query
// field; such bytes go out percent-encoded.
static bool ref_byte_escaped(unsigned char c)
{
    return c < 0x20 || c == 0x7F || c >= 0x80 || c == ' ' || c == '&' || c == '#';
}

// Writes ref into out (size bytes) with unsafe bytes percent-encoded;
// the length written, or -1 when it does not fit.
static int ref_encode(const char *ref, char *out, int size)
{
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    for (const unsigned char *p = (const unsigned char *)ref; *p; p++) {
        const int need = ref_byte_escaped(*p) ? 3 : 1;
        if (n + need >= size)
            return -1;
        if (need == 1) {
            out[n++] = (char)*p;
            continue;
        }
        out[n++] = '%';
        out[n++] = hex[*p >> 4];
        out[n++] = hex[*p & 0x0F];
    }
    out[n] = '\0';
    return n;
}

// Formats "<head><encoded ref> HTTP/1.0\r\n\r\n" into req; 0, or -1 when it does not fit.
static int build_request(char *req, int size, const char *head, const char *ref)
{
    char encoded[3 * (DEMUX_REF_SIZE - 1) + 1];
    if (ref_encode(ref, encoded, sizeof encoded) < 0)
        return -1;
    int n = snprintf(req, size, "GET %s%s HTTP/1.0\r\n\r\n", head, encoded);
    return (n > 0 && n < size) ? 0 : -1;
}

bool demux_ref_fits(const char *ref)
{
    if (strnlen(ref, DEMUX_REF_SIZE) < DEMUX_REF_SIZE)
        return true;
    printf("service reference longer than %d characters, tune refused\n", DEMUX_REF_SIZE - 1);
    return false;
}

int demux_tune_answer(demux_info *demux, const char *ref, int freq, int sid, int sock, const char *body, bool *kept)
{
    if (sock >= FD_SETSIZE || !demux_ref_fits(ref)) {  // could never be watched as the em2 socket
        SocketClose(sock, -1);
        return -1;
    }
    if (demux_no_service(body)) {
        log_text_buf lt;
        printf("no service %s, close it %d\n", log_text(&lt, ref), sock);
        SocketClose(sock, -1);
        return TUNE_NO_SERVICE;
    }
    demux->pmt = 0;
    join_reset(&demux->join);
    demux->em2_part_len = 0;
    int rc = dm8k_parse_stream(demux, body, (int)strlen(body));
    memcpy(demux->ref, ref, strlen(ref) + 1);  // fits: checked above
    demux->freq = freq;
    demux->sid = sid;
    *kept = true;
    return rc;
}

bool demux_no_service(const char *body)
{
    return strncmp(body, "-SERVICE ERROR:-257", 19) == 0;
}

bool demux_answer_undecided(const char *body, int len)
{
    static const char marker[] = "-SERVICE ERROR:-257";
    return len < (int)sizeof marker - 1 && !memchr(body, '\n', len) && strncmp(body, marker, len) == 0;
}

int demux_request(char *req, int size, bool zap, const char *ref)
{
    return build_request(req, size, zap ? "/web/zap?sRef=" : "/web/stream?StreamService=", ref);
}

int dm8k_parse_stream(demux_info *demux, const char *text, int len)
{
    char joined[DEMUX_LINE_PART_SIZE + TUNE_ANSWER_SIZE];
    int n = demux->em2_part_len;
    if (len > (int)sizeof joined - 1 - n)
        len = (int)sizeof joined - 1 - n;
    memcpy(joined, demux->em2_part, n);
    memcpy(joined + n, text, len);
    n += len;
    joined[n] = '\0';
    const char *lf = (const char *)memrchr(joined, '\n', n);
    const int whole = lf ? (int)(lf - joined) + 1 : 0;
    const int rest = n - whole;
    demux->em2_part_len = rest < DEMUX_LINE_PART_SIZE ? rest : 0;
    memcpy(demux->em2_part, joined + whole, demux->em2_part_len);
    joined[whole] = '\0';
    return whole > 0 ? dm8k_parse_lines(demux, joined) : 0;
}

int dm8k_parse_lines(demux_info *demux, char *text)
{
    if (cfg.verbose > 100)
        printf("dm8k_parse_lines line:'%s'\n", text);
    int rc = 0;
    while (*text) {
        char *lf = strchr(text, '\n');
        if (!lf)
            break;
        *lf = '\0';
        rc = dm8k_parse_pids(demux, text);
        text = lf + 1;
        if (rc < 0)
            break;
    }
    return rc;
}

// Reads one element "pid<sep>name" at p: takes the PMT PID from a "pmt" name
// that is not last on the line, and adds the PID. Returns the next element or null.
static char *parse_element(demux_info *demux, char *p)
{
    char *end = nullptr;
    unsigned long pid = strtoul(p, &end, 16);
    char *comma = strchr(p, ',');
    if (comma && demux->pmt == 0 && *end != '\0' && strncmp(end + 1, "pmt", 3) == 0) {
        demux->pmt = (int)pid;
        fprintf(stderr, "get pmt pid=%d\n", demux->pmt);
    }
    if (pid > 0 && demux_pid(demux, (int16_t)pid, 1) == 0) {
        const int entry = find_pid(demux, (int16_t)pid);
        if (entry >= 0) {
            demux->pid_named[entry] = true;  // the receiver's: no client removes it
            demux->pid_named_roles[entry] = *end != '\0' ? pid_named_role(end + 1) : 0;
        }
    }
    return comma ? comma + 1 : nullptr;
}

// Puts PID 0x11 on the device beside the filter's entries: the service
// names come from the multiplex's SDT, which players read too. It takes no
// entry, so the room of the receiver's and the clients' PIDs stays as it was.
static void sdt_pid_on(demux_info *demux)
{
    if (demux->sdt_on || find_pid(demux, SDT_PID) >= 0)
        return;
    uint16_t value = SDT_PID;
    if (ioctl(demux->fd, DMX_ADD_PID, &value) < 0) {
        printf("demux %d +%d (%x) failed\n", demux->fd, SDT_PID, SDT_PID);
        return;
    }
    demux->sdt_on = true;
    if (cfg.verbose != 0)
        printf("demux %d +%d (0x%x)\n", demux->fd, SDT_PID, SDT_PID);
}

int dm8k_parse_pids(demux_info *demux, char *line)
{
    log_text_buf lt;
    printf("line: '%s'\n", log_text(&lt, line));
    if (strncmp(line, "=NO STREAM", 10) == 0) {
        printf("no stream\n");
        return 0;
    }
    int number = 0, digits_end = 0;
    if (sscanf(line, "+%d%n", &number, &digits_end) != 1)
        return -1;
    if (demux->fd < 2) {
        demux->fd = open_demux(number);
        if (demux->fd < 0) {
            printf("Can't dm %d\n", number);
            return -3;
        }
    }
    // The element list starts behind the separator after the device number:
    // the fourth character for a one-digit number.
    const size_t start = (size_t)digits_end + 1;
    if (strlen(line) < start)
        return 0;
    for (char *p = line + start; p; p = parse_element(demux, p)) {
    }
    sdt_pid_on(demux);
    return 0;
}
