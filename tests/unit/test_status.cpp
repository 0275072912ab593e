// Unit tests of the status page composers: the figures of the tables as the
// HTML page and the JSON object show them, the escaping of references, the
// full tables at their widest in STATUS_BUF_SIZE, and buffers that are too small.
//
// The tables are filled by hand (no sockets or devices are opened): a slot is
// open when its descriptor field is > 0, which is all the composers look at.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/table.h"
#include "core/loop.h"
#include "core/settings.h"
#include "core/stats.h"
#include "demux/ccscan.h"
#include "demux/dvb_demux_8k.h"
#include "demux/frontend.h"
#include "demux/pidrole.h"
#include "demux/ring.h"
#include "proto/rtp.h"
#include "ts/tschangepat.h"
#include "web/playlist.h"
#include "web/status.h"
#include "fixtures.h"
#include "server_state.h"

namespace {

// Larger than 2^32 (4294967296), so a time cut to 32 bits would give wrong ages. It also leaves
// room to subtract the ages used below, up to four days, without going below zero.
constexpr int64_t NOW = 5000000000;   // the loop's clock in these tests (ms)

/* ---------------------------------------------------------------------------
 * A minimal JSON reader (RFC 8259): fails on anything the grammar does not
 * allow, decodes strings (\u00XX to that byte), keeps numbers as written.
 * ------------------------------------------------------------------------- */

struct Json {
    // MISSING is the default, so a key that is not there can be told from a member that is present
    // with the value null (NUL).
    enum Kind { MISSING, NUL, BOOL, NUM, STR, ARR, OBJ } kind = MISSING;
    std::string text;  // STR: the decoded bytes; NUM: the number as written; BOOL: true or false
    std::vector<Json> items;
    // OBJ: keys[i] names values[i]. Two vectors, since a std::pair of a key and
    // a Json would need Json complete here.
    std::vector<std::string> keys;
    std::vector<Json> values;

    // The member key of an object; a MISSING value when there is none.
    const Json &operator[](const char *key) const
    {
        // Static, because a reference to it is returned. A missing value has no keys or items
        // itself, so a chain such as doc["a"]["b"] on an absent "a" gives MISSING again instead of
        // reading out of range. With duplicate keys the first one is found.
        static const Json missing;
        for (size_t i = 0; i < keys.size(); i++)
            if (keys[i] == key)
                return values[i];
        return missing;
    }
    // A negative index or one past the end gives MISSING, so a test that reads too far fails in
    // its comparison and does not crash.
    const Json &operator[](int i) const
    {
        static const Json missing;
        return i >= 0 && (size_t)i < items.size() ? items[i] : missing;
    }
    // The number as an unsigned integer; -1 (all ones) for anything else.
    unsigned long long num() const
    {
        // Signs, fractions and exponents contain a character that is no digit and are turned down:
        // "-2" and "25.0" have to be compared through text. The largest 64-bit number also equals
        // the error value, so tests that expect it compare text as well.
        if (kind != NUM || text.find_first_not_of("0123456789") != std::string::npos)
            return ~0ull;
        return strtoull(text.c_str(), nullptr, 10);
    }
};

// A recursive descent parser: value() looks at the next character and hands over to the method for
// that kind, and object() and array() call value() again for what they hold. All share the read
// position at_. The first failure moves at_ to the end of the text, which makes every loop and
// every pending caller run out without further checks.
class JsonReader {
public:
    // Keeps only a reference to the text, so the string must outlive the reader. A temporary
    // passed here would be gone before document() runs.
    explicit JsonReader(const std::string &s) : s_(s) {}

    // The one value that makes up the whole text; error() is set when it is no JSON.
    Json document()
    {
        Json v = value();
        space();
        // Catches what value() leaves unread, such as a second value. After a failure at_ already
        // is at the end, so this adds nothing to the error.
        if (at_ != s_.size())
            fail("text behind the value");
        return v;
    }
    const std::string &error() const { return error_; }

private:
    // Keeps only the first message, since the later ones are just callers noticing that the text
    // has run out. The message is built before at_ is moved, so it names the offset where the
    // trouble was found.
    void fail(const char *what)
    {
        if (error_.empty())
            error_ = std::string(what) + " at offset " + std::to_string(at_);
        at_ = s_.size();
    }
    void space()
    {
        // strchr() also finds the terminating NUL of its string, so without the last test a NUL
        // byte in the text would pass as white space.
        while (at_ < s_.size() && strchr(" \t\r\n", s_[at_]) && s_[at_])
            at_++;
    }
    // Skips white space and then takes c only if it comes next. When it does not, at_ stays on the
    // character found, so the caller can try something else.
    bool eat(char c)
    {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            at_++;
            return true;
        }
        return false;
    }
    // Compares a prefix only: of "nullx" it takes "null" and leaves the x, which then fails as a
    // missing comma or bracket, or as text behind the value.
    bool word(const char *w)
    {
        size_t n = strlen(w);
        if (s_.compare(at_, n, w) != 0)
            return false;
        at_ += n;
        return true;
    }
    Json value()
    {
        Json v;
        space();
        if (at_ >= s_.size()) {
            fail("no value");
            return v;
        }
        const char c = s_[at_];
        // The first character decides the kind. Whatever is no bracket, quote or known word goes
        // to number(), which also reports characters that can start no value.
        if (c == '{')
            object(&v);
        else if (c == '[')
            array(&v);
        else if (c == '"')
            text_value(&v);
        else if (word("null"))
            v.kind = Json::NUL;
        else if (word("true"))
            v.kind = Json::BOOL, v.text = "true";
        else if (word("false"))
            v.kind = Json::BOOL, v.text = "false";
        else
            number(&v);
        return v;
    }
    void object(Json *v)
    {
        v->kind = Json::OBJ;
        // Steps over the opening brace, which value() has seen but not consumed. The empty object
        // is handled first, because the loop below insists on at least one key.
        at_++;
        if (eat('}'))
            return;
        do {
            space();
            Json key;
            // Also turns down a trailing comma: in {"a":1,} the comma is eaten, the loop starts
            // again and finds '}' where a key has to be.
            if (at_ >= s_.size() || s_[at_] != '"')
                return fail("object key expected");
            text_value(&key);
            if (!eat(':'))
                return fail("':' expected");
            // Key and value are added together, even when value() fails, so both vectors keep the
            // same length and operator[] may use one index for the two.
            v->keys.push_back(key.text);
            v->values.push_back(value());
        } while (eat(','));
        if (!eat('}'))
            fail("'}' expected");
    }
    void array(Json *v)
    {
        v->kind = Json::ARR;
        at_++;
        if (eat(']'))
            return;
        // A trailing comma fails here too: in [1,] the second round calls value() on ']', which
        // number() refuses.
        do
            v->items.push_back(value());
        while (eat(','));
        if (!eat(']'))
            fail("']' expected");
    }
    // Expects at_ on the opening quote. Used for keys and values alike, and appends the decoded
    // bytes to v->text.
    void text_value(Json *v)
    {
        v->kind = Json::STR;
        at_++;
        while (at_ < s_.size() && s_[at_] != '"') {
            // Read as unsigned, so that bytes from 0x80 up do not turn negative and get reported
            // as control bytes.
            const unsigned char c = (unsigned char)s_[at_++];
            if (c < 0x20)
                return fail("raw control byte in a string");
            if (c != '\\') {
                v->text += (char)c;
                continue;
            }
            // If the escape is bad, at_ is moved to the end, so this loop stops and the check
            // below runs. The message from escape() remains, because the first error wins.
            escape(v);
        }
        if (at_ >= s_.size())
            return fail("string not closed");
        at_++;
    }
    void escape(Json *v)
    {
        if (at_ >= s_.size())
            return fail("escape cut off");
        const char e = s_[at_++];
        // Two parallel lists: the character at one index of named stands for the byte at the same
        // index of decoded. For example 'n' is found at index 5, where decoded holds a line feed.
        static const char named[] = "\"\\/bfnrt";
        static const char decoded[] = "\"\\/\b\f\n\r\t";
        // The test for e keeps a NUL byte from matching the terminator of named, which would count
        // as a known escape.
        const char *plain = e ? strchr(named, e) : nullptr;
        if (plain) {
            v->text += decoded[plain - named];
            return;
        }
        if (e != 'u' || at_ + 4 > s_.size())
            return fail("bad escape");
        const std::string hex = s_.substr(at_, 4);
        // strtoul() would stop quietly at the first character that is no hex digit, and would
        // accept a sign or leading blanks, so all four are checked first.
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail("bad \\u escape");
        at_ += 4;
        const unsigned long cp = strtoul(hex.c_str(), nullptr, 16);
        if (cp > 0xFF)
            return fail("\\u escape beyond one byte (not expected here)");
        v->text += (char)cp;
    }
    void number(Json *v)
    {
        const size_t start = at_;
        // Moves at_ over a run of digits and returns how many there were, so that 0 tells the
        // callers that a required digit is absent.
        auto digits = [&]() {
            size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
                at_++;
            return at_ - from;
        };
        if (at_ < s_.size() && s_[at_] == '-')
            at_++;
        // A leading zero stands alone: for "01" only the 0 is taken, and the 1 left behind fails
        // in the caller. Any other number needs at least one digit here, so a lone "-" is refused.
        if (at_ < s_.size() && s_[at_] == '0')
            at_++;
        else if (digits() == 0)
            return fail("value expected");
        if (at_ < s_.size() && s_[at_] == '.') {
            at_++;
            if (digits() == 0)
                return fail("digits expected after '.'");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            at_++;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-'))
                at_++;
            if (digits() == 0)
                return fail("digits expected in the exponent");
        }
        // Set only after the whole number was accepted; a refused one stays MISSING. The text is
        // kept as written, so "25.0" keeps its decimal and 64-bit figures lose no precision.
        v->kind = Json::NUM;
        v->text = s_.substr(start, at_ - start);
    }

