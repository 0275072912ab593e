// The control channel: one command per line, each connection's own PIDs.
#include "proto/control.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/client.h"
#include "client/output.h"
#include "client/pat.h"
#include "client/table.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/ownpids.h"
#include "text/logtext.h"
#include "text/numtext.h"
#include "tune/tune.h"

constexpr int NUM_LIST_MAX = 32;  // numbers one command line may carry

// Reads the list of at most count numbers in 0..hi at text into values; as ParseNum32.
template <typename T>
static int parse_numbers(const char *text, int64_t hi, T *values, unsigned count)
{
    int64_t v[NUM_LIST_MAX];
    const int n = num_list(text, 0, hi, v, count < NUM_LIST_MAX ? (int)count : NUM_LIST_MAX);
    for (int i = 0; i < n; i++)
        values[i] = (T)v[i];
    return n;
}

int ParseNum32(const char *text, uint32_t *values, unsigned count)
{
    return parse_numbers(text, NUM_MAX, values, count);
}

int ParseNum(const char *text, int16_t *values, unsigned count)
{
    return parse_numbers(text, PID_MAX, values, count);
}

// SETTUNER: builds the ten-field reference from the numbers and tunes.
static int cmd_settuner(client_info *client, const char *args)
{
    uint32_t v[NUM_LIST_MAX] = {};
    if (ParseNum32(args, v, NUM_LIST_MAX) < 0 || v[11] > 0xFFFF) {  // number 11 is the service id
        log_text_buf lt;
        printf("SETTUNER failed '%s'\n", log_text(&lt, args));
        return -1;
    }
    if (!client->tn.wait)  // not again when the line comes back with the tune's result
        printf("freq: %x, type:%d symrate:%x LFH: %d\n", (unsigned)v[1], (int)v[0], (unsigned)v[2], (int)v[3]);
    const uint32_t n1 = v[1], n2 = v[2], n3 = v[3], n11 = v[11];
    char ref[DEMUX_REF_SIZE];
    int n = snprintf(ref, sizeof ref, "%X:%X:%X:%X:%X:%X:%X:%X:%X:%X:", 1u, 0u, n3 & 0x1F, n11,
                     n2 >> 16, n2 & 0xFFFF, n1, 0u, 0u, 0u);
    if (n < 0 || n >= (int)sizeof ref)
        return -1;
    int rc = OnSetTuner(client, ref, (int)n11, (int)(n3 >> 5));
    if (rc == TUNE_PENDING)
        return rc;
    client->ctl.tune_rc = rc;
    if (rc >= 0)
        pat_start(client);
    printf("OnSetTuner :%d\n", rc);
    return rc;
}

// ADDPID (add != 0) and DELPID on the client's own PIDs of its demux; 0 or negative.
static int cmd_pids(client_info *client, const char *word, const char *args, int add)
{
    if (client->ctl.tune_rc < 0)
        return client->ctl.tune_rc;
    int16_t pids[NUM_LIST_MAX] = {};
    const int n = ParseNum(args, pids, NUM_LIST_MAX);
    if (n < 0) {
        log_text_buf lt;
        printf("%s failed '%s'\n", word, log_text(&lt, args));
        return -1;
    }
    if (n == 0 || !client->ses.demux)
        return -1;
    int rc = 0;
    if (client->ses.demux->fd <= 0)
        rc = demux_pids(client->ses.demux, pids, n, add);  // nothing to change yet: logged
    else
        rc = add ? own_pids_add(client, pids, n) : own_pids_remove(client, pids, n);
    if (rc < 0) {
        log_text_buf lt;
        printf("%s failed '%s'\n", word, log_text(&lt, args));
        return rc;
    }
    printf("after demux_pids rc: %d %d\n", n, rc);
    client_stream_start_logged(client);
    return 0;
}

// GETTIME: writes "<seconds> OK.\r\n" over line (which has room for 17 bytes); CMD_REPLIED.
static int cmd_gettime(char *line)
{
    int n = snprintf(line, 17, "%lu %s", (unsigned long)time(nullptr), g_OK);
    if (n < 0 || n >= 17)
        return -1;
    printf("GETTIME cmd\n");
    return CMD_REPLIED;
}

int OnCmd(client_info *client, char *line)
{
    char *space = strchr(line, ' ');
    if (!space) {
        printf("invalid cmd\n");
        return -1;
    }
    *space = '\0';
    const char *args = space + 1;
    log_text_buf lt;
    if (!client->tn.wait)
        printf("fd:%d cmd '%s'\n", client->sock, log_text(&lt, line));
    if (strcmp(line, "SETID") == 0) {
        if (id_taken(client, args, (int)strlen(args)))
            return -1;
        copy_id(client, args, (int)strlen(args));
        return 0;
    }
    if (strcmp(line, "SETTUNER") == 0)
        return cmd_settuner(client, args);
    if (strcmp(line, "ADDPID") == 0)
        return cmd_pids(client, line, args, 1);
    if (strcmp(line, "DELPID") == 0)
        return cmd_pids(client, line, args, 0);
    if (strcmp(line, "GETTIME") == 0)
        return cmd_gettime(line);
    printf("unknow cmd\n");
    return 0;
}

int OnClientData(client_info *client, char *text, int length)
{
    char *p = text;
    char *end = text + strnlen(text, length);
    while (p < end) {
        char *cr = (char *)memchr(p, '\r', end - p);
        if (!cr)
            break;
        *cr = '\0';
        int rc = OnCmd(client, p);
        if (rc == TUNE_PENDING)
            return rc;
        if (rc >= CMD_REPLIED) {
            client_queue(client, p, (int)strlen(p));
            break;
        }
        if (rc < 0) {
            printf("cmd failed %d\n", rc);
            client_queue(client, g_FAIL, sizeof g_FAIL - 1);
        } else {
            client_queue(client, g_OK, sizeof g_OK - 1);
        }
        if (cr + 1 >= end)  // the line feed, if any, is the last byte
            break;
        p = cr + 2;
    }
    return 0;
}
