// The random access point detector, the PMT's video stream and what a slot
// notes of its blocks for joiners.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "demux/join.h"
#include "ts/tschangepat.h"

namespace {

using bytes = std::vector<uint8_t>;

// A 188-byte packet: header, an adaptation field when rai >= 0 (its flag set
// when 1), then payload, stuffed with 0xFF.
bytes packet(int pid, int cc, bool start, int rai, const bytes &payload)
{
    // Stuffing with 0xFF first means a short payload needs no padding of its own, and a start code
    // search finds nothing behind it.
    bytes p(TS_PACKET_SIZE, 0xFF);
    // 3 announces an adaptation field followed by payload, 1 payload alone; the header has to
    // agree with where the payload is copied below.
    const int afc = rai >= 0 ? 3 : 1;
    ts_header(p.data(), start, pid, 0, afc, cc);
    int at = 4;
    if (rai >= 0) {
        // The field's length counts the bytes after it, here just the flags byte, so payload
        // begins at 6. 0x40 is the random access indicator.
        p[4] = 1;
        p[5] = rai ? 0x40 : 0x00;
        at = 6;
    }
    // A payload too long for the packet is cut at byte 188 without notice: 184 bytes fit without
    // an adaptation field, 182 with one.
    memcpy(p.data() + at, payload.data(), payload.size() < 188u - at ? payload.size() : 188u - at);
    return p;
}

// A video PES head (no PTS) followed by es.
bytes pes(const bytes &es, int header_extra = 0)
{
    // The PES length of 0 leaves the size open, as video in a transport stream may. The last byte
    // says how many header bytes still follow, so es begins at 9 + header_extra.
    bytes b = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, (uint8_t)header_extra};
    b.insert(b.end(), (size_t)header_extra, 0xFF);
    b.insert(b.end(), es.begin(), es.end());
    return b;
}

// A PMT section of program sid with the streams (type, pid), its CRC last.
bytes pmt_section(int sid, std::initializer_list<std::pair<int, int>> streams)
{
    // The length in bytes 1 and 2 is filled in once the streams are known. The program info length
    // is 0, so the first stream entry is at byte 12 and each one takes 5 bytes.
    bytes s = {0x02, 0xB0, 0, (uint8_t)(sid >> 8), (uint8_t)sid, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00};
    for (auto [type, pid] : streams)
        s.insert(s.end(), {(uint8_t)type, (uint8_t)(0xE0 | pid >> 8), (uint8_t)pid, 0xF0, 0x00});
    // The section length leaves out the 3 bytes up to and including itself but counts the 4 CRC
    // bytes not yet appended. One stream gives 17 bytes so far, hence 17 - 3 + 4 = 18.
    const int length = (int)s.size() - 3 + 4;
    s[1] = (uint8_t)(0xB0 | length >> 8);
    s[2] = (uint8_t)length;
    // The CRC covers the length bytes too, so it can be computed only after they are set.
    const uint32_t crc = calc_crc32(s.data(), (int)s.size());
    s.insert(s.end(), {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc});
    return s;
}

// A pointer field of 0 says that the section starts in the very next byte; a packet with the start
// flag needs it ahead of a section.
bytes with_pointer(const bytes &section)
{
    bytes b = {0};
    b.insert(b.end(), section.begin(), section.end());
    return b;
}

}  // namespace

