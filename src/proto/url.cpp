// A request URL's service reference, named or numeric, and its tune.
#include "proto/url.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "demux/dvb_demux_8k.h"
#include "proto/control.h"
#include "text/logtext.h"
#include "text/numtext.h"
#include "tune/tune.h"

// Reads the service id, the fourth field of ref: four fields of hexadecimal
// digits, each ended by ':', the first three 32-bit, the fourth 16-bit; false
// when ref does not begin so.
bool ref_sid(const char *ref, int *sid)
{
    int64_t v = 0;
    const char *p = ref;
    for (int i = 0; i < 4; i++) {
        const int n = num_hex_lead(p, 0, i < 3 ? NUM_MAX : 0xFFFF, &v);
        if (n < 0 || p[n] != ':')
            return false;
        p += n + 1;
    }
    *sid = (int)v;
    return true;
}

// Tunes client to ref with the service id read from it; -3 when it holds
// none, else OnSetTuner's result.
int tune_ref(client_info *client, const char *ref)
{
    int sid = 0;
    if (!ref_sid(ref, &sid))
        return -3;
    int rc = OnSetTuner(client, ref, sid, 0);
    if (rc < 0 && rc != TUNE_PENDING)
        printf("tune failed %d\n", rc);
    return rc;
}

// Reads the numeric form's fields: q "SID,FREQ,X" (decimal, sid 0 to 65535,
// the others 0 to 2^31-1; X into *third) and, in the text after, the PMT PID
// behind its last comma (1 to 8190; *pmt -1 without a comma). 3 when every
// field is good, -1 when q is good but the PMT is not, else how many of q's
// numbers were good.
static int read_url_numeric(const char *q, const char *after, int *sid, int *freq, int *third, int *pmt)
{
    static const int64_t HI[3] = {0xFFFF, INT_MAX, INT_MAX};
    int64_t v[3] = {};
    const char *p = q;
    for (int i = 0; i < 3; i++) {
        const int n = num_dec_lead(p, 0, HI[i], &v[i]);
        if (n < 0)
            return i;
        p += n;
        if (*p == '\0' && i < 2)
            return i + 1;  // whole, but too few
        if (*p != (i < 2 ? ',' : '\0'))
            return i;
        p++;
    }
    *sid = (int)v[0];
    *freq = (int)v[1];
    *third = (int)v[2];
    *pmt = -1;
    const char *comma = strrchr(after, ',');
    int64_t pid = 0;
    if (comma && num_dec_text(comma + 1, 1, PID_MAX - 1, &pid) < 0)
        return -1;
    if (comma)
        *pmt = (int)pid;
    return 3;
}

// Numeric form "sid,freq,x&...,pmt": tunes with an empty reference, keyed
// by the four numbers, so that only a request naming all four alike shares.
static int parse_url_numeric(client_info *client, char *q, char *amp)
{
    *amp = '\0';
    int sid = 0, freq = 0, third = 0, pmt = -1;
    const int n = read_url_numeric(q, amp + 1, &sid, &freq, &third, &pmt);
    if (n < 3) {
        log_text_buf lt;
        printf("invalid params %d, '%s'\n", n, log_text(&lt, q));
        return -2;
    }
    char key[DEMUX_REF_SIZE];
    const int len = snprintf(key, sizeof key, "%d,%d,%d&%d", sid, freq, third, pmt);
    if (len < 0 || len >= (int)sizeof key)
        return -1;
    int rc = OnSetTunerKey(client, "", key, sid, freq);
    if (rc == TUNE_PENDING)
        return rc;
    if (rc < 0) {
        printf("tune failed %d\n", rc);
        return rc;
    }
    if (pmt >= 0 && client->ses.demux) {
        demux_set_pmt(client->ses.demux, pmt);
        printf("Get pmt pid %d\n", client->ses.demux->pmt);
    }
    return rc;
}

// Where a URL's reference is: the offset of the text after "?ref=" in
// *ref, and of the '&' that ends its numeric form in *amp (-1: none). 1 when
// url has a "ref=" query, 0 for another query, -1 for none.
int url_ref_at(const char *url, int *ref, int *amp)
{
    if (strlen(url) <= 4)
        return -1;
    const char *query = strchr(url + 4, '?');
    if (!query)
        return -1;
    if (strncmp(query + 1, "ref=", 4) != 0)
        return 0;
    *ref = (int)(query + 5 - url);
    const char *end = strchr(query + 5, '&');
    *amp = end ? (int)(end - url) : -1;
    return 1;
}

int ParseURL(client_info *client, char *url)
{
    int ref = 0, amp = -1;
    const int found = url_ref_at(url, &ref, &amp);
    if (found <= 0)
        return found;
    if (amp >= 0)
        return parse_url_numeric(client, url + ref, url + amp);
    return tune_ref(client, url + ref);
}
