// The owner's channel list and the M3U playlist of its services and of
// those learnt from the broadcast.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "demux/sdt.h"
#include "web/playlist.h"
#include "server_state.h"

namespace {

// The tables of channels and learnt services are global, so the fixture resets them before and
// after each test. Otherwise one test's entries would show up in the next one's playlist.
class PlaylistTest : public ::testing::Test {
protected:
    void SetUp() override { reset_server_state(); }
    void TearDown() override { reset_server_state(); }

    // Folds the result into one number: 0 for an accepted text, otherwise the line that was
    // refused, counted from 1.
    static int parse(const std::string &text)
    {
        int bad = 0;
        return channels_parse(text.data(), (int)text.size(), &bad) < 0 ? bad : 0;
    }
    // Writes straight into the table of learnt services, without any broadcast data to parse. It
    // does not check for room, so a test may add at most SVC_NAMES_MAX entries after a reset.
    static void learn(uint16_t sid, uint16_t tsid, uint16_t onid, uint32_t ns, uint8_t type, const char *name,
                      const char *provider)
    {
        svc_name *s = &svc_names[svc_name_count++];
        *s = svc_name{sid, tsid, onid, ns, type, {}, {}};
        snprintf(s->name, sizeof s->name, "%s", name);
        snprintf(s->provider, sizeof s->provider, "%s", provider);
    }
    // A test can pass a small size to see the refusal. The string is built from the returned
    // length, so it holds just the bytes that were reported as written.
    static std::string playlist(int size = PLAYLIST_BUF_SIZE)
    {
        std::vector<char> buf(size);
        const int n = playlist_m3u(buf.data(), size, "192.168.1.20", 2345);
        return n < 0 ? "(does not fit)" : std::string(buf.data(), n);
    }
};

}  // namespace

TEST_F(PlaylistTest, ChannelListLinesGoodAndBad)
{
    const std::string ref = "1:0:1:6D66:437:1:C00000:0:0:0:";
    // text, the line refused (0: accepted)
    const std::vector<std::pair<std::string, int>> cases = {
        {ref + "|Das Erste|ARD\n", 0},
        {ref + "|Das Erste\r\n# a comment\n\n" + ref + "|Caf\xC3\xA9|", 0},
        {ref + "|Das Erste", 0},
        {"", 0},
        {"\n" + ref + "\n", 2},                           // no name
        {ref + "||ARD\n", 1},                            // empty name
        {"|Name\n", 1},                                  // empty reference
        {"1:0:1 6D66:0:0:0:|Name\n", 1},                 // a blank in the reference
        {"1:0:1:\"x\":0:0:0:|Name\n", 1},                // a quote in the reference
        {ref + "|Na\tme\n", 1},                          // a control byte in the name
        {ref + "|A|B|C\n", 1},                           // a third bar
        {ref + "|Caf\xE9\n", 1},                         // not UTF-8
        {ref + "|" + std::string(64, 'n') + "\n", 1},     // a name over 63 bytes
        {ref + "|Name|" + std::string(32, 'g') + "\n", 1},  // a group over 31 bytes
        {std::string(64, 'r') + "|Name\n", 1},           // a reference over 63 bytes
    };
    for (const auto &[text, bad] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), bad);
        if (bad) {
            EXPECT_EQ(channel_count, 0) << "a bad line refuses the whole file";
        }
    }
    std::string full;
    // The bound is inclusive, which makes one line more than the table holds. Each line is good in
    // itself, so only the count can be the reason for the refusal.
    for (int i = 0; i <= CHANNELS_MAX; i++)
        full += "1:0:1:" + std::to_string(i + 1) + ":0:0:0:0:0:0:|n\n";
    int bad = 0;
    // A full table has a result of its own, -2, and the line reported is the first one that found
    // no room.
    EXPECT_EQ(channels_parse(full.data(), (int)full.size(), &bad), -2);
    EXPECT_EQ(bad, CHANNELS_MAX + 1);
    // The CHANNELS_MAX good lines before the last one are dropped too.
    EXPECT_EQ(channel_count, 0);
}