TEST(Rap, PacketShapes)
{
    const bytes mpeg2_seq = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40};
    // The picture type is bits 5 to 3 of the second byte behind the picture start code: 0x0F gives
    // 1 (I), 0x17 below gives 2 (P) and 0x1F gives 3 (B).
    const bytes mpeg2_gop_i = {0, 0, 1, 0xB8, 0, 8, 0, 0, 0, 0, 1, 0x00, 0x00, 0x0F, 0xFF};  // GOP, picture I
    const bytes mpeg2_p = {0, 0, 1, 0x00, 0x00, 0x17, 0xFF};                                  // picture P
    const bytes mpeg2_b = {0, 0, 1, 0x00, 0x00, 0x1F, 0xFF};                                  // picture B
    // The H.264 unit type is the low 5 bits of the byte behind the start code: 0x65 is 5 (IDR),
    // 0x67 is 7 (SPS), 0x41 is 1 (other slice), 0x09 is 9 (delimiter).
    const bytes h264_aud_idr = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65, 0x88};
    const bytes h264_aud_sps = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x67, 0x64};
    const bytes h264_aud_slice = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x41, 0x9A};
    const bytes h264_sei_only = {0, 0, 0, 1, 0x06, 0x05};
    // H.265 keeps the unit type in bits 6 to 1, so 0x26 is 19 (IDR), 0x2A is 21 (CRA) and 0x02 is
    // 1 (trailing picture).
    const bytes h265_aud_idr = {0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x26, 0x01};
    const bytes h265_cra = {0, 0, 1, 0x2A, 0x01};
    const bytes h265_trail = {0, 0, 1, 0x02, 0x01};
    struct Case {
        const char *what;
        bool start;
        int rai;
        bytes payload;
        int kind;
        bool rap;
    } cases[] = {
        {"flag at a PES start", true, 1, pes(h264_aud_slice), VIDEO_H264, true},
        {"flag at a PES start, payload not looked into", true, 1, {0xAA}, VIDEO_MPEG2, true},
        {"flag without a PES start", false, 1, pes(h264_aud_idr), VIDEO_H264, false},
        {"field without the flag, P-picture", true, 0, pes(h264_aud_slice), VIDEO_H264, false},
        {"field without the flag, IDR", true, 0, pes(h264_aud_idr), VIDEO_H264, true},
        {"MPEG-2 sequence header", true, -1, pes(mpeg2_seq), VIDEO_MPEG2, true},
        {"MPEG-2 GOP header and I-picture", true, -1, pes(mpeg2_gop_i), VIDEO_MPEG2, true},
        {"MPEG-2 P-picture", true, -1, pes(mpeg2_p), VIDEO_MPEG2, false},
        {"MPEG-2 B-picture", true, -1, pes(mpeg2_b), VIDEO_MPEG2, false},
        {"MPEG-2 I-picture behind a long PES header", true, -1, pes(mpeg2_gop_i, 10), VIDEO_MPEG2, true},
        {"PES header longer than the packet", true, -1, pes(mpeg2_seq, 200), VIDEO_MPEG2, false},
        {"H.264 IDR", true, -1, pes(h264_aud_idr), VIDEO_H264, true},
        {"H.264 SPS", true, -1, pes(h264_aud_sps), VIDEO_H264, true},
        {"H.264 non-IDR slice", true, -1, pes(h264_aud_slice), VIDEO_H264, false},
        {"H.264 undecided in the packet", true, -1, pes(h264_sei_only), VIDEO_H264, false},
        {"H.264 IDR bytes read as MPEG-2 (a slice)", true, -1, pes(h264_aud_idr), VIDEO_MPEG2, false},
        {"H.265 IDR", true, -1, pes(h265_aud_idr), VIDEO_H265, true},
        {"H.265 CRA", true, -1, pes(h265_cra), VIDEO_H265, true},
        {"H.265 trailing picture", true, -1, pes(h265_trail), VIDEO_H265, false},
        {"not video", true, -1, pes(h264_aud_idr), VIDEO_NONE, false},
        {"no PES start code", true, -1, {0, 0, 2, 0xE0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0xB3}, VIDEO_MPEG2, false},
        {"I-picture bytes without a PES start", false, -1, pes(mpeg2_seq), VIDEO_MPEG2, false},
    };
    for (const Case &c : cases) {
        const bytes p = packet(0x100, 3, c.start, c.rai, c.payload);
        EXPECT_EQ(ts_rap_start(p.data(), c.kind), c.rap) << c.what;
    }
    // An adaptation field that fills the packet leaves no payload.
    bytes full = packet(0x100, 0, true, -1, pes(mpeg2_seq));
    full[3] = 0x30;
    // 4 header bytes, the length byte and 183 more make exactly 188. The flags byte is cleared
    // next so that the random access flag cannot decide the result.
    full[4] = 183;
    full[5] = 0x00;
    EXPECT_FALSE(ts_rap_start(full.data(), VIDEO_MPEG2));
    full[4] = 200;  // longer than the packet
    EXPECT_FALSE(ts_rap_start(full.data(), VIDEO_MPEG2));
}

