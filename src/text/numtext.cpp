// Numbers read strictly from outside text; see numtext.h.

#include "text/numtext.h"

#include <cstring>

// The value of digit c in base (8, 10 or 16), or -1 when it is none.
static int digit_value(char c, int base)
{
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d < base ? d : -1;
}

// Reads the digits of base at text[0..len) (len < 0: as far as they go) as a
// number of at most hi: the count of digits read with *out set, or -1 when a
// digit would take it past hi. The count is 0 when text holds no digit.
static int read_digits(const char *text, int len, int base, int64_t hi, int64_t *out)
{
    int64_t v = 0;
    int i = 0;
    for (; len < 0 || i < len; i++) {
        const int d = digit_value(text[i], base);
        if (d < 0)
            break;
        if (d > hi || v > (hi - d) / base)  // d > hi first: (hi - d) / base rounds toward 0
            return -1;
        v = v * base + d;
    }
    *out = v;
    return i;
}

int num_dec(const char *text, int len, int64_t lo, int64_t hi, int64_t *out)
{
    int64_t v = 0;
    if (len <= 0 || read_digits(text, len, 10, hi, &v) != len || v < lo)
        return -1;
    *out = v;
    return 0;
}

int num_dec_text(const char *text, int64_t lo, int64_t hi, int64_t *out)
{
    int64_t v = 0;
    const int n = num_dec_lead(text, lo, hi, &v);
    if (n < 0 || text[n] != '\0')
        return -1;
    *out = v;
    return 0;
}

// As num_dec_lead, in base.
static int num_lead(const char *text, int base, int64_t lo, int64_t hi, int64_t *out)
{
    int64_t v = 0;
    const int n = read_digits(text, -1, base, hi, &v);
    if (n <= 0 || v < lo)
        return -1;
    *out = v;
    return n;
}

int num_dec_lead(const char *text, int64_t lo, int64_t hi, int64_t *out)
{
    return num_lead(text, 10, lo, hi, out);
}

int num_hex_lead(const char *text, int64_t lo, int64_t hi, int64_t *out)
{
    return num_lead(text, 16, lo, hi, out);
}

int num_based_text(const char *text, int64_t lo, int64_t hi, int64_t *out)
{
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0' && text[1] != '\0') {
        base = 8;
        text++;
    }
    int64_t v = 0;
    const int n = read_digits(text, -1, base, hi, &v);
    if (n <= 0 || text[n] != '\0' || v < lo)
        return -1;
    *out = v;
    return 0;
}

int64_t num_seconds_ms(const char *text, int64_t max_ms)
{
    int64_t sec = 0;
    const int n = num_dec_lead(text, 0, max_ms / 1000 + 1, &sec);
    if (n < 0)
        return -1;
    int64_t ms = sec * 1000;
    const char *p = text + n;
    if (*p == '.') {
        p++;
        if (digit_value(*p, 10) < 0)
            return -1;
        // Three digits make the milliseconds, the fourth rounds, the rest only have to be digits.
        for (int i = 0; digit_value(*p, 10) >= 0; i++, p++) {
            static const int scale[3] = {100, 10, 1};
            if (i < 3)
                ms += (*p - '0') * scale[i];
            else if (i == 3 && *p >= '5')
                ms++;
        }
    }
    return *p == '\0' && ms <= max_ms ? ms : -1;
}

int num_list(const char *text, int64_t lo, int64_t hi, int64_t *values, int count)
{
    int n = 0;
    const char *p = text;
    while (*p != '\0') {
        int64_t v = 0;
        const int len = num_dec_lead(p, lo, hi, &v);
        if (len < 0 || n == count)
            return -1;
        values[n++] = v;
        p += len;
        if (*p == '\0')
            break;
        if (*p != ' ' && *p != '\t' && *p != ',')
            return -1;
        p++;
    }
    return n;
}
