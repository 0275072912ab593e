// Unit tests of the PID roles: the PMT's streams by type and descriptor, the
// PCR, PMTs that span packets or are broken, and the receiver's names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "demux/pidrole.h"
#include "ts/tschangepat.h"

namespace {

// The roles of each PID a PMT names, as "PID:role+role" words; "invalid" for -1.
std::string roles(const std::vector<uint8_t> &pkts)
{
    pid_role out[PMT_ROLES_MAX];
    // A PMT names its PIDs in the order they are returned here, and at most PMT_ROLES_MAX of them
    // are taken.
    const int n = pmt_roles(pkts.data(), (int)pkts.size(), out, PMT_ROLES_MAX);
    if (n < 0)
        return "invalid";
    std::string text;
    for (int i = 0; i < n; i++) {
        text += (i ? " " : "") + std::to_string(out[i].pid) + ":";
        bool first = true;
        // Each bit is looked up by itself, from the lowest up, so the words follow the bit order
        // and not the order in which roles were found. That is why a video stream carrying the PCR
        // reads "video+PCR".
        for (int b = 0; b < ROLE_BITS; b++)
            if (const char *name = role_name((uint16_t)(out[i].roles & (1u << b)))) {
                text += (first ? "" : "+") + std::string(name);
                first = false;
            }
    }
    return text;
}

}  // namespace

TEST(PmtRoles, StreamsByTypeAndDescriptor)
{
    // A descriptor is a tag, a length and that many bytes: 0x56, then 5, then five bytes. The
    // streams carrying these four share type 0x06, so only the descriptor can tell them apart.
    const std::vector<uint8_t> teletext = {0x56, 5, 'd', 'e', 'u', 0x09, 0x00};
    const std::vector<uint8_t> subtitles = {0x59, 8, 'd', 'e', 'u', 0x10, 0, 1, 0, 1};
    const std::vector<uint8_t> ac3 = {0x6A, 1, 0x00};
    const std::vector<uint8_t> other = {0x52, 1, 0x05};  // stream identifier: says nothing of the kind
    // The PCR PID 0x101 is also the first stream's, so both roles must end up in one entry. The
    // texts show PIDs in decimal: 0x101 is 257.
    const auto pkts = pmt_packets(0x100, 7, 0x101,
                                  {{0x02, 0x101, {}}, {0x03, 0x102, {}}, {0x06, 0x103, teletext},
                                   {0x06, 0x104, subtitles}, {0x06, 0x105, ac3}, {0x06, 0x106, other},
                                   {0x1B, 0x107, {}}, {0x0F, 0x108, {}}, {0x05, 0x109, {}}});
    EXPECT_EQ(roles(pkts), "257:video+PCR 258:audio 259:teletext 260:subtitles 261:audio 262:data 263:video "
                           "264:audio 265:data");
    // A PCR on a PID of its own, and none at all.
    EXPECT_EQ(roles(pmt_packets(0x100, 7, 0x1FF, {{0x02, 0x101, {}}})), "511:PCR 257:video");
    // 0x1FFF must yield no entry at all, not one reading "8191:PCR".
    EXPECT_EQ(roles(pmt_packets(0x100, 7, 0x1FFF, {{0x02, 0x101, {}}})), "257:video");
}

