// Text composed into a caller's fixed buffer; see textbuf.h.

#include "text/textbuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Appends pieces behind len; after one misfit the overflow flag turns later appends into no-ops
// until text_start, so a caller can check once at the end.
bool text_start(text_buf *t, char *buf, int size)
{
    t->buf = buf;
    t->size = size;
    t->len = 0;
    t->overflow = size < 1 || !buf;
    if (!t->overflow)
        buf[0] = '\0';
    return !t->overflow;
}

void text_put(text_buf *t, const char *data, int n)
{
    // The NUL needs a byte too: with size 8 and len 5, n = 2 fits and n = 3 does not.
    if (t->overflow || n < 0 || n >= t->size - t->len) {
        t->overflow = true;
        return;
    }
    memcpy(t->buf + t->len, data, n);
    t->len += n;
    t->buf[t->len] = '\0';
}

void text_fmt(text_buf *t, const char *fmt, ...)
{
    if (t->overflow)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(t->buf + t->len, t->size - t->len, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= t->size - t->len) {
        t->overflow = true;
        // vsnprintf may have written a truncated piece here; this cuts it off.
        t->buf[t->len] = '\0';
        return;
    }
    t->len += n;
}
