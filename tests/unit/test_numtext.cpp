// Unit tests of the strict number readers: what each takes, and the texts
// that once were read as part of a number (signs, blanks, base prefixes,
// exponents, digits beyond the range, text behind the digits).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/numtext.h"

namespace {

constexpr int64_t UNSET = -77;

struct WholeCase {
    const char *text;
    int64_t lo, hi;
    int64_t want;  // -1: refused
};

TEST(NumText, DecimalTextIsDigitsOnlyWithinItsRange)
{
    const WholeCase cases[] = {
        {"0", 0, 8191, 0},
        {"8191", 0, 8191, 8191},
        {"0256", 0, 8191, 256},
        {"2147483647", 0, INT32_MAX, INT32_MAX},
        {"4294967295", 0, NUM_MAX, NUM_MAX},
        {"8192", 0, 8191, -1},
        {"65537", 0, 8191, -1},
        {"2147483648", 0, INT32_MAX, -1},
        {"99999999999999999999", 0, 65535, -1},  // past 2^64: never wraps into range
        {"18446744073709551617", 0, NUM_MAX, -1},
        {"0", 1, 65535, -1},
        {"", 0, 10, -1},
        {"-1", 0, 10, -1},
        {"+5", 0, 10, -1},
        {" 5", 0, 10, -1},
        {"5 ", 0, 10, -1},
        {"0x1f4", 0, 8191, -1},
        {"1e3", 0, 8191, -1},
        {"12abc", 0, 8191, -1},
        {"1.5", 0, 10, -1},
        {"2", 0, 1, -1},  // a first digit above a bound below 9
        {"9", 0, 1, -1},
        {"7", 3, 5, -1},
    };
    for (const WholeCase &k : cases) {
        int64_t v = UNSET;
        const int rc = num_dec_text(k.text, k.lo, k.hi, &v);
        EXPECT_EQ(rc, k.want < 0 ? -1 : 0) << "'" << k.text << "'";
        EXPECT_EQ(v, k.want < 0 ? UNSET : k.want) << "'" << k.text << "'";
        // The same span, not NUL-terminated, with a digit behind it that is not part of it.
        const std::string more = std::string(k.text) + "7";
        v = UNSET;
        EXPECT_EQ(num_dec(more.c_str(), (int)more.size() - 1, k.lo, k.hi, &v), rc) << "'" << k.text << "'";
        EXPECT_EQ(v, k.want < 0 ? UNSET : k.want) << "'" << k.text << "'";
    }
}

TEST(NumText, LeadingDigitsSayHowFarTheyGo)
{
    struct Case {
        const char *text;
        int64_t hi;
        int want_len;  // -1: refused
        int64_t want;
    } cases[] = {
        {"5001-5002", 65535, 4, 5001},
        {"255", 255, 3, 255},
        {"256-257", 255, -1, 0},
        {"99999999999999999999-5001", 65535, -1, 0},
        {"-5", 65535, -1, 0},
        {"x1", 65535, -1, 0},
        {"", 65535, -1, 0},
        {"2:", 1, -1, 0},
    };
    for (const Case &k : cases) {
        int64_t v = UNSET;
        EXPECT_EQ(num_dec_lead(k.text, 0, k.hi, &v), k.want_len) << "'" << k.text << "'";
        EXPECT_EQ(v, k.want_len < 0 ? UNSET : k.want) << "'" << k.text << "'";
    }
    // In base 16 a first digit may lie a whole base above a small bound.
    int64_t v = UNSET;
    EXPECT_EQ(num_hex_lead("F:", 0, 1, &v), -1);
    EXPECT_EQ(num_hex_lead("F:", 0, 15, &v), 1);
    EXPECT_EQ(v, 15);
}

TEST(NumText, BasedTextTakesTheCPrefixesAndNothingElse)
{
    const WholeCase cases[] = {
        {"554", 0, 65535, 554},
        {"0x1f90", 0, 65535, 8080},
        {"0X1F90", 0, 65535, 8080},
        {"010", 0, 65535, 8},
        {"0", 0, 65535, 0},
        {"00", 0, 65535, 0},
        {"0xffff", 0, 65535, 65535},
        {"0x10000", 0, 65535, -1},
        {"70000", 0, 65535, -1},
        {"99999", 0, 65535, -1},
        {"0x", 0, 65535, -1},
        {"08", 0, 65535, -1},
        {"0x1g", 0, 65535, -1},
        {"-1", 0, 65535, -1},
        {"abc", 0, 65535, -1},
        {"", 0, 65535, -1},
        {" 1", 0, 65535, -1},
        {"1 ", 0, 65535, -1},
    };
    for (const WholeCase &k : cases) {
        int64_t v = UNSET;
        EXPECT_EQ(num_based_text(k.text, k.lo, k.hi, &v), k.want < 0 ? -1 : 0) << "'" << k.text << "'";
        EXPECT_EQ(v, k.want < 0 ? UNSET : k.want) << "'" << k.text << "'";
    }
}

TEST(NumText, SecondsBecomeRoundedMilliseconds)
{
    struct Case {
        const char *text;
        int64_t want;
    } cases[] = {
        {"3", 3000},        {"0", 0},           {"0.5", 500},     {"2.25", 2250},  {"0.0004", 0},
        {"0.0005", 1},      {"1.23456789", 1235}, {"3600", 3600000}, {"3600.0004", 3600000},
        {"3600.0005", -1},  {"3601", -1},       {"1e3", -1},      {".5", -1},      {"5.", -1},
        {"-1", -1},         {"+1", -1},         {" 1", -1},       {"inf", -1},     {"nan", -1},
        {"0x10", -1},       {"", -1},           {"1.5s", -1},     {"99999999999999999999", -1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(num_seconds_ms(k.text, 3600 * 1000), k.want) << "'" << k.text << "'";
}

TEST(NumText, ListsTakeOneSeparatorBetweenWholeNumbers)
{
    struct Case {
        const char *text;
        int count;
        std::vector<int64_t> want;  // empty with ok false: refused
        bool ok;
    } cases[] = {
        {"256,257", 32, {256, 257}, true},
        {"256 257", 32, {256, 257}, true},
        {"5\t6\t", 32, {5, 6}, true},  // one separator may end the list
        {"", 32, {}, true},
        {"1,2,3", 3, {1, 2, 3}, true},
        {"1,2,3", 2, {}, false},  // more than there is room for: none is taken
        {"1,,2", 32, {}, false},
        {"1, 2", 32, {}, false},
        {",1", 32, {}, false},
        {"0x1f4", 32, {}, false},
        {"65537", 32, {}, false},
        {"8192", 32, {}, false},
        {"1e3", 32, {}, false},
        {"-1", 32, {}, false},
        {"12abc", 32, {}, false},
        {"256,8192", 32, {}, false},  // one bad entry refuses the list
        {"256;257", 32, {}, false},
    };
    for (const auto &k : cases) {
        int64_t v[32];
        const int n = num_list(k.text, 0, 8191, v, k.count);
        if (!k.ok) {
            EXPECT_EQ(n, -1) << "'" << k.text << "'";
            continue;
        }
        ASSERT_GE(n, 0) << "'" << k.text << "'";
        EXPECT_EQ(std::vector<int64_t>(v, v + n), k.want) << "'" << k.text << "'";
    }
}

}  // namespace