TEST_F(PlaylistTest, ChannelListThenLearntServicesWithPlayerUrls)
{
    ASSERT_EQ(parse("1:0:1:6D66:437:1:C00000:0:0:0:|Das \"Erste\"|ARD\n"
                    "1:0:19:2B66:3F9:1:C00000:0:0:0:|ZDF HD\n"),
              0);
    // These numbers give the reference 1:0:1:6D66:437:1:C00000:0:0:0:, which the list already has.
    // The service must therefore not appear a second time, and its broadcast name must not replace
    // the list's.
    learn(0x6D66, 0x437, 1, 0xC00000, 1, "Das Erste HD", "ARD");  // on the list already
    // Type 2 becomes the third field of the reference and the ids are written in upper-case hex.
    // The provider serves as the group, as a learnt service has none from the owner.
    learn(0x6D67, 0x437, 1, 0xC00000, 2, "Radio \"1\"", "dvbsu demo");
    // Double quotes delimit the attributes, so those inside a name turn into apostrophes there,
    // while the title behind the comma keeps them. An entry without a group still gets an empty
    // group-title.
    EXPECT_EQ(playlist(),
              "#EXTM3U\n"
              "#EXTINF:-1 tvg-id=\"1:0:1:6D66:437:1:C00000:0:0:0:\" tvg-name=\"Das 'Erste'\" "
              "group-title=\"ARD\",Das \"Erste\"\n"
              "http://192.168.1.20:2345/?ref=1:0:1:6D66:437:1:C00000:0:0:0:\n"
              "#EXTINF:-1 tvg-id=\"1:0:19:2B66:3F9:1:C00000:0:0:0:\" tvg-name=\"ZDF HD\" group-title=\"\",ZDF HD\n"
              "http://192.168.1.20:2345/?ref=1:0:19:2B66:3F9:1:C00000:0:0:0:\n"
              "#EXTINF:-1 tvg-id=\"1:0:2:6D67:437:1:C00000:0:0:0:\" tvg-name=\"Radio '1'\" "
              "group-title=\"dvbsu demo\",Radio \"1\"\n"
              "http://192.168.1.20:2345/?ref=1:0:2:6D67:437:1:C00000:0:0:0:\n");
    // The list's name wins over the broadcast's; either names a reference in any case.
    EXPECT_STREQ(service_label("1:0:1:6d66:437:1:c00000:0:0:0:"), "Das \"Erste\"");
    EXPECT_STREQ(service_label("1:0:2:6D67:437:1:C00000:0:0:0:"), "Radio \"1\"");
    // A reference found in neither table gives null, which callers must expect.
    EXPECT_EQ(service_label("1:0:1:1:1:1:0:0:0:0:"), nullptr);
    // The 40 bytes have room for the header line but not for a whole entry, and a playlist that
    // does not fit is refused instead of cut short.
    EXPECT_EQ(playlist(40), "(does not fit)");
}

TEST_F(PlaylistTest, FullTablesOfWidestEntriesFitTheBuffer)
{
    for (int i = 0; i < CHANNELS_MAX; i++) {
        channel_entry *e = &channels[channel_count++];
        // Each field is filled up to its last byte, which is left for the NUL. The name consists
        // of quotes, so every character of it takes the replacing path in the attribute.
        memset(e->ref, 'r', sizeof e->ref - 1);
        memset(e->name, '"', sizeof e->name - 1);
        memset(e->group, 'g', sizeof e->group - 1);
    }
    // The service ids count down from 0xFFFF, so every entry has a reference of its own and none
    // is left out as a duplicate.
    for (int i = 0; i < SVC_NAMES_MAX; i++)
        learn((uint16_t)(0xFFFF - i), 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFF, std::string(63, 'n').c_str(),
              std::string(31, 'p').c_str());
    std::vector<char> buf(PLAYLIST_BUF_SIZE);
    // The host is the widest one a URL can hold, with a zone, and the port has five digits. Both
    // are repeated in each entry's URL, so their width counts once per entry.
    const int n = playlist_m3u(buf.data(), PLAYLIST_BUF_SIZE, "[febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff%254294967295]", 65535);
    // PLAYLIST_BUF_SIZE must grow along with the tables or their fields; this check fails when it
    // no longer suffices, and the line printed below shows how much room is left.
    ASSERT_GT(n, 0);
    printf("widest playlist: %d bytes of %d\n", n, PLAYLIST_BUF_SIZE);
}
