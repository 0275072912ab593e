// Outside text (from clients and the receiver) made safe for one log line.
#pragma once

constexpr int LOG_TEXT_MAX = 200;                        // bytes of text shown
constexpr int LOG_TEXT_SIZE = LOG_TEXT_MAX * 4 + 32;     // room for the escaped text and its cut marker

// A buffer for one escaped text, as a local of the caller.
struct log_text_buf {
    char s[LOG_TEXT_SIZE];
};

// Writes the first len bytes of text into out with printable ASCII as it is,
// a backslash as "\\", CR, LF and tab as "\r", "\n", "\t" and every other byte
// as "\xNN"; text longer than LOG_TEXT_MAX bytes is cut there and "[+N bytes]"
// names what was left out. A negative len means "up to the NUL". Returns out->s.
const char *log_text(log_text_buf *out, const char *text, int len = -1);
