// Text composed into a caller's fixed buffer: replies, pages. The buffer is
// always NUL-terminated; a piece that does not fit marks the text overflowed
// and leaves it as it was, so that the caller can refuse it as a whole.
#pragma once

struct text_buf {
    char *buf;
    int size;       // bytes of buf, with the NUL
    int len;        // bytes of text so far
    bool overflow;  // a piece did not fit
};

// Starts an empty text in buf (size bytes); false (and overflowed) when there
// is no room even for the NUL.
bool text_start(text_buf *t, char *buf, int size);
// Appends the n bytes at data.
void text_put(text_buf *t, const char *data, int n);
// Appends formatted text.
void text_fmt(text_buf *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
