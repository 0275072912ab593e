// Outside text made safe for one log line; see logtext.h.

#include "text/logtext.h"

#include <cstdio>
#include <cstring>

// Writes the escaped form of byte c at out (room for 4 bytes and a NUL); its length.
static int escape_byte(unsigned char c, char *out)
{
    static const char hex[] = "0123456789abcdef";
    const char *named = c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : nullptr;
    if (named) {
        memcpy(out, named, 2);
        return 2;
    }
    if (c >= 0x20 && c < 0x7F) {
        out[0] = (char)c;
        return 1;
    }
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 0x0F];
    return 4;
}

const char *log_text(log_text_buf *out, const char *text, int len)
{
    if (len < 0)
        len = (int)strlen(text);
    const int shown = len < LOG_TEXT_MAX ? len : LOG_TEXT_MAX;
    int n = 0;
    for (int i = 0; i < shown; i++)
        n += escape_byte((unsigned char)text[i], out->s + n);  // at most 4 * LOG_TEXT_MAX
    out->s[n] = '\0';
    if (len > shown)
        snprintf(out->s + n, sizeof out->s - n, "[+%d bytes]", len - shown);  // fits: 32 bytes kept
    return out->s;
}
