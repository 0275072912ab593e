// Numbers read from text that comes from outside (the command line, client
// requests and commands): digits only, no sign, no blanks, unless a reader
// says otherwise, and the range checked digit by digit, so that no value
// outside it is ever formed. Stateless.
#pragma once
#include <cstdint>

// Largest bound a reader takes: every check stays clear of overflow.
constexpr int64_t NUM_MAX = INT64_C(0xFFFFFFFF);

// The decimal number that text[0..len) is, wholly: 0 with *out set when it
// lies in lo..hi (0 <= lo <= hi <= NUM_MAX), else -1 (*out untouched).
int num_dec(const char *text, int len, int64_t lo, int64_t hi, int64_t *out);
// As num_dec, for the whole NUL-terminated text.
int num_dec_text(const char *text, int64_t lo, int64_t hi, int64_t *out);
// The decimal digits that begin text, as far as they go: their count with
// *out set when there is at least one and the number lies in lo..hi, else -1.
int num_dec_lead(const char *text, int64_t lo, int64_t hi, int64_t *out);
// As num_dec_lead, for hexadecimal digits (either case, no "0x").
int num_hex_lead(const char *text, int64_t lo, int64_t hi, int64_t *out);
// The whole text as a number in C's notation: hexadecimal behind "0x" or
// "0X", octal with a leading 0, else decimal; no sign. 0 with *out set when
// it lies in lo..hi, else -1.
int num_based_text(const char *text, int64_t lo, int64_t hi, int64_t *out);
// Seconds with an optional fraction ("3", "0.25"; no exponent, no sign) as
// milliseconds rounded to the nearest: the milliseconds when they are at most
// max_ms (<= NUM_MAX), else -1.
int64_t num_seconds_ms(const char *text, int64_t max_ms);
// A list of at most count decimal numbers in lo..hi, separated by one space,
// tab or comma each (one more may end the list), into values: how many (0 for
// the empty text), or -1 when any entry is none or out of range, or there are
// more than count; values is then left partly written and is not to be used.
int num_list(const char *text, int64_t lo, int64_t hi, int64_t *values, int count);