    const std::string &s_;
    size_t at_ = 0;
    std::string error_;
};

/* ---------------------------------------------------------------------------
 * The HTML page taken apart
 * ------------------------------------------------------------------------- */

// Where the page breaks HTML text rules: a '<' that starts no tag the page
// uses, a raw '>' outside a tag, an '&' that starts no entity the composer
// writes, a control byte. Empty when there is none.
std::string html_problems(const std::string &html)
{
    // An entry with a blank at its end stands for a tag with attributes and matches as a prefix;
    // the others must match the whole name. So "td" allows <td> and "td " allows <td class=...>,
    // while <tdx> is refused.
    static const char *const tags[] = {"!DOCTYPE html", "html", "head", "meta ", "title", "style",
                                       "body", "h1", "h2", "p ", "p", "a ", "a", "table ", "table", "thead",
                                       "tbody", "tr", "th", "th ", "td", "td "};
    for (size_t i = 0; i < html.size(); i++) {
        const unsigned char c = (unsigned char)html[i];
        if (c < 0x20 && c != '\n')
            return "control byte at " + std::to_string(i);
        // The closing '>' of a proper tag is never seen here, because i is moved past it at the
        // end of each round. One that turns up was left unescaped in the text.
        if (c == '>')
            return "raw '>' in text at " + std::to_string(i);
        if (c == '&') {
            size_t semi = html.find(';', i);
            // When no ';' follows, 12 characters are enough to show the place in the message.
            std::string ent = html.substr(i, semi == std::string::npos ? 12 : semi - i + 1);
            // Besides the five named or decimal forms, a hex entity with one to five upper-case
            // digits is accepted: &#xE9; is 6 characters long and &#xFFFD; is 8. The first
            // character after "&#x" that is no hex digit must be the final ';'.
            bool known = ent == "&amp;" || ent == "&lt;" || ent == "&gt;" || ent == "&quot;" ||
                         ent == "&#39;" ||
                         (ent.size() >= 6 && ent.size() <= 8 && ent.compare(0, 3, "&#x") == 0 &&
                          ent.find_first_not_of("0123456789ABCDEF", 3) == ent.size() - 1);
            if (!known)
                return "unknown entity '" + ent + "' at " + std::to_string(i);
            continue;
        }
        if (c != '<')
            continue;
        size_t end = html.find('>', i);
        if (end == std::string::npos)
            return "tag not closed at " + std::to_string(i);
        std::string tag = html.substr(i + 1, end - i - 1);
        // Closing tags are checked against the same list without their slash, so </td> is looked
        // up as "td".
        std::string name = tag[0] == '/' ? tag.substr(1) : tag;
        bool known = false;
        for (const char *t : tags) {
            const size_t n = strlen(t);
            if (name.compare(0, n, t) == 0 && (name.size() == n || t[n - 1] == ' '))
                known = true;
        }
        // A '<' inside the tag means that an earlier one was never closed and the search for '>'
        // ran into the next tag.
        if (!known || tag.find('<') != std::string::npos)
            return "unexpected tag '<" + tag + ">' at " + std::to_string(i);
        // Goes to the character before "</style>", so that the next round starts on that closing
        // tag and checks it like the others.
        if (name.compare(0, 5, "style") == 0 && tag[0] != '/')
            end = html.find("</style>", end) - 1;  // CSS is no text
        i = end;
    }
    return "";
}

// The rows of the body of the table with the given id, each as its cells' contents.
std::vector<std::vector<std::string>> table_rows(const std::string &html, const std::string &id)
{
    std::vector<std::vector<std::string>> rows;
    size_t at = html.find("<table id=\"" + id + "\">");
    if (at == std::string::npos)
        return rows;
    at = html.find("<tbody>", at);
    const size_t end = html.find("</tbody>", at);
    // A search that finds nothing returns npos, which is larger than end, so the loop stops after
    // the last row of this body and does not run into the next table. Rows are found only as a
    // plain <tr> without attributes.
    for (size_t tr = html.find("<tr>", at); tr < end; tr = html.find("<tr>", tr + 1)) {
        const size_t tr_end = html.find("</tr>", tr);
        std::vector<std::string> cells;
        // Searches for "<td" without the '>', so cells with attributes are found too. The content
        // starts after the '>' of the opening tag and is returned with its entities and inner tags
        // as they stand on the page.
        for (size_t td = html.find("<td", tr); td < tr_end; td = html.find("<td", td + 1)) {
            const size_t open_end = html.find('>', td) + 1;
            cells.push_back(html.substr(open_end, html.find("</td>", open_end) - open_end));
        }
        rows.push_back(cells);
    }
    return rows;
}

// The text of the element with the given id (up to its first '<').
std::string element_text(const std::string &html, const std::string &id)
{
    // Matches only when the id is the last attribute of the tag, since the '>' is part of what is
    // searched for. An absent element gives "", the same as an empty one.
    size_t at = html.find("id=\"" + id + "\">");
    if (at == std::string::npos)
        return "";
    at = html.find('>', at) + 1;
    return html.substr(at, html.find('<', at) - at);
}

