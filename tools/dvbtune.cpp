// dvbtune: tunes a service on a dvbsu server over the tuner-control protocol
// and copies the service's transport stream to standard output, or in
// datagrams of seven packets to a UDP address.
//
//   dvbtune [-c CTRLPORT] [-s STREAMPORT] [-P PIDS] [-u HOST:PORT] [-n BYTES]
//           HOST REF
//   dvbtune [options] HOST FREQ SYMRATE
//
// The steps: open the control and the stream connection (the server's ports
// 554 and 2345 unless given) and identify both with one id drawn from
// /dev/urandom for this run, so that two runs never share a pair; SETTUNER
// with the numbers that name REF (a service reference such as
// 1:0:1:6D66:437:1:C00000:0:0:0:, from which the server builds the same
// reference again) or with FREQ and SYMRATE as the library's DVBSetTuner
// sends them; ADDPID with the PID list when -P is given; then copy. Exit status 0 when -n bytes went out or, without -n, when
// the server closed the stream; 1 when a step fails (also a stream that ends
// before -n bytes); 2 on a bad command line. A reader of standard output that
// goes away ends the tool by SIGPIPE, as it ends any filter.
//
// The library functions log on standard output. The tool points descriptor 1
// at standard error for them and writes the stream to a duplicate of the
// original standard output, so the stream never carries a log line.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ctrlclient.h"
#include "net/sockhlp.h"
#include "proto/stream.h"
#include "streamhlp.h"

constexpr int DEFAULT_CTRL_PORT = 554;     // the server's default ports
constexpr int DEFAULT_STREAM_PORT = 2345;
constexpr int TS_PACKET = 188;
constexpr int UDP_PAYLOAD = 1316;          // seven packets, as ts_udp_send packs them
constexpr int COPY_BUF_SIZE = 80 * TS_PACKET;
constexpr int PID_LIST_SIZE = 200;         // the -P text; ADDPID takes at most 32 PIDs
constexpr int PID_LIST_MAX = 32;
constexpr int PID_MAX = 0x1FFF;
constexpr int COMMAND_SIZE = PID_LIST_SIZE + 16;
constexpr int TUNE_WAIT_SEC = 5;           // as DVBSetTuner waits for its reply
constexpr int ID_BYTES = 8;                // the id: 16 hex digits
constexpr int ID_SIZE = 2 * ID_BYTES + 1;
constexpr int ID_WAIT_SEC = 2;             // for the control connection's OK.
constexpr int HEADER_WAIT_SEC = 1;         // for the stream header
constexpr int REPLY_SIZE = 512;
constexpr int REF_FIELDS = 10;             // a service reference: ten hex fields, each with a colon
constexpr int REF_FIELD_DIGITS = 8;        // each a 32-bit value
constexpr int SETTUNER_SIZE = 160;

static_assert(sizeof(ts_udp_info::buf) == UDP_PAYLOAD, "one datagram is seven packets");
static_assert(COPY_BUF_SIZE >= STREAM_RESP_LEN, "the stream header fits the copy buffer");

// The SETTUNER numbers that name a service reference: the server builds
// 1:0:TYPE:SID:TSID:ONID:NAMESPACE:0:0:0: from them.
struct ref_numbers {
    uint32_t name_space;    // 7th field, SETTUNER's 2nd number
    uint32_t tsid_onid;     // 5th field in the high, 6th in the low 16 bits: the 3rd number
    uint32_t type;          // 3rd field (0..31): the 4th number
    uint32_t sid;           // 4th field: the 12th number
};

// The command line, checked.
struct tune_args {
    const char *host;       // the server, dotted IPv4
    int ctrl_port;
    int stream_port;
    bool by_ref;            // HOST REF given: ref holds its numbers
    const char *ref_text;   // REF as given
    ref_numbers ref;
    int freq;               // HOST FREQ SYMRATE given
    int symrate;
    const char *pids;       // the ADDPID list, or null for no ADDPID
    bool to_udp;            // -u given: udp holds the destination
    sockaddr_in udp;
    long long limit;        // bytes to copy; 0: until the stream ends
};

// Where the stream goes: a descriptor, or a UDP socket with its carry-over.
struct stream_out {
    int fd;                 // the original standard output; -1 with UDP
    bool to_udp;
    ts_udp_info udp;        // udp.sock is the datagram socket
    sockaddr_in addr;
};