TEST(PmtRoles, SectionOverSeveralPacketsAndBrokenOnes)
{
    std::vector<pmt_stream> many;
    for (int i = 0; i < 24; i++)  // 24 streams with a 4-byte descriptor: 9 + 24 * 11 bytes, two packets
        many.push_back({0x06, 0x200 + i, {0x0A, 2, 'x', 'y'}});
    const auto two = pmt_packets(0x100, 7, 0x200, many);
    // Fatal on a mismatch, because the cases below cut and change this buffer at packet offsets.
    ASSERT_EQ(two.size(), 2u * 188);
    pid_role out[PMT_ROLES_MAX];
    ASSERT_EQ(pmt_roles(two.data(), (int)two.size(), out, PMT_ROLES_MAX), 24);
    EXPECT_EQ(out[0].roles, ROLE_PCR | ROLE_DATA);
    // The last of the 24 streams has PID 0x200 + 23 = 0x217, so streams in the second packet are
    // read as well.
    EXPECT_EQ(out[23].pid, 0x217);
    EXPECT_EQ(pmt_roles(two.data(), (int)two.size(), out, 5), 5) << "no more than max entries";

    struct Case {
        const char *what;
        std::vector<uint8_t> pkts;
    };
    std::vector<uint8_t> second_lost(two.begin(), two.begin() + 188);
    std::vector<uint8_t> no_start = two;
    // Bit 0x40 of the second header byte marks a packet in which a section starts. With it
    // cleared, nothing says where the PMT begins, though all its bytes are there.
    no_start[1] &= ~0x40;
    std::vector<uint8_t> overlong = pmt_packets(0x100, 7, 0x101, {{0x06, 0x101, {0x56, 5, 'd', 'e', 'u', 9, 0}}});
    // The section begins at 5, behind four header bytes and the pointer field. Its byte 16 is the
    // low byte of the first stream's descriptor length, behind 12 bytes of section header, the
    // type, the PID and the high byte. The length grows from 7 to 255.
    overlong[5 + 16] = 0xFF;  // the stream's descriptor loop runs past the section, under a right CRC
    {
        uint8_t *sec = overlong.data() + 5;
        // The 12-bit section length counts what follows its own field, hence the 3 added. Here it
        // is 9 + 12 + 4 = 25, so the section has 28 bytes.
        const int total = 3 + ((sec[1] & 0x0F) << 8 | sec[2]);
        // The CRC covers all but its own last four bytes and is stored high byte first. It has to
        // be made anew, or the section would be refused for its CRC and the length check would go
        // untested.
        const uint32_t crc = calc_crc32(sec, total - 4);
        for (int i = 0; i < 4; i++)
            sec[total - 4 + i] = (uint8_t)(crc >> (24 - 8 * i));
    }
    const Case cases[] = {
        {"bad CRC", pmt_packets(0x100, 7, 0x101, {{0x02, 0x101, {}}}, 0, true)},
        {"second packet lost", second_lost},
        {"first packet starts no section", no_start},
        {"nothing", {}},
        {"descriptor loop past the section", overlong},
    };
    for (const Case &c : cases)
        EXPECT_EQ(roles(c.pkts), "invalid") << c.what;
}

TEST(PidRoles, FixedPidsAndTheReceiversNames)
{
    EXPECT_EQ(pid_fixed_role(0), ROLE_PAT);
    EXPECT_EQ(pid_fixed_role(0x11), ROLE_SDT);
    EXPECT_EQ(pid_fixed_role(0x12), ROLE_EIT);
    EXPECT_EQ(pid_fixed_role(0x13), 0);
    EXPECT_EQ(pid_fixed_role(0x100), 0);
    struct Case {
        const char *name;
        uint16_t role;
    };
    const Case cases[] = {
        {"pmt", ROLE_PMT}, {"pmt,102:a", ROLE_PMT}, {"pcr", ROLE_PCR}, {"sdt", ROLE_SDT}, {"v", ROLE_VIDEO},
        {"video", ROLE_VIDEO}, {"a,103:t", ROLE_AUDIO}, {"audio", ROLE_AUDIO}, {"t", ROLE_TELETEXT},
        {"ttx", ROLE_TELETEXT}, {"s", ROLE_SUBTITLES}, {"sub", ROLE_SUBTITLES}, {"x", 0}, {"", 0},
        {"pm", 0}, {"Video", 0},
    };
    // A name ends at its comma, so "a,103:t" is audio. It must match whole and in lower case: "pm"
    // and "Video" get 0.
    for (const Case &c : cases)
        EXPECT_EQ(pid_named_role(c.name), c.role) << "'" << c.name << "'";
}