/* ---------------------------------------------------------------------------
 * Tables filled by hand
 * ------------------------------------------------------------------------- */

class StatusTest : public ::testing::Test {
protected:
    // The tables and counters are globals shared by all tests, so each test starts by resetting
    // them. With started_ms at NOW the uptime is 0, and setting the ring size to the default
    // undoes the maximum that fill_widest() sets.
    void SetUp() override
    {
        reset_server_state();
        clear_inputs();
        memset(&stats, 0, sizeof stats);
        stats.started_ms = NOW;
        ASSERT_EQ(ring_set_kib(RING_KIB_DEFAULT), 0);
    }
    void TearDown() override
    {
        reset_server_state();
        clear_inputs();
        memset(&stats, 0, sizeof stats);
    }
    // Forgets the continuity counts and the frontends' figures.
    static void clear_inputs()
    {
        // Loops over every slot and not just those in use, since a count left by an earlier test
        // would show as continuity errors in the next one.
        for (int i = 0; i < DEMUX_MAX; i++)
            ccscan_reset(i);
        for (frontend_info &fe : frontend_infos)
            fe = frontend_info{};
    }

    // Opens demux slot `slot` for the reference ref (its first 63 bytes).
    static demux_info *service(int slot, const std::string &ref)
    {
        demux_info *d = &demux_infos[slot];
        d->fd = 100 + slot;
        memset(d->ref, 0, sizeof d->ref);
        // Copies one byte less than the field holds. The memset before it leaves the last byte 0,
        // so even a 63-byte reference ends in a NUL.
        memcpy(d->ref, ref.data(), std::min(ref.size(), sizeof d->ref - 1));
        d->tuned_ms = NOW;
        // The count only grows, so slots may be opened in any order. Opening slot 3 alone makes it
        // 4, with the slots below staying closed.
        if (slot >= demux_count)
            demux_count = slot + 1;
        return d;
    }

    // Opens client slot `slot`: a connection from ip:port with one message handled.
    static client_info *client(int slot, unsigned flags, const char *ip = "192.168.1.20",
                               int port = 40000)
    {
        client_info *c = &client_infos[slot];
        c->sock = 200 + slot;
        c->flags = flags;
        c->rx.msgs = 1;
        c->since_ms = NOW;
        EXPECT_EQ(peer_parse(ip, &c->peer), 0) << ip;
        c->peer.port = (uint16_t)port;
        if (slot >= client_info_count)
            client_info_count = slot + 1;
        return c;
    }

    // Puts c at the end of d's chain, as receiving it.
    static void watch(client_info *c, demux_info *d)
    {
        client_info **link = &d->clients;
        while (*link)
            link = &(*link)->link.next;
        *link = c;
        c->link.next = nullptr;
        c->link.chain = d;
        c->ses.demux = d;
    }

    // The HTML page with its links below the widest IPv4 web base.
    static int html_page(char *buf, int size, int64_t now_ms)
    {
        return status_html(buf, size, now_ms, "http://255.255.255.255:65535");
    }
    // The HTML page with its links below the widest web base of all.
    static int html_page_widest(char *buf, int size, int64_t now_ms)
    {
        static const char WEB[] = "http://[febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff%254294967295]:65535";
        // The size includes the NUL, so this stops the build when the constant and the widest
        // address no longer agree, before the size test could measure a page that is too narrow.
        static_assert(sizeof WEB == STATUS_WEB_SIZE, "the widest web base");
        return status_html(buf, size, now_ms, WEB);
    }

    // The page composed into a buffer of size bytes (NUL and all); "" and
    // *len = -1 when it did not fit. Bytes past size must stay untouched.
    template <typename F>
    static std::string compose(F compose_fn, int size, int *len = nullptr)
    {
        constexpr int GUARD = 64;
        // The guard bytes lie behind the size the composer is told, so a write past the end is
        // seen as a changed byte instead of damaging other memory. A size of 0 works too: the
        // buffer then consists of guard bytes only.
        std::vector<char> buf(size + GUARD, '\x5A');
        const int n = compose_fn(buf.data(), size, NOW);
        for (int i = size; i < size + GUARD; i++)
            EXPECT_EQ(buf[i], '\x5A') << "byte " << i << " written past a buffer of " << size;
        if (len)
            *len = n;
        if (n < 0)
            return "";
        EXPECT_LT(n, size);
        EXPECT_EQ(buf[n], '\0');
        EXPECT_EQ(strlen(buf.data()), (size_t)n);
        return std::string(buf.data(), n);
    }
    static std::string html(int size = STATUS_BUF_SIZE) { return compose(html_page, size); }
    static std::string json_text(int size = STATUS_BUF_SIZE) { return compose(status_json, size); }
    static Json json()
    {
        const std::string text = json_text();
        // The reader refers to this string and does not copy it, so it has to be a local that
        // lives until document() has returned.
        JsonReader reader(text);
        Json doc = reader.document();
        EXPECT_EQ(reader.error(), "") << text.substr(0, 2000);
        return doc;
    }

    // Both tables full and every figure at its widest: 16 services with 16
    // PIDs, 64 connections that receive one of them (as many on two-digit
    // slots, and on services with two-digit viewer counts, as can be), every
    // reference ref_of(slot), every service named by the channel list with
    // 63 bytes that each take an entity.
    template <typename F>
    static void fill_widest(F ref_of)
    {
        // Every PID of the filter with the longest roles a PMT can give it
        // beside being the PMT PID, and the names' PID on the device too.
        const std::vector<uint8_t> pmt = pmt_packets(0x1FFE, 1, 0x1FFE, {{0x06, 0x1FFE, {0x59, 0}}});
        for (int s = 0; s < DEMUX_MAX; s++) {
            channel_entry *e = &channels[channel_count++];
            snprintf(e->ref, sizeof e->ref, "%s", ref_of(s).c_str());
            memset(e->name, '"', sizeof e->name - 1);
            demux_info *d = service(s, ref_of(s));
            for (int p = 0; p < DEMUX_PIDS; p++)
                d->pids[p] = 0x1FFE;
            d->pid_count = DEMUX_PIDS;
            d->pmt = 0x1FFE;
            d->sdt_on = true;
            memcpy(d->join.pmt, pmt.data(), pmt.size());
            d->join.pmt_len = (int)pmt.size();
            std::vector<uint8_t> gaps;  // UINT32_MAX continuity errors would take 2^32 packets: a wide count
            // The counter goes up by two per packet and wraps at 16, so every packet after the
            // first has one missing before it.
            for (int i = 0; i < 2000; i++) {
                uint8_t p[TS_PACKET_SIZE] = {};
                ts_header(p, 0, 0x100, 0, 1, (i * 2) & 0x0F);
                gaps.insert(gaps.end(), p, p + TS_PACKET_SIZE);
            }
            ccscan(s, gaps.data(), (int)gaps.size(), 0);

            d->bytes_read = UINT64_MAX;
            d->rate_bps = UINT32_MAX;
            d->read_failures = UINT_MAX;
            d->overflows = UINT_MAX;
            d->tuned_ms = INT64_MIN;
            // With the readers' positions at 0 below, each viewer is 18446744073709551615 bytes
            // behind, the longest figure that column can show.
            d->ring.head = UINT64_MAX;
        }
        // 14 viewers on slot 10, 10 on each of 11..15: two digits wherever they
        // show, each from the widest address.
        for (int i = 0; i < CLIENT_MAX; i++) {
            // The first 14 connections go to slot 10 and then every ten to the next: connection 14
            // gives 11 + 0 / 10 = 11, and connection 63 gives 11 + 49 / 10 = 15. The tests below
            // repeat this formula.
            const int slot = i < 14 ? 10 : 11 + (i - 14) / 10;
            client_info *c = client(i, CLI_STREAM, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535);
            // Each connection is paired with the next and the last with the first, so none is left
            // without a partner.
            c->pair = &client_infos[(i + 1) % CLIENT_MAX];  // the longest kind name
            c->since_ms = INT64_MIN;
            c->tx.sent_bytes = UINT64_MAX;
            c->fig.rate_bps = UINT32_MAX;
            c->rd.skips = UINT_MAX;
            c->rtp.rr_count = UINT32_MAX;  // shown for whoever sent reports
            // The fraction is in 256ths: 254 / 256 = 0.992. A value of 255 would give 99.6 %,
            // which is no longer.
            c->rtp.rr_loss = 254;          // 99.2 %
            // The lost count is signed, and its minimum is the longest because it carries a minus
            // sign.
            c->rtp.rr_lost = INT32_MIN;
            c->rtp.rr_jitter = UINT32_MAX;
            c->rd.pos = 0;
            memset(c->req.agent, 'x', sizeof c->req.agent - 1);  // a player's name at its longest
            watch(c, &demux_infos[slot]);
        }
        for (frontend_info &fe : frontend_infos)
            fe = frontend_info{true, true, true, true, UINT32_MAX, 0, 0};  // lock, 0 %: the longest cells
        // Sets every bit, which is the maximum of an unsigned counter. The signed start time would
        // become -1 that way, so it is set on its own in the next line.
        memset(&stats, 0xFF, sizeof stats);
        stats.started_ms = INT64_MIN;
        ASSERT_EQ(ring_set_kib(RING_KIB_MAX), 0);
    }
};