static const char USAGE[] =
    "usage: dvbtune [-c ctrlport] [-s streamport] [-P pids] [-u host:port] [-n bytes]\n"
    "               host ref | host freq symrate\n"
    "  host           the server, dotted IPv4 address\n"
    "  ref            service reference, ten hex fields each ending in a colon:\n"
    "                 1:0:TYPE:SID:TSID:ONID:NAMESPACE:0:0:0: (TYPE up to 1F, the others up to FFFF\n"
    "                 but NAMESPACE)\n"
    "  freq symrate   the SETTUNER values as the library sends them (the server builds\n"
    "                 1:0:0:55:SYMRATE/65536:SYMRATE%65536:FREQ:0:0:0: from them, in hex)\n"
    "  -c ctrlport    control port (default 554)\n"
    "  -s streamport  stream port (default 2345)\n"
    "  -P pids        decimal PIDs separated by commas, added with ADDPID (starts the flow)\n"
    "  -u host:port   send the stream in 1316-byte UDP datagrams instead of to standard output\n"
    "  -n bytes       stop after that many bytes of stream\n"
    "  -h             this text\n";

// Line buffer of the library's log, which goes to standard error.
static char log_buf[1024];

/* ---------------------------------------------------------------------------
 * Command line
 * ------------------------------------------------------------------------- */

