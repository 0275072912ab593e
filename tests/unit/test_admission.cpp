// Unit tests of admission: which connection holds something, which idle one
// gives its slot to a newcomer, and when an idle one's time runs out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <vector>

#include "client/client.h"
#include "client/table.h"
#include "core/settings.h"
#include "demux/dvb_demux_8k.h"
#include "net/admission.h"
#include "proto/rtp.h"
#include "fixtures.h"

namespace {

// Runs the admission functions on slots filled in by hand. No socket is opened and no loop runs:
// time is a number given to the function or stored in the slot.
class AdmissionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_server_state();
        // A round limit keeps the sums below easy: a slot last heard from at 500 runs out at 1500.
        settings_edit()->admit_first_ms = 1000;
    }
    void TearDown() override
    {
        reset_server_state();  // the slots hold made-up descriptors: never closed
        settings_edit()->admit_first_ms = ADMIT_FIRST_MS_DEFAULT;
    }

    // The address of host: 10.0.0.<host> below 256, else fd00:0:0:<host / 256>::<host % 256>.
    static net_peer host_peer(int host)
    {
        if (host < 256)
            return peer_v4(htonl(0x0A000000u | (uint32_t)host), 40000);
        net_peer p{};
        p.family = PEER_V6;
        p.addr[0] = 0xFD;
        // Byte 7 is the last one of the /64 prefix. Host 0x102 becomes fd00:0:0:1::2, which shares
        // its /64 with 0x101, while 0x201 lies in another.
        p.addr[7] = (uint8_t)(host >> 8);
        p.addr[15] = (uint8_t)host;
        p.port = 40000;
        return p;
    }

    // An open slot (its descriptor made up) from host (host_peer), accepted
    // seq-th at since_ms and heard from at heard_ms.
    client_info *slot(int host, int64_t since_ms, int64_t heard_ms = 0)
    {
        client_info *c = &client_infos[client_info_count++];
        c->sock = 100 + client_info_count;
        c->flags = CLI_CTRL;
        c->peer = host_peer(host);
        c->since_ms = since_ms;
        c->rx.heard_ms = heard_ms;
        // Counts up from 1 in the order the slots are made, which settles a tie between slots
        // silent for the same time.
        c->seq = (uint64_t)client_info_count;
        return c;
    }
};

// What a slot holds, as the table of cases below sets it up.
enum Holds { NOTHING, CHAIN, TUNED, RTSP_DESCRIBED, RTSP_PLAYS, TUNE_RUNS, FILE_BODY, PAGE_BODY, RTP_DESCRIBED, RTP_SESSION,
             PARTNER_STREAMS, PARTNER_CLOSED };