/* ---------------------------------------------------------------------------
 * Full tables
 * ------------------------------------------------------------------------- */

// A 63-byte reference of slot s that needs escaping everywhere: the slot's
// letter, then < & " \ ' > and a control byte over and over.
std::string mixed_ref(int s)
{
    static const char hard[] = "<&\"\\'>\x01";
    std::string ref(1, (char)('A' + s));
    // Goes through the seven hard bytes in turn until the reference is 63 long, the most a slot
    // keeps. The letter in front differs per slot, so a row with another slot's reference is
    // noticed.
    for (int i = 0; ref.size() < 63; i++)
        ref += hard[i % 7];
    return ref;
}

TEST_F(StatusTest, FullTablesAtTheirWidestFitTheBufferAndNotOneByteLess)
{
    // Control bytes take the most room in both forms (8 bytes as an entity,
    // 6 as a \u escape).
    fill_widest([](int) { return std::string(63, '\x01'); });
    struct Form {
        const char *name;
        int (*fn)(char *, int, int64_t);
    };
    // The links repeat the web base in each service row, so the HTML form is measured with the
    // longest base there can be. Both composers have the same signature and can share the loop.
    for (const Form &f : {Form{"html", html_page_widest}, Form{"json", status_json}}) {
        SCOPED_TRACE(f.name);
        int len = 0;
        // The first call only finds out the length. The page is then composed again into a buffer
        // of exactly that length plus the NUL, which must be enough.
        compose(f.fn, STATUS_BUF_SIZE, &len);
        ASSERT_GT(len, 0) << "the widest page does not fit STATUS_BUF_SIZE";
        printf("widest %s: %d bytes of %d\n", f.name, len, STATUS_BUF_SIZE);
        int got = 0;
        EXPECT_EQ(compose(f.fn, len + 1, &got).size(), (size_t)len);
        EXPECT_EQ(got, len);
        // A buffer of len bytes has room for the text but not for its NUL, so it must be refused
        // just like the much smaller ones. compose() checks in each case that nothing was written
        // behind the end.
        for (int size : {len, len - 1, len / 2, 1, 0}) {
            compose(f.fn, size, &got);
            EXPECT_EQ(got, -1) << "buffer of " << size << " bytes";
        }
    }
}

TEST_F(StatusTest, FullTablesOfHardReferencesAreWellFormed)
{
    fill_widest(mixed_ref);
    const std::string page = html();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(html_problems(page), "");
    const auto services = table_rows(page, "services");
    const auto viewers = table_rows(page, "viewers");
    ASSERT_EQ(services.size(), (size_t)DEMUX_MAX);
    ASSERT_EQ(viewers.size(), (size_t)CLIENT_MAX);
    for (int s = 0; s < DEMUX_MAX; s++) {
        EXPECT_EQ(services[s][0].substr(0, 1), std::string(1, (char)('A' + s)));
        // Column 8 is the viewer count. Slots 0 to 9 have connections on none of them, slot 10 has
        // 14 and the rest 10 each.
        EXPECT_EQ(services[s][8], s == 10 ? "14" : s > 10 ? "10" : "0") << "viewers of " << s;
    }
    for (int i = 0; i < CLIENT_MAX; i++) {
        // Both tables must escape a reference in the same way, so the cell of the viewer is
        // compared with the first cell of its service's row.
        EXPECT_EQ(viewers[i][2], services[i < 14 ? 10 : 11 + (i - 14) / 10][0]) << "viewer " << i;
        EXPECT_EQ(viewers[i][1], "control/stream pair");
    }

    const Json doc = json();
    ASSERT_EQ(doc.kind, Json::OBJ);
    ASSERT_EQ(doc["services"].items.size(), (size_t)DEMUX_MAX);
    ASSERT_EQ(doc["viewers"].items.size(), (size_t)CLIENT_MAX);
    for (int s = 0; s < DEMUX_MAX; s++) {
        // Compares the decoded text with the bytes that were stored, so it fails both for a byte
        // that was not escaped and for one that was escaped wrongly.
        EXPECT_EQ(doc["services"][s]["ref"].text, mixed_ref(s)) << "round trip of slot " << s;
        EXPECT_EQ(doc["services"][s]["pids"].items.size(), (size_t)DEMUX_PIDS);
        // Two more than the filter holds: the PAT comes before the PIDs of the filter and the SDT,
        // switched on by sdt_on, after them.
        EXPECT_EQ(doc["services"][s]["pid_roles"].items.size(), (size_t)DEMUX_PIDS + 2);
    }
    for (int i = 0; i < CLIENT_MAX; i++) {
        const int slot = i < 14 ? 10 : 11 + (i - 14) / 10;
        EXPECT_EQ(doc["viewers"][i]["service"].text, mixed_ref(slot));
        EXPECT_EQ(doc["viewers"][i]["service_slot"].num(), (unsigned long long)slot);
        // Compared as text, because num() returns the same value for something that is no number.
        EXPECT_EQ(doc["viewers"][i]["behind_bytes"].text, "18446744073709551615");
    }
    const std::string text = json_text();
    for (unsigned char c : text)
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << (int)c << " in the JSON";
}

/* ---------------------------------------------------------------------------
 * Escaping
 * ------------------------------------------------------------------------- */

