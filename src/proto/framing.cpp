// Where a client's messages end; see framing.h.
#include "proto/framing.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "demux/ring.h"
#include "demux/ring.h"  // an interleaved frame has the head of a ring record
#include "text/numtext.h"

int frame_line(const char *text, int len, int *used)
{
    for (int i = 0; i < len; i++) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        *used = (text[i] == '\r' && i + 1 < len && text[i + 1] == '\n') ? i + 2 : i + 1;
        return i;
    }
    return -1;
}

// Length of the head at text[0..len) through its empty line, or 0.
static int head_length(const char *text, int len)
{
    for (int i = 0; i + 1 < len; i++) {
        if (text[i] != '\n')
            continue;
        if (text[i + 1] == '\n')
            return i + 2;
        if (text[i + 1] == '\r' && i + 2 < len && text[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

// The Content-Length of the head at text[0..head), 0 when there is none, -1
// when it is no decimal number alone on its line or larger than MSG_MAX.
static long body_length(const char *text, int head)
{
    static const char name[] = "\ncontent-length:";
    const int n = (int)sizeof name - 1;
    for (int i = 0; i + n <= head; i++) {
        if (strncasecmp(text + i, name, n) != 0)
            continue;
        const char *p = text + i + n;
        p += strspn(p, " \t");
        int64_t v = 0;
        const int digits = num_dec_lead(p, 0, MSG_MAX, &v);
        if (digits < 0)
            return -1;
        p += digits;
        p += strspn(p, " \t");
        return (*p == '\r' || *p == '\n') ? (long)v : -1;
    }
    return 0;
}

int frame_request(const char *text, int len)
{
    const int head = head_length(text, len);
    if (head == 0)
        return len >= MSG_MAX ? -1 : 0;
    const long body = body_length(text, head);
    if (body < 0 || head + body > MSG_MAX)
        return -1;
    return len >= head + body ? head + (int)body : 0;
}

int frame_interleaved(const char *text, int len)
{
    if (len < RING_HEAD)
        return 0;
    return RING_HEAD + ((unsigned char)text[2] << 8 | (unsigned char)text[3]);
}