TEST(Rap, PmtVideoStream)
{
    int pid = 0, kind = 0;
    const bytes two = pmt_section(7, {{0x06, 0x101}, {0x1B, 0x102}, {0x03, 0x103}});
    EXPECT_EQ(pmt_video(two.data(), (int)two.size(), 7, &pid, &kind), 0);
    EXPECT_EQ(pid, 0x102);
    EXPECT_EQ(kind, VIDEO_H264);
    // Program number 0 accepts the PMT of whichever program it describes.
    EXPECT_EQ(pmt_video(two.data(), (int)two.size(), 0, &pid, &kind), 0);
    EXPECT_EQ(pmt_video(two.data(), (int)two.size(), 8, &pid, &kind), -1) << "another program";
    EXPECT_EQ(pmt_video(two.data(), (int)two.size() - 1, 7, &pid, &kind), -1) << "cut short";
    bytes bad = two;
    // Byte 13 holds the high bits of the first stream's PID; the section stays well formed, so
    // only the checksum gives the change away.
    bad[13] ^= 1;
    EXPECT_EQ(pmt_video(bad.data(), (int)bad.size(), 7, &pid, &kind), -1) << "CRC";
    const bytes sound = pmt_section(7, {{0x03, 0x103}});
    // A valid PMT without video is no error: the call succeeds and reports PID -1.
    EXPECT_EQ(pmt_video(sound.data(), (int)sound.size(), 7, &pid, &kind), 0);
    EXPECT_EQ(pid, -1);
    bytes overlong = pmt_section(7, {{0x02, 0x101}});
    overlong[16] = 0xFF;  // the stream's info length runs past the section
    overlong[12] = 0x06;
    // The CRC is made right again for the edited bytes; otherwise the section would be turned down
    // for its checksum before the stream loop is tested.
    const uint32_t crc = calc_crc32(overlong.data(), (int)overlong.size() - 4);
    for (int i = 0; i < 4; i++)
        overlong[overlong.size() - 4 + i] = (uint8_t)(crc >> (24 - 8 * i));
    EXPECT_EQ(pmt_video(overlong.data(), (int)overlong.size(), 7, &pid, &kind), 0);
    EXPECT_EQ(pid, -1);
}

namespace {

// Packets are gathered with add() and handed over as one block by scan(), which empties the block
// but leaves j as it is, so successive scans act like successive blocks of one stream.
struct JoinScan : ::testing::Test {
    join_info j{};
    bytes block;
    void SetUp() override { join_reset(&j); }
    void add(const bytes &p) { block.insert(block.end(), p.begin(), p.end()); }
    void scan(uint64_t pos, int64_t now, int cut = 0)
    {
        // 0x20 is the PMT's PID and 7 the program looked for; the tests' packets have to match
        // both to count.
        join_scan(&j, block.data(), (int)block.size(), cut, 0x20, 7, pos, now);
        block.clear();
    }
    const bytes idr = pes({0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65});
};

}  // namespace