TEST_F(StatusTest, ReferencesAreEscapedInBothForms)
{
    struct Case {
        std::string bytes, html, json;
    };
    // In HTML a control byte is shown by its picture at U+2400 plus the byte, so 0x09 gives
    // &#x2409;, and 0x7F by U+2421. The byte 0x85 becomes the replacement character, while 0xE9 is
    // shown as the Latin-1 letter of that number. JSON keeps the byte value in each case.
    const Case cases[] = {
        {"<", "&lt;", "<"},
        {">", "&gt;", ">"},
        {"&", "&amp;", "&"},
        {"\"", "&quot;", "\\\""},
        {"'", "&#39;", "'"},
        {"\\", "\\", "\\\\"},
        {"\x01", "&#x2401;", "\\u0001"},
        {"\t", "&#x2409;", "\\u0009"},
        {"\x1f", "&#x241F;", "\\u001f"},
        {"\x7f", "&#x2421;", "\\u007f"},
        {"\x85", "&#xFFFD;", "\\u0085"},
        {"\xe9", "&#xE9;", "\\u00e9"},
        {"</td><script>x</script>", "&lt;/td&gt;&lt;script&gt;x&lt;/script&gt;",
         "</td><script>x</script>"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.html);
        // Each case fills the tables anew, because the row counts below expect a single service
        // and a single viewer.
        reset_server_state();
        const std::string ref = "1:0:" + k.bytes + ":9:";
        demux_info *d = service(3, ref);
        watch(client(5, CLI_HTTP), d);
        const std::string page = html();
        EXPECT_EQ(html_problems(page), "");
        const auto services = table_rows(page, "services");
        const auto viewers = table_rows(page, "viewers");
        ASSERT_EQ(services.size(), 1u);
        ASSERT_EQ(viewers.size(), 1u);
        EXPECT_EQ(services[0][0], "1:0:" + k.html + ":9:");
        EXPECT_EQ(viewers[0][2], "1:0:" + k.html + ":9:");
        const std::string text = json_text();
        // Looks at the raw text as well as the decoded value below. The reader accepts several
        // spellings of one byte, so only the raw text shows which was written.
        EXPECT_NE(text.find("\"ref\":\"1:0:" + k.json + ":9:\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"service\":\"1:0:" + k.json + ":9:\""), std::string::npos) << text;
        const Json doc = json();
        EXPECT_EQ(doc["services"][0]["ref"].text, ref);
    }
}

TEST_F(StatusTest, ReferenceIsReadUpToItsSlotEvenWithoutNul)
{
    demux_info *d = service(0, "");
    // The last byte is overwritten too, so a composer that looked for a NUL would read on into the
    // next field. It must stop after DEMUX_REF_SIZE - 1 characters.
    memset(d->ref, 'R', sizeof d->ref);  // no NUL in the slot at all
    const Json doc = json();
    EXPECT_EQ(doc["services"][0]["ref"].text, std::string(DEMUX_REF_SIZE - 1, 'R'));
    EXPECT_EQ(table_rows(html(), "services")[0][0], std::string(DEMUX_REF_SIZE - 1, 'R'));
}

/* ---------------------------------------------------------------------------
 * Figures
 * ------------------------------------------------------------------------- */

// Two services, one closed slot between them, and connections of every kind.
class StatusFiguresTest : public StatusTest {
protected:
    void SetUp() override
    {
        // The base class has to go first: it clears the tables, and would wipe the figures set
        // here.
        StatusTest::SetUp();
        a = service(0, "1:0:1:1:1:1:C00000:0:0:0:");
        // Includes a removed entry (-1) and an empty one (0) between the real PIDs. pid_count
        // covers all five, so the composers have to skip these two themselves.
        const int16_t pids_a[] = {256, -1, 257, 0, 258};
        memcpy(a->pids, pids_a, sizeof pids_a);
        a->pid_count = 5;
        a->bytes_read = 15040 * 100;
        a->rate_bps = 12345678;
        a->read_failures = 2;
        a->overflows = 1;
        a->tuned_ms = NOW - 200 * 1000;
        a->ring.head = 1000000;
        a->join.gop_ms = 480;  // joiners start at the point the ring holds
        a->join.rap_seen = true;
        // 30080 bytes behind the head, so the point is still in the ring. Together with rap_seen
        // this is what makes the page say "picture" for this service and "live" for b, which has
        // none.
        a->join.rap_pos = 1000000 - 30080;
        a->join.rap_pmt_len = 188;
        service(1, "1:0:1:CLOSED:")->fd = -1;
        b = service(2, "1:0:1:B:0:0:0:0:0:0:");
        b->pids[0] = 512;
        b->pid_count = 1;
        b->ring.head = 300000;

        http = client(0, CLI_HTTP, "10.0.0.7", 50123);
        http->tx.sent_bytes = 1500000;
        http->fig.rate_bps = 4999;
        http->rd.skips = 3;
        // Puts the viewer 60160 bytes behind the head of the ring, the figure expected in both
        // forms. The other viewer of this service reads at the head and is 0 behind.
        http->rd.pos = 1000000 - 60160;
        http->since_ms = NOW - 75 * 1000;
        watch(http, a);
        rtsp = client(1, CLI_RTSP | CLI_RTP, "10.0.0.8", 554);
        rtsp->rtp.mode = RTP_UDP;
        watch(rtsp, a);
        rtsp->rd.pos = 1000000;
        rtsp->rtp.rr_count = 3;    // a UDP viewer's receiver reports: the last one's figures
        // A fraction in 256ths, so 64 / 256 is 25 %. The jitter counts ticks of the 90 kHz clock:
        // 4500 / 90 = 50 ms.
        rtsp->rtp.rr_loss = 64;    // 25 %
        rtsp->rtp.rr_lost = -2;    // duplicates
        rtsp->rtp.rr_jitter = 4500;  // 50 ms at 90 kHz
        client(2, CLI_HTTP)->sock = -1;  // closed: not shown
        ctrl = client(3, CLI_CTRL, "10.0.0.9", 1111);
        // Only the service is set, without watch(). The control side must show the service's name
        // but is not counted as its viewer and has nothing behind.
        ctrl->ses.demux = b;                 // tuned, receives on its partner
        stream = client(4, CLI_STREAM, "10.0.0.9", 2222);
        stream->pair = ctrl;
        ctrl->pair = stream;
        watch(stream, b);
        stream->rd.pos = 300000 - 15044;
        client(5, CLI_CTRL | CLI_NEW, "10.0.0.10", 3333)->rx.msgs = 0;
        client(6, CLI_RTSP, "fd00::11", 4444)->rx.msgs = 0;   // no whole request yet
        client(7, CLI_STREAM, "10.0.0.12", 5555);          // SETID without partner
        // Gives each slot its own id and session numbers, so that the test which searches both
        // forms for them can tell which connection a match came from.
        for (int i = 0; i < client_info_count; i++) {      // must never show
            snprintf(client_infos[i].id, sizeof client_infos[i].id, "SECRETID%d", 4711 + i);
            client_infos[i].session = 987654321u + i;
            client_infos[i].rtp.session = 0xABCDEF0123456789ull + i;
        }
        stats.started_ms = NOW - 3 * 60 * 1000 - 5000;
        stats.accepted = 41;
        stats.refused_full = 2;
        stats.refused_addr = 3;
        stats.evicted = 4;
        stats.closed_idle = 5;
        stats.closed_stalled = 6;
        stats.tunes = 7;
        stats.zaps = 8;
        stats.tune_failures = 9;
    }

    demux_info *a = nullptr, *b = nullptr;
    client_info *http = nullptr, *rtsp = nullptr, *ctrl = nullptr, *stream = nullptr;
};