// Reads a decimal number in [min, max] into *value; false when text is none.
static bool parse_number(const char *text, long long min, long long max, long long *value)
{
    if (*text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Reads a port (1..65535); false when text is none.
static bool parse_port(const char *text, int *port)
{
    long long v = 0;
    if (!parse_number(text, 1, 65535, &v))
        return false;
    *port = (int)v;
    return true;
}

// Reads "HOST:PORT" (dotted IPv4) into addr; false when text is no such address.
static bool parse_udp(const char *text, sockaddr_in *addr)
{
    const char *colon = strrchr(text, ':');
    if (!colon || colon == text || colon - text >= INET_ADDRSTRLEN)
        return false;
    char host[INET_ADDRSTRLEN];
    memcpy(host, text, colon - text);
    host[colon - text] = '\0';
    int port = 0;
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    if (!parse_port(colon + 1, &port) || inet_pton(AF_INET, host, &addr->sin_addr) != 1)
        return false;
    addr->sin_port = htons((uint16_t)port);
    return true;
}

// True when text is 1 to 32 decimal PIDs (0..8191) separated by single commas
// and fits the ADDPID line.
static bool valid_pids(const char *text)
{
    if (strlen(text) >= PID_LIST_SIZE)
        return false;
    int count = 0;
    const char *p = text;
    for (;;) {
        const char *start = p;
        long v = 0;
        while (*p >= '0' && *p <= '9' && v <= PID_MAX)
            v = v * 10 + (*p++ - '0');
        if (p == start || v > PID_MAX || ++count > PID_LIST_MAX)
            return false;
        if (*p == '\0')
            return true;
        if (*p++ != ',')
            return false;
    }
}

// Applies one option to args; false on a bad value.
static bool read_option(int opt, const char *arg, tune_args *args)
{
    switch (opt) {
    case 'c': return parse_port(arg, &args->ctrl_port);
    case 's': return parse_port(arg, &args->stream_port);
    case 'P':
        args->pids = arg;
        return valid_pids(arg);
    case 'u':
        args->to_udp = true;
        return parse_udp(arg, &args->udp);
    case 'n': return parse_number(arg, 1, LLONG_MAX, &args->limit);
    default: return false;
    }
}

// Reads one field of a reference at *p: 1 to 8 hex digits and the colon
// behind them; false when it is none. *p moves behind the colon.
static bool read_ref_field(const char **p, uint32_t *value)
{
    uint32_t v = 0;
    int digits = 0;
    for (;; (*p)++) {
        const char c = **p;
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d < 0)
            break;
        if (++digits > REF_FIELD_DIGITS)
            return false;
        v = v * 16 + (uint32_t)d;
    }
    if (digits == 0 || **p != ':')
        return false;
    (*p)++;
    *value = v;
    return true;
}

// Reads a service reference into the SETTUNER numbers; false when text is
// no reference or names one that SETTUNER cannot (fields 1 and 2 other than
// 1 and 0, a type above 1F, a service id, TSID or ONID above FFFF, fields 8
// to 10 not 0).
static bool parse_ref(const char *text, ref_numbers *ref)
{
    uint32_t f[REF_FIELDS];
    const char *p = text;
    for (int i = 0; i < REF_FIELDS; i++)
        if (!read_ref_field(&p, &f[i]))
            return false;
    if (*p != '\0' || f[0] != 1 || f[1] != 0 || f[2] > 0x1F || f[3] > 0xFFFF || f[4] > 0xFFFF || f[5] > 0xFFFF ||
        f[7] != 0 || f[8] != 0 || f[9] != 0)
        return false;
    ref->type = f[2];
    ref->sid = f[3];
    ref->tsid_onid = f[4] << 16 | f[5];
    ref->name_space = f[6];
    return true;
}

// Reads the operands HOST REF or HOST FREQ SYMRATE (count of them); false
// when one is bad.
static bool read_operands(char **operands, int count, tune_args *args)
{
    in_addr ip;
    long long freq = 0, symrate = 0;
    if (inet_pton(AF_INET, operands[0], &ip) != 1) {
        fprintf(stderr, "dvbtune: '%s' is no dotted IPv4 address\n", operands[0]);
        return false;
    }
    args->host = operands[0];
    if (count == 2) {
        args->ref_text = operands[1];
        args->by_ref = parse_ref(operands[1], &args->ref);
        if (!args->by_ref)
            fprintf(stderr, "dvbtune: '%s' is no service reference of the form "
                            "1:0:TYPE:SID:TSID:ONID:NAMESPACE:0:0:0:\n", operands[1]);
        return args->by_ref;
    }
    if (!parse_number(operands[1], INT_MIN, INT_MAX, &freq) ||
        !parse_number(operands[2], INT_MIN, INT_MAX, &symrate)) {
        fprintf(stderr, "dvbtune: freq and symrate must be decimal numbers\n");
        return false;
    }
    args->freq = (int)freq;
    args->symrate = (int)symrate;
    return true;
}

// Reads the command line into args: 0 to run, 1 after -h, -1 on a bad one.
static int read_args(int argc, char **argv, tune_args *args)
{
    memset(args, 0, sizeof *args);
    int opt;
    while ((opt = getopt(argc, argv, "c:s:P:u:n:h")) != -1) {
        if (opt == 'h') {
            fputs(USAGE, stdout);
            return 1;
        }
        if (opt == '?')
            return -1;  // getopt has said why
        if (!read_option(opt, optarg, args)) {
            fprintf(stderr, "dvbtune: bad value '%s' for -%c\n", optarg, opt);
            return -1;
        }
    }
    const int operands = argc - optind;
    if (operands != 2 && operands != 3) {
        fprintf(stderr, "dvbtune: host and ref, or host, freq and symrate expected\n");
        return -1;
    }
    if (!read_operands(argv + optind, operands, args))
        return -1;
    if (args->ctrl_port == 0)
        args->ctrl_port = DEFAULT_CTRL_PORT;
    if (args->stream_port == 0)
        args->stream_port = DEFAULT_STREAM_PORT;
    return 0;
}

/* ---------------------------------------------------------------------------
 * The server
 * ------------------------------------------------------------------------- */

// Points descriptor 1 (the library's log) at standard error; the original
// standard output, or -1 when it cannot be kept.
static int keep_log_off_stdout()
{
    int out = dup(STDOUT_FILENO);
    if (out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        perror("dvbtune: redirecting the log");
        return -1;
    }
    setvbuf(stdout, log_buf, _IOLBF, sizeof log_buf);
    return out;
}

// Fills id with ID_BYTES from /dev/urandom as lower-case hex digits; 0, or -1
// after a message.
static int make_id(char *id)
{
    uint8_t raw[ID_BYTES];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    int got = fd < 0 ? -1 : read_full(fd, raw, sizeof raw);
    if (fd >= 0)
        close(fd);
    if (got != (int)sizeof raw) {
        fprintf(stderr, "dvbtune: no id from /dev/urandom: %s\n", strerror(errno));
        return -1;
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < ID_BYTES; i++) {
        id[2 * i] = hex[raw[i] >> 4];
        id[2 * i + 1] = hex[raw[i] & 0x0F];
    }
    id[2 * ID_BYTES] = '\0';
    return 0;
}

// Opens a connection to host:port and sends "SETID <id>"; the socket, or -1.
static int open_identified(const char *host, int port, const char *id)
{
    int fd = SocketOpenStream(host, port);
    if (fd < 0)
        return -1;
    char line[ID_SIZE + 16];
    int n = snprintf(line, sizeof line, "SETID %s\r\n", id);
    if (n < 0 || n >= (int)sizeof line || send(fd, line, n, MSG_NOSIGNAL) != n) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens and identifies both connections into *ctrl and *stream, as the
// library's DVBConnectSrvPorts does but with this run's id: control first,
// then stream, then the control connection's OK. and the stream header. 0,
// or -1 after a message (the connections that were opened are closed again).
static int connect_server(const tune_args *args, int *ctrl, int *stream)
{
    *ctrl = -1;
    *stream = -1;
    const int cport = args->ctrl_port;
    const int sport = args->stream_port;
    char id[ID_SIZE];
    if (make_id(id) < 0)
        return -1;
    char buf[REPLY_SIZE + 1];
    *ctrl = open_identified(args->host, cport, id);
    if (*ctrl < 0) {
        fprintf(stderr, "dvbtune: no control connection to %s:%d\n", args->host, cport);
    } else if ((*stream = open_identified(args->host, sport, id)) < 0) {
        fprintf(stderr, "dvbtune: no stream connection to %s:%d\n", args->host, sport);
    } else if (DoRead(*ctrl, buf, REPLY_SIZE, ID_WAIT_SEC, 0) < 0 || strcmp(buf, "OK.\r\n") != 0) {
        fprintf(stderr, "dvbtune: the server did not accept the identification\n");
    } else {
        DoRead(*stream, buf, REPLY_SIZE, HEADER_WAIT_SEC, 0);
        return 0;
    }
    SocketClose(*ctrl, *stream);
    *ctrl = -1;
    *stream = -1;
    return -1;
}

// Sends the SETTUNER line that names ref and waits for its reply; 0 for
// OK., else what SocketSendCMD says.
static int set_tuner_ref(int ctrl, const ref_numbers *ref)
{
    char line[SETTUNER_SIZE];
    int n = snprintf(line, sizeof line,
                     "SETTUNER 2\t%u\t%u\t%u\t0\t2\t3\t0\t852\t851\t850\t%u\t0\t0\t0\t24\t0\t\r\n",
                     (unsigned)ref->name_space, (unsigned)ref->tsid_onid, (unsigned)ref->type,
                     (unsigned)ref->sid);
    if (n < 0 || n >= (int)sizeof line)
        return -1;
    return SocketSendCMD(ctrl, line, TUNE_WAIT_SEC);
}

// SETTUNER by the reference or the two numbers; 0, or -1 after a message.
static int set_tuner(const tune_args *args, int ctrl)
{
    const int rc = args->by_ref ? set_tuner_ref(ctrl, &args->ref)
                                : DVBSetTuner(ctrl, args->freq, args->symrate);
    if (rc == 0)
        return 0;
    if (args->by_ref)
        fprintf(stderr, "dvbtune: SETTUNER %s failed (%d)\n", args->ref_text, rc);
    else
        fprintf(stderr, "dvbtune: SETTUNER %d %d failed (%d)\n", args->freq, args->symrate, rc);
    return -1;
}

// SETTUNER, then ADDPID when PIDs were given; 0, or -1 after a message.
static int tune(const tune_args *args, int ctrl)
{
    if (set_tuner(args, ctrl) < 0)
        return -1;
    if (!args->pids)
        return 0;
    char cmd[COMMAND_SIZE];
    int n = snprintf(cmd, sizeof cmd, "ADDPID %s\r\n", args->pids);
    if (n < 0 || n >= (int)sizeof cmd)
        return -1;
    const int rc = SocketSendCMD(ctrl, cmd, TUNE_WAIT_SEC);
    if (rc != 0) {
        fprintf(stderr, "dvbtune: ADDPID %s failed (%d)\n", args->pids, rc);
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------------
 * The copy
 * ------------------------------------------------------------------------- */

// Opens the output: the UDP socket for -u, else the kept standard output.
static int out_open(stream_out *out, const tune_args *args, int stdout_fd)
{
    memset(out, 0, sizeof *out);
    out->fd = -1;
    out->udp.sock = -1;
    out->to_udp = args->to_udp;
    if (!out->to_udp) {
        out->fd = stdout_fd;
        return 0;
    }
    out->addr = args->udp;
    out->udp.sock = SocketOpenUDP(0, 0);
    if (out->udp.sock < 0) {
        fprintf(stderr, "dvbtune: no UDP socket\n");
        return -1;
    }
    return 0;
}

// Writes all len bytes to fd; 0, or -1 when a write fails.
static int write_all(int fd, const uint8_t *data, int len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= (int)n;
    }
    return 0;
}

// Passes len bytes on to the output; 0, or -1 after a message.
static int out_write(stream_out *out, const uint8_t *data, int len)
{
    if (out->to_udp) {
        if (ts_udp_send(&out->udp, &out->addr, data, len) >= 0)
            return 0;
        fprintf(stderr, "dvbtune: UDP send failed: %s\n", strerror(errno));
        return -1;
    }
    if (write_all(out->fd, data, len) == 0)
        return 0;
    fprintf(stderr, "dvbtune: write failed: %s\n", strerror(errno));
    return -1;
}

// Sends what ts_udp_send still holds as one shorter datagram, so that every
// byte copied goes out; 0, or -1 after a message.
static int out_flush(stream_out *out)
{
    if (!out->to_udp || out->udp.space <= 0)
        return 0;
    const int pending = UDP_PAYLOAD - out->udp.space;
    out->udp.space = 0;
    if (sendto(out->udp.sock, out->udp.buf, pending, 0, (const sockaddr *)&out->addr,
               sizeof out->addr) == pending)
        return 0;
    fprintf(stderr, "dvbtune: UDP send failed: %s\n", strerror(errno));
    return -1;
}

// The first data of the stream: DVBConnectSrv waits one second for the
// server's stream header; when it came later it heads the stream here and is
// dropped. buf holds *len bytes; returns the offset of the stream in buf
// (0 or the header's length), or -1 when the rest of the header never came.
static int skip_late_header(int stream, uint8_t *buf, int *len)
{
    if (buf[0] != (uint8_t)g_STREAM_RESP[0])  // a stream begins with the sync byte 0x47
        return 0;
    if (*len < STREAM_RESP_LEN) {
        if (read_full(stream, buf + *len, STREAM_RESP_LEN - *len) <= 0)
            return -1;
        *len = STREAM_RESP_LEN;
    }
    return memcmp(buf, g_STREAM_RESP, STREAM_RESP_LEN) == 0 ? STREAM_RESP_LEN : 0;
}

// Copies the stream connection to out until the server closes it or limit
// bytes (0: no limit) went out; 0, or -1 after a message.
static int copy_stream(int stream, stream_out *out, long long limit)
{
    static uint8_t buf[COPY_BUF_SIZE];
    long long copied = 0;
    bool first = true;
    while (limit == 0 || copied < limit) {
        int n = (int)recv(stream, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "dvbtune: stream read failed: %s\n", strerror(errno));
            return -1;
        }
        if (n == 0) {
            if (limit == 0)
                return 0;
            fprintf(stderr, "dvbtune: the stream ended after %lld of %lld bytes\n", copied, limit);
            return -1;
        }
        int at = 0;
        if (first) {
            first = false;
            at = skip_late_header(stream, buf, &n);
            if (at < 0) {
                fprintf(stderr, "dvbtune: the stream ended inside its header\n");
                return -1;
            }
        }
        long long part = n - at;
        if (limit != 0 && part > limit - copied)
            part = limit - copied;
        if (out_write(out, buf + at, (int)part) < 0)
            return -1;
        copied += part;
    }
    return 0;
}

// Connects, tunes and copies; the exit status.
static int run(const tune_args *args, int stdout_fd)
{
    stream_out out;
    if (out_open(&out, args, stdout_fd) < 0)
        return 1;
    int ctrl = -1, stream = -1;
    int rc = connect_server(args, &ctrl, &stream);
    if (rc == 0)
        rc = tune(args, ctrl);
    if (rc == 0)
        rc = copy_stream(stream, &out, args->limit);
    if (rc == 0)
        rc = out_flush(&out);
    SocketClose(ctrl, stream);
    SocketClose(out.udp.sock, -1);
    fflush(stdout);
    return rc == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    tune_args args;
    int rc = read_args(argc, argv, &args);
    if (rc != 0) {
        if (rc < 0)
            fputs(USAGE, stderr);
        return rc > 0 ? 0 : 2;
    }
    int stdout_fd = keep_log_off_stdout();
    if (stdout_fd < 0)
        return 1;
    rc = run(&args, stdout_fd);
    close(stdout_fd);
    return rc;
}