TEST_F(AdmissionTest, BusyIsHoldingSomething)
{
    const struct {
        const char *name;
        Holds holds;
        bool busy;
    } cases[] = {
        {"said a word, holds nothing", NOTHING, false},
        {"receives a stream", CHAIN, true},
        {"tuned control connection, no stream partner", TUNED, false},
        {"dialect RTSP tuned by DESCRIBE, no SETUP or PLAY", RTSP_DESCRIBED, false},
        {"dialect RTSP after SETUP or PLAY", RTSP_PLAYS, true},
        {"its tune runs", TUNE_RUNS, true},
        {"a file body being sent", FILE_BODY, true},
        {"a status page being sent", PAGE_BODY, true},
        {"standard RTSP tuned by DESCRIBE, no SETUP", RTP_DESCRIBED, false},
        {"standard RTSP session after SETUP", RTP_SESSION, true},
        {"its partner receives the stream", PARTNER_STREAMS, true},
        {"its partner was closed", PARTNER_CLOSED, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Slots are appended to the table, so without this the ones of the previous case would
        // still count.
        reset_server_state();
        demux_count = 1;
        demux_info *d = &demux_infos[0];
        // Accepted at 0 and heard from at 10: the later time counts, so an idle c runs out at
        // 1010.
        client_info *c = slot(1, 0, 10);
        c->rx.msgs = 1;
        // A second slot of the same host, unpaired and idle in most cases, gives
        // admission_victim() another slot to choose than c.
        client_info *partner = slot(1, 0);
        partner->flags = CLI_STREAM;
        switch (k.holds) {
        case NOTHING: break;
        case CHAIN: c->link.chain = d; break;
        case TUNED: c->ses.demux = d; break;
        // Has the same chain as CHAIN, yet is expected idle: on this kind of connection the chain
        // counts only once dia.setup is set, as in the next case.
        case RTSP_DESCRIBED: c->flags = CLI_RTSP; c->ses.demux = d; c->link.chain = d; break;
        case RTSP_PLAYS: c->flags = CLI_RTSP; c->ses.demux = d; c->link.chain = d; c->dia.setup = true; break;
        case TUNE_RUNS: c->tn.wait = d; break;
        case FILE_BODY: c->tx.file_fd = 7; break;
        // 60 of the 100 bytes are still to be sent, which is what keeps the connection busy.
        case PAGE_BODY: c->tx.body_len = 100; c->tx.body_sent = 40; break;
        case RTP_DESCRIBED: c->flags = CLI_RTSP | CLI_RTP; c->ses.demux = d; break;
        case RTP_SESSION: c->flags = CLI_RTSP | CLI_RTP; c->ses.demux = d; c->rtp.mode = RTP_UDP; break;
        case PARTNER_STREAMS: c->pair = partner; partner->pair = c; partner->link.chain = d; break;
        // The partner keeps its chain but has no socket any more, so this checks that a closed
        // slot's stream does not make c busy.
        case PARTNER_CLOSED: c->pair = partner; partner->link.chain = d; partner->sock = -1; break;
        }
        EXPECT_EQ(client_busy(c), k.busy);
        // the busy are never closed for idleness nor chosen to give a slot
        EXPECT_EQ(admission_deadline(c), k.busy ? INT64_MAX : 10 + cfg.admit_first_ms);
        if (k.busy && k.holds != PARTNER_STREAMS) {
            // Asked both ways: for a host at its cap, then for a full table, where no address is
            // given.
            EXPECT_NE(admission_victim(&c->peer, true), c);
            EXPECT_NE(admission_victim(nullptr, false), c);
        }
    }
}

TEST_F(AdmissionTest, VictimComesFromTheAddressHoldingMostSlots)
{
    // A slot: its host, whether it holds something, and when it was accepted and heard.
    struct Slot {
        int host;
        bool busy;
        // Silence runs from the later of the two, so a heard of 0 leaves the time of acceptance to
        // count.
        int64_t since, heard;
    };
    // In the first case host 2 holds three slots against two of host 1, so it has to give one. Its
    // slot 3 is busy; slot 1 was last heard from at 50 and slot 2 accepted at 20, so slot 2 goes,
    // although slot 0 of host 1 has been silent longer.
    const struct {
        const char *name;
        std::vector<Slot> slots;
        int from_host;  // 0: the full table, else that host's cap
        int victim;     // index into slots, -1: none
    } cases[] = {
        {"the host with most slots, its one silent longest",
         {{1, false, 0, 0}, {2, false, 10, 50}, {2, false, 20, 0}, {2, true, 30, 0}, {1, false, 40, 0}},
         0, 2},
        {"busy slots count for their host, but are never chosen",
         {{1, false, 0, 0}, {2, true, 10, 0}, {2, true, 20, 0}, {2, false, 30, 0}},
         0, 3},
        {"a host that holds only busy slots is passed over",
         {{1, false, 50, 0}, {2, true, 10, 0}, {2, true, 20, 0}, {2, true, 30, 0}},
         0, 0},
        {"equal hosts: the slot silent longest",
         {{1, false, 0, 80}, {2, false, 10, 0}, {1, false, 20, 0}, {2, false, 30, 60}},
         0, 1},
        {"silent as long: accepted first",
         {{2, false, 0, 20}, {1, false, 20, 0}},
         0, 0},
        {"at its cap a host gives its own slot, whoever holds more",
         {{1, false, 0, 0}, {2, false, 10, 0}, {2, false, 20, 0}, {1, false, 30, 0}},
         1, 0},
        {"at its cap with every slot busy: none",
         {{1, true, 0, 0}, {2, false, 10, 0}},
         1, -1},
        {"a full table of busy slots: none",
         {{1, true, 0, 0}, {2, true, 10, 0}},
         0, -1},
        {"the IPv6 addresses of one /64 are one host",
         {{1, false, 0, 0}, {0x101, false, 10, 0}, {1, false, 20, 0}, {0x102, false, 30, 0}, {0x103, false, 5, 0}},
         0, 4},
        {"IPv6 hosts of other /64s are others",
         {{0x101, false, 0, 0}, {0x201, false, 10, 0}, {1, false, 20, 0}, {1, false, 30, 0}},
         0, 2},
        {"at its cap an IPv6 host gives a slot of its /64",
         {{1, false, 0, 0}, {0x102, false, 10, 0}, {0x201, false, 5, 0}},
         0x103, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        reset_server_state();
        demux_count = 1;
        std::vector<client_info *> made;
        for (const Slot &s : k.slots) {
            client_info *c = slot(s.host, s.since, s.heard);
            if (s.busy)
                c->link.chain = &demux_infos[0];
            made.push_back(c);
        }
        const net_peer addr = host_peer(k.from_host);
        client_info *want = k.victim < 0 ? nullptr : made[k.victim];
        EXPECT_EQ(admission_victim(&addr, k.from_host != 0), want);
    }
}

TEST_F(AdmissionTest, IdleTimeRunsFromTheLastThingHeldOrSaid)
{
    demux_count = 1;
    // Accepted at 100 and never heard from, so its time is up at exactly 1100, not one later.
    client_info *c = slot(1, 100);
    EXPECT_FALSE(admission_expired(c, 1099));
    EXPECT_TRUE(admission_expired(c, 1100));
    c->rx.heard_ms = 500;  // a request, the moment it was whole
    EXPECT_FALSE(admission_expired(c, 1499));
    EXPECT_TRUE(admission_expired(c, 1500));
    EXPECT_EQ(admission_note_deadline(c, 1400), 1500) << "idle: nothing noted";
    c->link.chain = &demux_infos[0];  // a stream: never idle while it holds it
    admission_note(c, 5000);
    EXPECT_FALSE(admission_expired(c, 100000));
    // Besides answering, this call notes that c was still busy at 5200. That is why the time below
    // runs out at 6200 and not at 6000, as the note at 5000 alone would give.
    EXPECT_EQ(admission_note_deadline(c, 5200), INT64_MAX);
    c->link.chain = nullptr;  // the stream went away at 5200 or later
    EXPECT_FALSE(admission_expired(c, 6199));
    EXPECT_TRUE(admission_expired(c, 6200));
    // An idle slot's deadline is returned even when it has passed, and asking at 6300 does not
    // move it.
    EXPECT_EQ(admission_note_deadline(c, 6300), 6200);
    settings_edit()->admit_first_ms = 0;  // no limit
    // Even the last moment before INT64_MAX does not expire a slot when the limit is 0.
    EXPECT_FALSE(admission_expired(c, INT64_MAX - 1));
    EXPECT_EQ(admission_note_deadline(c, 7000), INT64_MAX);
}

}  // namespace