TEST_F(StatusFiguresTest, JsonHoldsEveryFigureAsANumber)
{
    const Json doc = json();
    ASSERT_EQ(doc.kind, Json::OBJ);
    EXPECT_EQ(doc["uptime_s"].num(), 185u);
    const Json &sum = doc["summary"];
    // Of the eight client slots one is closed, which leaves 7 connections; three of them are on a
    // chain and count as viewers. "refused" is the sum of its two reasons, 2 + 3. The ring is 1024
    // KiB, so 1048576 bytes.
    const std::pair<const char *, unsigned long long> counters[] = {
        {"services", 2}, {"viewers", 3}, {"connections", 7}, {"accepted", 41},
        {"refused", 5}, {"refused_full", 2}, {"refused_addr", 3}, {"evicted", 4},
        {"closed_idle", 5}, {"closed_stalled", 6}, {"tunes", 7}, {"zaps", 8},
        {"tune_failures", 9}, {"ring_bytes", 1048576},
    };
    for (const auto &[key, value] : counters)
        EXPECT_EQ(sum[key].num(), value) << key;

    const Json &services = doc["services"];
    ASSERT_EQ(services.items.size(), 2u);
    const Json &sa = services[0];
    EXPECT_EQ(sa["slot"].num(), 0u);
    EXPECT_EQ(sa["ref"].text, "1:0:1:1:1:1:C00000:0:0:0:");
    ASSERT_EQ(sa["pids"].items.size(), 3u) << "removed (-1) and empty (0) entries are left out";
    EXPECT_EQ(sa["pids"][0].num(), 256u);
    EXPECT_EQ(sa["pids"][1].num(), 257u);
    EXPECT_EQ(sa["pids"][2].num(), 258u);
    EXPECT_EQ(sa["bytes_read"].num(), 1504000u);
    EXPECT_EQ(sa["rate_bps"].num(), 12345678u);
    EXPECT_EQ(sa["read_failures"].num(), 2u);
    EXPECT_EQ(sa["overflows"].num(), 1u);
    EXPECT_EQ(sa["age_s"].num(), 200u);
    EXPECT_EQ(sa["viewers"].num(), 2u);
    EXPECT_EQ(sa["gop_ms"].num(), 480u);
    EXPECT_EQ(sa["join_at_rap"].text, "true");
    EXPECT_EQ(services[1]["gop_ms"].num(), 0u);
    EXPECT_EQ(services[1]["join_at_rap"].text, "false") << "no random access point in its ring";
    EXPECT_EQ(services[1]["slot"].num(), 2u);
    EXPECT_EQ(services[1]["viewers"].num(), 1u) << "the control side is on no chain";

    struct Want {
        const char *addr;
        unsigned port;
        const char *kind;
        const char *service;  // null: none
        long long behind;     // -1: null
    };
    // In slot order, without the closed slot 2. From the fourth entry on an index here is
    // therefore one more than... the position counts the shown connections, not the slots.
    const Want want[] = {
        {"10.0.0.7", 50123, "HTTP", "1:0:1:1:1:1:C00000:0:0:0:", 60160},
        {"10.0.0.8", 554, "RTSP UDP", "1:0:1:1:1:1:C00000:0:0:0:", 0},
        {"10.0.0.9", 1111, "control", "1:0:1:B:0:0:0:0:0:0:", -1},
        {"10.0.0.9", 2222, "control/stream pair", "1:0:1:B:0:0:0:0:0:0:", 15044},
        {"10.0.0.10", 3333, "new", nullptr, -1},
        {"fd00::11", 4444, "new", nullptr, -1},
        {"10.0.0.12", 5555, "stream", nullptr, -1},
    };
    const Json &viewers = doc["viewers"];
    ASSERT_EQ(viewers.items.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(want[i].addr + std::string(":") + std::to_string(want[i].port));
        const Json &v = viewers[i];
        EXPECT_EQ(v["addr"].text, want[i].addr);
        EXPECT_EQ(v["port"].num(), want[i].port);
        EXPECT_EQ(v["kind"].text, want[i].kind);
        if (want[i].service) {
            EXPECT_EQ(v["service"].text, want[i].service);
        } else {
            EXPECT_EQ(v["service"].kind, Json::NUL);
            EXPECT_EQ(v["service_slot"].kind, Json::NUL);
        }
        if (want[i].behind < 0)
            EXPECT_EQ(v["behind_bytes"].kind, Json::NUL);
        else
            EXPECT_EQ(v["behind_bytes"].num(), (unsigned long long)want[i].behind);
        // Only the second entry, the RTSP viewer over UDP, has received reports. For the others
        // rtcp must be null and not an object full of zeros.
        if (i != 1) {
            EXPECT_EQ(v["rtcp"].kind, Json::NUL) << "no receiver report";
        }
    }
    const Json &rtcp = viewers[1]["rtcp"];
    EXPECT_EQ(rtcp["reports"].num(), 3u);
    EXPECT_EQ(rtcp["loss_percent"].text, "25.0");
    EXPECT_EQ(rtcp["lost"].text, "-2");
    EXPECT_EQ(rtcp["jitter_ms"].num(), 50u);
    EXPECT_EQ(viewers[0]["age_s"].num(), 75u);
    EXPECT_EQ(viewers[0]["sent_bytes"].num(), 1500000u);
    EXPECT_EQ(viewers[0]["rate_bps"].num(), 4999u);
    EXPECT_EQ(viewers[0]["skips"].num(), 3u);
    EXPECT_EQ(viewers[3]["service_slot"].num(), 2u);
}

TEST_F(StatusFiguresTest, HtmlShowsTheSummaryAndOneRowPerItem)
{
    const std::string page = html();
    EXPECT_EQ(html_problems(page), "");
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    // Links, but nothing to load: the playlist and each service's player URL, on the web port.
    for (size_t at = page.find("href="); at != std::string::npos; at = page.find("href=", at + 1))
        EXPECT_EQ(page.compare(at, 35, "href=\"http://255.255.255.255:65535/"), 0) << page.substr(at, 60);
    EXPECT_NE(page.find("<a href=\"http://255.255.255.255:65535/playlist.m3u\">"), std::string::npos);
    EXPECT_EQ(element_text(page, "summary"), "2 services, 3 viewers, 7 connections, up 3 min");
    EXPECT_EQ(element_text(page, "counters"),
              "accepted 41, refused 5 (table full 2, per-address cap 3), evicted 4, closed idle 5, "
              "closed stalled 6, tunes 7, zaps 8, failed tunes 9");
    const auto services = table_rows(page, "services");
    ASSERT_EQ(services.size(), 2u);
    // Sizes are cut, not rounded, and rates are rounded: 1504000 bytes are 1.43 MiB, shown as 1.4,
    // and 12345678 bit/s become 12.35 Mbit/s. The PIDs start with the PAT, which is not in the
    // filter. Its role is joined by a no-break space (U+00A0).
    EXPECT_EQ(services[0], (std::vector<std::string>{"1:0:1:1:1:1:C00000:0:0:0:",
                                                     "0x0000\u00a0PAT, 0x0100, 0x0101, 0x0102",
                                                     "1.4 MiB", "12.35 Mbit/s", "2", "1", "0", "3 min",
                                                     "2", "480 ms", "picture",
                                                     "<a href=\"http://255.255.255.255:65535/"
                                                     "?ref=1:0:1:1:1:1:C00000:0:0:0:\">play</a>"}));
    EXPECT_EQ(services[1][0], "1:0:1:B:0:0:0:0:0:0:");
    EXPECT_EQ(services[1][10], "live");
    const auto viewers = table_rows(page, "viewers");
    ASSERT_EQ(viewers.size(), 7u);
    // 60160 / 1024 is 58.75, cut to 58.7 KiB, and 4999 bit/s are too few to round up to 0.01
    // Mbit/s. The last two cells are empty, as there is no receiver report and no player name.
    EXPECT_EQ(viewers[0], (std::vector<std::string>{"10.0.0.7:50123", "HTTP",
                                                    "1:0:1:1:1:1:C00000:0:0:0:", "1 min", "1.4 MiB",
                                                    "0.00 Mbit/s", "3", "58.7 KiB", "", ""}));
    EXPECT_EQ(viewers[1][8], "25.0 % lost, 50 ms jitter");
    EXPECT_EQ(viewers[2][1], "control");
    EXPECT_EQ(viewers[2][7], "") << "not on a chain: nothing behind";
    EXPECT_EQ(viewers[3][1], "control/stream pair");
    EXPECT_EQ(viewers[3][7], "14.6 KiB");
    EXPECT_EQ(viewers[1][7], "0 B");
    EXPECT_EQ(viewers[4][2], "");
    EXPECT_EQ(viewers[5][0], "[fd00::11]:4444");
}