// The newest random access point is noted with the PMT newest before it;
// its packets are kept as they came, so their counters run on.
TEST_F(JoinScan, NotesTheNewestPointWithThePmtBeforeIt)
{
    add(packet(0x100, 0, true, -1, idr));  // before any PMT: not noted, the video PID is unknown
    add(packet(0x20, 4, true, -1, with_pointer(pmt_section(7, {{0x1B, 0x100}}))));
    add(packet(0x100, 1, false, -1, {1, 2, 3}));
    add(packet(0x100, 2, true, -1, idr));
    scan(1000, 50);
    ASSERT_TRUE(j.rap_seen);
    // The position is that of the block, and the offset locates the packet inside it: three
    // packets precede the point, so 564.
    EXPECT_EQ(j.rap_pos, 1000u);
    EXPECT_EQ(j.rap_off, 3 * 188);
    EXPECT_EQ(j.gop_ms, 0);
    ASSERT_EQ(j.rap_pmt_len, 188);
    // The low 4 bits of byte 3 are the continuity counter, which tells here which of the otherwise
    // equal PMT packets was kept.
    EXPECT_EQ(j.rap_pmt[3] & 0x0F, 4);

    // A block beginning with the end of a packet: points are counted from the cut on.
    add(bytes(100, 0x00));
    add(packet(0x20, 5, true, -1, with_pointer(pmt_section(7, {{0x1B, 0x100}}))));
    // The payload holds no start code, so this point is recognised by its random access flag
    // alone.
    add(packet(0x100, 3, true, 1, {0xAA}));
    add(packet(0x20, 6, true, -1, with_pointer(pmt_section(7, {{0x1B, 0x100}}))));  // after it
    scan(2000, 550, 100);
    EXPECT_EQ(j.rap_pos, 2000u);
    // The offset is measured from the start of the block, cut included: 100 bytes and one PMT
    // packet make 288.
    EXPECT_EQ(j.rap_off, 100 + 188);
    // The time between the two points, 550 - 50; the first point had none before it and left 0.
    EXPECT_EQ(j.gop_ms, 500);
    EXPECT_EQ(j.rap_pmt[3] & 0x0F, 5) << "the PMT before the point";
    EXPECT_EQ(j.pmt[3] & 0x0F, 6) << "the newest PMT";

    // A PMT naming another video PID forgets the point.
    add(packet(0x20, 7, true, -1, with_pointer(pmt_section(7, {{0x02, 0x300}}))));
    scan(3000, 600);
    // The noted point lies in PID 0x100, which is no longer the program's video.
    EXPECT_FALSE(j.rap_seen);
    EXPECT_EQ(j.video_kind, VIDEO_MPEG2);
}

// A PMT section over two packets is kept whole; one with a lost packet, or
// of another program, is not.
TEST_F(JoinScan, PmtOverTwoPackets)
{
    std::initializer_list<std::pair<int, int>> many = {
        {0x06, 0x30}, {0x06, 0x31}, {0x06, 0x32}, {0x06, 0x33}, {0x06, 0x34}, {0x06, 0x35}, {0x06, 0x36},
        {0x06, 0x37}, {0x06, 0x38}, {0x06, 0x39}, {0x06, 0x3A}, {0x06, 0x3B}, {0x06, 0x3C}, {0x06, 0x3D},
        {0x06, 0x3E}, {0x06, 0x3F}, {0x06, 0x40}, {0x06, 0x41}, {0x06, 0x42}, {0x06, 0x43}, {0x06, 0x44},
        {0x06, 0x45}, {0x06, 0x46}, {0x06, 0x47}, {0x06, 0x48}, {0x06, 0x49}, {0x06, 0x4A}, {0x06, 0x4B},
        {0x06, 0x4C}, {0x06, 0x4D}, {0x06, 0x4E}, {0x06, 0x4F}, {0x06, 0x50}, {0x06, 0x51}, {0x06, 0x52},
        {0x06, 0x53}, {0x06, 0x54}, {0x1B, 0x100}};
    const bytes sec = with_pointer(pmt_section(7, many));
    // 38 streams make a section of 12 + 38 * 5 + 4 = 206 bytes, 207 with the pointer. The video
    // entry comes last, at byte 198, so it is known only once the second packet is joined on.
    ASSERT_GT(sec.size(), 184u);
    const bytes head(sec.begin(), sec.begin() + 184), tail(sec.begin() + 184, sec.end());
    struct Case {
        const char *what;
        // The first packet has counter 0, so 1 continues it and 2 shows a gap.
        int tail_cc;
        bool kept;
    } cases[] = {{"whole", 1, true}, {"a packet lost between", 2, false}};
    for (const Case &c : cases) {
        join_reset(&j);
        add(packet(0x20, 0, true, -1, head));
        add(packet(0x20, c.tail_cc, false, -1, tail));
        scan(0, 0);
        EXPECT_EQ(j.pmt_len, c.kept ? 2 * 188 : 0) << c.what;
        EXPECT_EQ(j.video_pid, c.kept ? 0x100 : -1) << c.what;
    }
    // Starting afresh keeps the earlier cases' state from affecting this check. Only the program
    // number, 8 against the 7 that scan() asks for, makes the section unsuitable.
    join_reset(&j);
    add(packet(0x20, 0, true, -1, with_pointer(pmt_section(8, {{0x1B, 0x100}}))));
    scan(0, 0);
    EXPECT_EQ(j.pmt_len, 0) << "another program's PMT";
}