TEST_F(StatusFiguresTest, NeitherIdsNorSessionNumbersShow)
{
    const std::string page = html(), text = json_text();
    for (int i = 0; i < client_info_count; i++) {
        char rtp_session[24];
        // Formatted as 16 upper-case hex digits with leading zeros, so this is the spelling that
        // is searched for. The buffer of 24 has room for them and the NUL.
        snprintf(rtp_session, sizeof rtp_session, "%016llX", (unsigned long long)client_infos[i].rtp.session);
        for (const std::string &secret :
             {std::string(client_infos[i].id), std::to_string(client_infos[i].session), std::string(rtp_session)}) {
            EXPECT_EQ(page.find(secret), std::string::npos) << secret;
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
    // The loop looks for whole ids. This also finds an id that was cut short or has another number
    // behind it.
    EXPECT_EQ(page.find("SECRETID"), std::string::npos);
    EXPECT_EQ(text.find("SECRETID"), std::string::npos);
}

TEST_F(StatusTest, KindsSayTheTransportAndPageReadersAreNoViewers)
{
    demux_info *d = service(0, "1:0:1:1:1:1:C00000:0:0:0:");
    const struct {
        unsigned flags;
        int rtp_mode;
        const char *kind;
    } cases[] = {
        {CLI_HTTP, 0, "HTTP"},
        {CLI_RTSP, 0, "RTSP dialect"},
        {CLI_RTSP | CLI_RTP, 0, "RTSP"},  // standard, before its SETUP
        {CLI_RTSP | CLI_RTP, RTP_TCP, "RTSP TCP"},
        {CLI_RTSP | CLI_RTP, RTP_UDP, "RTSP UDP"},
    };
    int slot = 0;
    for (const auto &c : cases) {
        // The slot goes up with the case, so cases[i] is row i of the viewers table as long as
        // every case is shown.
        client_info *v = client(slot++, c.flags);
        v->rtp.mode = c.rtp_mode;
        watch(v, d);
    }
    // slot is 5 here, one past the cases. This connection is left out of the viewers table and
    // also of the connection count, which stays at 5 in the summary.
    client(slot, CLI_HTTP)->tx.body_slot = 1;  // reading this page
    snprintf(client_infos[3].req.agent, CLIENT_AGENT_SIZE, "%s", "VLC/3.0.18 LibVLC/3.0.18");
    const auto viewers = table_rows(html(), "viewers");
    ASSERT_EQ(viewers.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(viewers[i][1], cases[i].kind);
    EXPECT_EQ(viewers[3].back(), "VLC/3.0.18 LibVLC/3.0.18");
    EXPECT_EQ(viewers[0].back(), "");
    const Json doc = json();
    // A viewer that gave no player name has an empty cell on the page but null in the JSON, so a
    // program can tell it from a name.
    EXPECT_EQ(doc["viewers"][3]["agent"].text, "VLC/3.0.18 LibVLC/3.0.18");
    EXPECT_EQ(doc["viewers"][0]["agent"].kind, Json::NUL);
    EXPECT_EQ(element_text(html(), "summary"), "1 service, 5 viewers, 5 connections, up 0 s");
    EXPECT_NE(html().find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
              std::string::npos);
}

TEST_F(StatusTest, AgesRatesAndSizesAsPeopleReadThem)
{
    demux_info *d = service(0, "1:0:1:1:");
    struct Age {
        int64_t ms;
        const char *text;
    };
    // Pairs on both sides of each change of unit. Ages are cut down to the whole unit: 3599999 ms
    // are one short of an hour and still 59 minutes.
    const Age ages[] = {
        {0, "0 s"}, {999, "0 s"}, {59999, "59 s"}, {60000, "1 min"}, {3599999, "59 min"},
        {3600000, "1 h"}, {86399999, "23 h"}, {86400000, "1 d"}, {4 * 86400000LL + 5, "4 d"},
        {-5000, "0 s"},  // tuned "after" now: no negative ages
    };
    for (const Age &a : ages) {
        d->tuned_ms = NOW - a.ms;
        EXPECT_EQ(table_rows(html(), "services")[0][7], a.text) << a.ms << " ms";
    }
    struct Rate {
        uint32_t bps;
        const char *text;
    };
    // Rates are rounded to two decimals, unlike ages and sizes: 4999 bit/s are 0.004999 Mbit/s and
    // give 0.00, while 5000 give 0.01.
    const Rate rates[] = {
        {0, "0.00 Mbit/s"}, {4999, "0.00 Mbit/s"}, {5000, "0.01 Mbit/s"},
        {1000000, "1.00 Mbit/s"}, {12345678, "12.35 Mbit/s"}, {UINT32_MAX, "4294.97 Mbit/s"},
    };
    for (const Rate &r : rates) {
        d->rate_bps = r.bps;
        EXPECT_EQ(table_rows(html(), "services")[0][3], r.text) << r.bps << " bit/s";
    }
    struct Size {
        uint64_t bytes;
        const char *text;
    };
    // Plain bytes are shown up to 10239 and KiB from 10240. Figures are cut to one decimal, so
    // 1048575 bytes give 1023.9 KiB and never 1024.0. The largest count is just under 2^24 TiB and
    // is shown as 16777215.9.
    const Size sizes[] = {
        {0, "0 B"}, {10239, "10239 B"}, {10240, "10.0 KiB"}, {1048575, "1023.9 KiB"},
        {1048576, "1.0 MiB"}, {1073741823, "1023.9 MiB"}, {15040ull * 100000, "1.4 GiB"},
        {5ull << 30, "5.0 GiB"},
        {UINT64_MAX, "16777215.9 TiB"},
    };
    for (const Size &s : sizes) {
        d->bytes_read = s.bytes;
        EXPECT_EQ(table_rows(html(), "services")[0][2], s.text) << s.bytes << " bytes";
    }
}

TEST_F(StatusTest, EmptyTablesGiveEmptyListsAndSayNone)
{
    demux_infos[0].fd = -1;   // closed and failed slots are no services
    demux_infos[1].fd = -2;
    // The counts cover these slots, so the composers do look at them and have to leave them out by
    // their descriptors. With counts of 0 they would not be visited at all.
    demux_count = 2;
    client_infos[0].sock = -1;
    client_info_count = 1;
    const Json doc = json();
    EXPECT_EQ(doc["services"].kind, Json::ARR);
    EXPECT_EQ(doc["services"].items.size(), 0u);
    EXPECT_EQ(doc["viewers"].kind, Json::ARR);
    EXPECT_EQ(doc["viewers"].items.size(), 0u);
    EXPECT_EQ(doc["summary"]["connections"].num(), 0u);
    const std::string page = html();
    EXPECT_EQ(html_problems(page), "");
    EXPECT_EQ(element_text(page, "summary"), "0 services, 0 viewers, 0 connections, up 0 s");
    using Rows = std::vector<std::vector<std::string>>;
    // The page shows a row with the single cell "none" where the JSON has an empty list, so a
    // reader of the page sees that the table is empty on purpose.
    EXPECT_EQ(table_rows(page, "services"), (Rows{{"none"}}));
    EXPECT_EQ(table_rows(page, "viewers"), (Rows{{"none"}}));
    EXPECT_EQ(table_rows(page, "frontends"), (Rows{{"none"}}));
    EXPECT_NE(page.find("<table id=\"viewers\">"), std::string::npos);
    EXPECT_EQ(doc["frontends"].kind, Json::ARR);
    EXPECT_EQ(doc["frontends"].items.size(), 0u);
}

TEST_F(StatusTest, PidsInHexWithTheirRolesAndTheInputsContinuity)
{
    demux_info *d = service(0, "1:0:1:1:");
    // The receiver named 0x100 the PMT, 0x101 video, 0x102 audio, 0x103 "x";
    // a client added 0x104 and 0x12.
    const struct {
        int16_t pid;
        uint16_t named;
    } filter[] = {{0x100, ROLE_PMT}, {0x101, ROLE_VIDEO}, {0x102, ROLE_AUDIO}, {0x103, 0}, {0x104, 0}, {0x12, 0}};
    for (const auto &f : filter) {
        d->pids[d->pid_count] = f.pid;
        d->pid_named_roles[d->pid_count++] = f.named;
    }
    d->pmt = 0x100;
    d->sdt_on = true;
    // PAT, EIT and SDT are known by their PID and need no name from the receiver. PIDs 0x103 and
    // 0x104 have neither a name nor a fixed meaning, so they stand without a role.
    EXPECT_EQ(table_rows(html(), "services")[0][1],
              "0x0000\u00a0PAT, 0x0100\u00a0PMT, 0x0101\u00a0video, 0x0102\u00a0audio, 0x0103, 0x0104, "
              "0x0012\u00a0EIT, 0x0011\u00a0SDT")
        << "without a PMT noted: the receiver's names";
    // Once the PMT is noted it says what its streams are, over the names.
    const std::vector<uint8_t> pmt = pmt_packets(0x100, 1, 0x101,
                                                 {{0x1B, 0x101, {}}, {0x06, 0x102, {0x56, 0}}, {0x03, 0x104, {}}});
    memcpy(d->join.pmt, pmt.data(), pmt.size());
    d->join.pmt_len = (int)pmt.size();
    EXPECT_EQ(table_rows(html(), "services")[0][1], "0x0000\u00a0PAT, 0x0100\u00a0PMT, 0x0101\u00a0video+PCR, 0x0102\u00a0teletext, "
                                                    "0x0103, 0x0104\u00a0audio, 0x0012\u00a0EIT, 0x0011\u00a0SDT");
    const Json roles = json()["services"][0]["pid_roles"];
    // The PAT, the six PIDs of the filter and the SDT, in the order of the HTML cell.
    ASSERT_EQ(roles.items.size(), 8u);
    EXPECT_EQ(roles[0]["pid"].num(), 0u);
    EXPECT_EQ(roles[0]["roles"][0].text, "PAT");
    EXPECT_EQ(roles[2]["pid"].num(), 0x101u);
    ASSERT_EQ(roles[2]["roles"].items.size(), 2u);
    EXPECT_EQ(roles[2]["roles"][0].text, "video");
    EXPECT_EQ(roles[2]["roles"][1].text, "PCR");
    EXPECT_EQ(roles[4]["roles"].kind, Json::ARR);
    EXPECT_EQ(roles[4]["roles"].items.size(), 0u) << "0x0103: nothing says what it is";
    EXPECT_EQ(roles[7]["pid"].num(), 0x11u);

    // Two gaps on the slot's input, counted on the page and in the JSON; a
    // slot's device closed and opened anew starts from none.
    EXPECT_EQ(table_rows(html(), "services")[0][6], "0");
    std::vector<uint8_t> input;
    // Continuity counters of six packets. The steps 1 to 3 and 4 to 9 are gaps; the repeated 4 is
    // a duplicate packet, which the standard allows, and is not counted. That makes 2.
    for (int cc : {0, 1, 3, 4, 4, 9}) {
        uint8_t p[TS_PACKET_SIZE] = {};
        ts_header(p, 0, 0x101, 0, 1, cc);
        input.insert(input.end(), p, p + TS_PACKET_SIZE);
    }
    ccscan(0, input.data(), (int)input.size(), 0);
    EXPECT_EQ(table_rows(html(), "services")[0][6], "2");
    EXPECT_EQ(json()["services"][0]["cc_errors"].num(), 2u);
    d->fd = -1;  // nothing to close here: the descriptor is made up
    demux_close(d);
    // Makes the slot count as open again, since a closed one would not be listed and its cc_errors
    // could not be read.
    d->fd = 100;
    EXPECT_EQ(json()["services"][0]["cc_errors"].num(), 0u);
}

TEST_F(StatusTest, FrontendsTheirLockSignalAndSnr)
{
    // After the presence flag come those for status, signal and SNR, then the three values. Signal
    // and SNR are fractions of 65535: 52000 gives 79 %, 31000 gives 47 %, and 1200 is 1.8, rounded
    // to 2 %. Slot 2 keeps its default and is not listed.
    frontend_infos[0] = frontend_info{true, true, true, true, 0x1F, 52000, 31000};
    frontend_infos[1] = frontend_info{true, true, true, false, 0x03, 1200, 0};  // searching, no SNR measured
    frontend_infos[3] = frontend_info{true, false, false, false, 0, 0, 0};      // there, answers nothing
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(table_rows(html(), "frontends"), (Rows{{"frontend0", "locked", "79 %", "47 %"},
                                                    {"frontend1", "no lock", "2 %", ""},
                                                    {"frontend3", "", "", ""}}));
    const Json fe = json()["frontends"];
    ASSERT_EQ(fe.items.size(), 3u);
    EXPECT_EQ(fe[0]["frontend"].num(), 0u);
    EXPECT_EQ(fe[0]["lock"].text, "true");
    EXPECT_EQ(fe[0]["status"].num(), 31u);
    EXPECT_EQ(fe[0]["signal"].num(), 52000u);
    EXPECT_EQ(fe[0]["snr"].num(), 31000u);
    EXPECT_EQ(fe[1]["lock"].text, "false");
    // A value that was not measured is null in JSON and an empty cell on the page, so it does not
    // look like a measured 0.
    EXPECT_EQ(fe[1]["snr"].kind, Json::NUL);
    // The third entry carries the number 3: the frontend's own number is given, not its position
    // in the list.
    EXPECT_EQ(fe[2]["frontend"].num(), 3u);
    EXPECT_EQ(fe[2]["lock"].kind, Json::NUL);
    EXPECT_EQ(fe[2]["status"].kind, Json::NUL);
    EXPECT_EQ(fe[2]["signal"].kind, Json::NUL);
}

}  // namespace
