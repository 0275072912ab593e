// Unit tests of the control channel: command lines and their replies, the
// number lists they carry, SETTUNER tuning through the receiver and the PID
// commands on the tuned demux.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/close.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/dvb_demux_8k.h"
#include "proto/control.h"

#include "server_fixture.h"

namespace {

class ControlChannelTest : public ServerTest {};

TEST_F(ControlChannelTest, BlocksOfCommandLines)
{
    // Fifty characters are more than the id field takes. The expected result is the first 39, so
    // an id that is too long is cut and still answered with OK.
    const std::string long_id(50, 'k');
    // A word the server does not know is answered OK, while a known command that cannot be carried
    // out gets FAILED. A line ends at CR and the character after it is skipped unseen. In "SETID
    // a\rSETID bcd" that character is the second S, so "ETID bcd" is read as an unknown word, gets
    // its OK and leaves the id at "a".
    struct Case {
        std::string block;
        std::string replies;
        std::string id;
        std::string log;  // a line the block must log
    } cases[] = {
        {"SETID a b\r\n", "OK.\r\n", "a b", "fd:"},
        {"GETTIME\r\n", "FAILED.\r\n", "", "invalid cmd\n"},
        {"GETTIME\r\n", "FAILED.\r\n", "", "cmd failed -1\n"},
        {"HELLO x\r\n", "OK.\r\n", "", "unknow cmd\n"},
        {"setid x\r\n", "OK.\r\n", "", "unknow cmd\n"},
        {"SETID a\rSETID bcd\r\n", "OK.\r\nOK.\r\n", "a", "cmd 'ETID'"},  // lone CR eats a char
        {"SETID q\r\nSETID zz", "OK.\r\n", "q", ""},                     // no CR: dropped
        {"SETID x\r\nADDPID 256,257\r\n", "OK.\r\nFAILED.\r\n", "x", "cmd failed -1\n"},
        {"DELPID 5\r\n", "FAILED.\r\n", "", "cmd failed -1\n"},
        {"\r\n", "FAILED.\r\n", "", "invalid cmd\n"},
        {"SETID " + long_id + "\r\n", "OK.\r\n", long_id.substr(0, 39), ""},
        {"no carriage return at all", "", "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.block);
        int peer = -1;
        // Each case gets its own connection, closed at the end of the round, so an id set by one
        // case cannot show up in the next.
        client_info *c = add_client(CLI_CTRL, &peer);
        std::string replies;
        std::string log = logged([&] { replies = control(c, peer, k.block); });
        EXPECT_EQ(replies, k.replies);
        EXPECT_EQ(c->id, k.id);
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        OnClientClose(c, 1);
    }
}

TEST_F(ControlChannelTest, GetTimeRepliesWithTheClockAndEndsTheBlock)
{
    int peer = -1;
    client_info *c = add_client(CLI_CTRL, &peer);
    // The clock is read before and after the command. The reply must lie between the two readings,
    // which holds even if the second changes meanwhile.
    const unsigned long t0 = (unsigned long)time(nullptr);
    std::string replies;
    std::string log = logged([&] { replies = control(c, peer, "SETID abc\r\nGETTIME 0\r\nSETID xyz\r\n"); });
    const unsigned long t1 = (unsigned long)time(nullptr);

    EXPECT_STREQ(c->id, "abc") << "commands after GETTIME are not run";
    ASSERT_EQ(replies.compare(0, 5, "OK.\r\n"), 0) << replies;
    // The first five characters are the reply to SETID, namely "OK." with CR and LF. What follows
    // belongs to GETTIME.
    const std::string time_reply = replies.substr(5);
    char *end = nullptr;
    const unsigned long t = strtoul(time_reply.c_str(), &end, 10);
    EXPECT_GE(t, t0);
    EXPECT_LE(t, t1);
    // strtoul stops at the first character that is not a digit. Comparing the whole rest also
    // shows that the third command sent no reply.
    EXPECT_EQ(std::string(end), " OK.\r\n") << "nothing follows the time reply";
    EXPECT_NE(log.find("GETTIME cmd\n"), std::string::npos);
}

class ParseNumbersTest : public ServerTest {};

TEST_F(ParseNumbersTest, ListsAreTakenWholeOrNotAtAll)
{
    // count is the room in the output array. Three numbers fit a count of 3, but with a count of 2
    // the list is refused and not cut short. One separator at the end is accepted, an empty place
    // between two is not. 4294967295 fits 32 bits but is no PID, so ParseNum32 takes that list and
    // ParseNum refuses it.
    struct Case {
        const char *text;
        unsigned count;
        std::vector<uint32_t> values;  // empty with n -1: refused
        int n;
        int pids;  // what ParseNum makes of the same text
    } cases[] = {
        {"5\t6\t", 32, {5, 6}, 2, 2},
        {"", 32, {}, 0, 0},
        {"256,257", 32, {256, 257}, 2, 2},
        {"1,2,3", 3, {1, 2, 3}, 3, 3},
        {"4294967295,8191", 32, {UINT32_MAX, 8191}, 2, -1},
        {"1,2,3", 2, {}, -1, -1},
        {"1,,2", 32, {}, -1, -1},
        {"0x1234", 32, {}, -1, -1},
        {" 7", 32, {}, -1, -1},
        {"-3,+4", 32, {}, -1, -1},
        {"4294967296", 32, {}, -1, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        uint32_t v[33];
        int16_t p[33];
        // Both arrays are filled with a marker that none of the cases contains, so any element
        // written by mistake stands out.
        for (int i = 0; i < 33; i++) {
            v[i] = 0x55555555;
            p[i] = 0x5555;
        }
        EXPECT_EQ(ParseNum32(k.text, v, k.count), k.n);
        EXPECT_EQ(std::vector<uint32_t>(v, v + std::max(k.n, 0)), k.values);
        // The index is the first element that must be untouched: 2 after two values, and 0 after a
        // result of -1. A refused list may therefore not even store the numbers before the bad
        // one.
        EXPECT_EQ(v[std::max(k.n, 0)], 0x55555555u) << "nothing written past the values";
        EXPECT_EQ(ParseNum(k.text, p, k.count), k.pids);
        EXPECT_EQ(p[std::max(k.pids, 0)], 0x5555) << "nothing written past the PIDs";
    }
}

TEST_F(ParseNumbersTest, MoreThan32NumbersAreRefused)
{
    std::string text;
    // The text ends in a comma after 32, which still counts as 32 numbers. Appending "33" makes
    // one more than the array may take.
    for (int i = 1; i <= 32; i++)
        text += std::to_string(i) + ",";
    uint32_t v[33];
    EXPECT_EQ(ParseNum32(text.c_str(), v, 32), 32);
    EXPECT_EQ(v[31], 32u);
    EXPECT_EQ(ParseNum32((text + "33").c_str(), v, 32), -1);
}

TEST_F(ControlChannelTest, BadNumbersRefuseTheWholeCommand)
{
    REQUIRE_FAKEDMX();
    const std::string dmx_log = dmx_log_path();
    // The variable is set before the first tune, so that the demux calls made by tuning are logged
    // too.
    setenv("FAKEDMX_LOG", dmx_log.c_str(), 1);
    const std::string ref = "1:0:3:6D66:14F:B180:A76778:0:0:0:";
    LoopbackResponder rx;
    serve_one(rx, ref);
    int peer = -1;
    client_info *c = add_client(CLI_CTRL, &peer);
    const std::string settuner = "SETTUNER 1\t10971000\t22000000\t67\t0\t0\t0\t0\t0\t0\t0\t28006\t\r\n";
    ASSERT_EQ(control(c, peer, settuner), "OK.\r\n");
    demux_info *d = c->ses.demux;
    ASSERT_NE(d, nullptr);
    // The log is read after the successful tune, which writes entries of its own. From here on it
    // must not change.
    const std::string before = read_file(dmx_log);
    // 8192 is the first number beyond the 13-bit PID range, and 65537 would turn into 1 if it were
    // cut to 16 bits before the check. In "256,8192" the first number is good, yet it must not be
    // applied alone.
    for (const char *args : {"0x1f4", "65537", "8192", "1e3", "-1", "12abc", "256,8192", "256,,257", " 256"}) {
        for (const char *word : {"ADDPID", "DELPID"}) {
            const std::string line = std::string(word) + " " + args;
            SCOPED_TRACE(line);
            std::string replies;
            std::string log = logged([&] { replies = control(c, peer, line + "\r\n"); });
            EXPECT_EQ(replies, "FAILED.\r\n");
            EXPECT_NE(log.find(std::string(word) + " failed '" + args + "'\n"), std::string::npos) << log;
        }
    }
    EXPECT_EQ(read_file(dmx_log), before) << "no PID was added or removed";
    // SETTUNER: a number beyond 32 bits, a service id beyond 16, text in a number.
    for (const char *line : {"SETTUNER 1 4294967296 2 3 0 0 0 0 0 0 0 5\r\n", "SETTUNER 1 2 3 4 0 0 0 0 0 0 0 65536\r\n",
                             "SETTUNER 1 2 3 4x 0 0 0 0 0 0 0 5\r\n"}) {
        // Cut to 32 bits, 4294967296 would become 0, and so would 65536 cut to 16 bits. The
        // missing "freq: " line shows that the command is refused before any tuning begins.
        SCOPED_TRACE(line);
        std::string replies;
        std::string log = logged([&] { replies = control(c, peer, line); });
        EXPECT_EQ(replies, "FAILED.\r\n");
        EXPECT_NE(log.find("SETTUNER failed '"), std::string::npos) << log;
        EXPECT_EQ(log.find("freq: "), std::string::npos) << "nothing tuned";
    }
    // The one request is that of the first, valid SETTUNER; the refused ones never reached the
    // receiver.
    EXPECT_EQ(rx.asked().size(), 1u);
    EXPECT_EQ(c->ses.demux, d);
    EXPECT_EQ(c->ctl.tune_rc, 0) << "a refused SETTUNER leaves the last tune's result";
}

TEST_F(ControlChannelTest, SettunerBuildsTheReferenceAndPidCommandsUseTheDemux)
{
    REQUIRE_FAKEDMX();
    const std::string dmx_log = dmx_log_path();
    setenv("FAKEDMX_LOG", dmx_log.c_str(), 1);
    // The reference holds the decimal arguments in hex. Service id 28006 is 6D66, and frequency
    // 10971000 is A76778. Symbol rate 22000000 is 14FB180, split into 14F and its low 16 bits,
    // B180.
    const std::string ref = "1:0:3:6D66:14F:B180:A76778:0:0:0:";
    LoopbackResponder rx;
    serve_one(rx, ref);
    int peer = -1, stream_peer = -1;
    client_info *c = add_client(CLI_CTRL, &peer);
    client_info *s = add_client(CLI_STREAM, &stream_peer);
    // The two connections share an id and are not paired by hand. Tuning the control connection
    // has to find the stream connection through it.
    snprintf(c->id, sizeof c->id, "abc");
    snprintf(s->id, sizeof s->id, "abc");

    std::string replies;
    const std::string settuner = "SETTUNER 1\t10971000\t22000000\t67\t0\t0\t0\t0\t0\t0\t0\t28006\t\r\n";
    std::string log = logged([&] { replies = control(c, peer, settuner); });

    EXPECT_EQ(replies, "OK.\r\n");
    EXPECT_NE(log.find("freq: a76778, type:1 symrate:14fb180 LFH: 67\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OnSetTuner ref: " + ref + " sid: 28006 freq: 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OnSetTuner :0\n"), std::string::npos) << log;
    EXPECT_EQ(rx.asked(), (std::vector<std::string>{"stream " + ref}));
    demux_info *d = &demux_infos[0];
    ASSERT_EQ(c->ses.demux, d);
    EXPECT_EQ(c->ctl.tune_rc, 0);
    EXPECT_EQ(c->pat.cc, 1);
    EXPECT_EQ(d->sid, 28006);
    EXPECT_EQ(d->freq, 2);
    EXPECT_EQ(d->pmt, 0x1f4);
    // The control connection names the demux but is not on the chain, so the stream data goes to
    // its partner alone.
    EXPECT_EQ(chain(d), (std::vector<client_info *>{s})) << "the stream partner receives";
    EXPECT_EQ(s->ses.demux, d);
    EXPECT_EQ(s->pat.cc, 1);

    // The third command carries no number and must fail. The two before it keep their effect,
    // since each line stands for itself.
    log = logged([&] { replies = control(c, peer, "ADDPID 256,257\r\nDELPID 256\r\nADDPID \r\n"); });
    EXPECT_EQ(replies, "OK.\r\nOK.\r\nFAILED.\r\n");
    EXPECT_TRUE(FD_ISSET(d->fd, &master));
    EXPECT_NE(log.find("fd " + std::to_string(d->fd) + " add to master\n"), std::string::npos);
    const std::string ioctls = read_file(dmx_log);
    EXPECT_NE(ioctls.find("ADD_PID dev=demux0 pid=256\n"), std::string::npos) << ioctls;
    EXPECT_NE(ioctls.find("ADD_PID dev=demux0 pid=257\n"), std::string::npos) << ioctls;
    EXPECT_NE(ioctls.find("REMOVE_PID dev=demux0 pid=256\n"), std::string::npos) << ioctls;

    // Entries now: 500, 501, -1, 257, and 257 is the client's own. Six more and
    // one make eight of its own; a ninth is over its share and refused, all or
    // nothing.
    std::string six = "ADDPID 300";
    // 300 to 305 are six PIDs. With 257 the client then has seven of its own, and 400 makes eight,
    // which is CLIENT_PIDS. In the last command 257 is already its own, but 401 would be the
    // ninth, so the whole command fails.
    for (int pid = 301; pid < 306; pid++) {
        six += ',';
        six += std::to_string(pid);
    }
    log = logged([&] { replies = control(c, peer, six + "\r\nADDPID 400\r\nADDPID 401,257\r\n"); });
    EXPECT_EQ(replies, "OK.\r\nOK.\r\nFAILED.\r\n");
    EXPECT_NE(log.find("more than 8 PIDs from its address, refused\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ADDPID failed '401,257'\n"), std::string::npos) << log;
    // The four entries from before, six and one make 11. The -1 left by the removed 256 still
    // counts and is not filled again, which is why 400 stands at index 10.
    EXPECT_EQ(d->pid_count, 11);
    EXPECT_EQ(d->pids[10], 400);
    EXPECT_EQ(c->own.pid_count, CLIENT_PIDS);

    // The same service is tuned a second time. The open demux is found and shared, so the receiver
    // is not asked again and the partner stays on the chain once.
    log = logged([&] { replies = control(c, peer, settuner); });
    EXPECT_EQ(replies, "OK.\r\n") << "the same SETTUNER again shares the open demux";
    EXPECT_NE(log.find("have instance, connect it"), std::string::npos) << log;
    EXPECT_NE(log.find("client already added2 " + std::to_string(s->sock) + "\n"), std::string::npos);
    EXPECT_EQ(rx.asked().size(), 1u);
    EXPECT_EQ(chain(d), (std::vector<client_info *>{s}));
}

TEST_F(ControlChannelTest, PidCommandsFailWithTheStoredTuneResult)
{
    LoopbackResponder rx;  // every reference: no such service
    use_receiver(rx.port());
    settings_edit()->demux_option = 0;
    int peer = -1;
    client_info *c = add_client(CLI_CTRL, &peer);
    std::string replies;
    std::string log = logged([&] {
        replies = control(c, peer, "SETTUNER 1\t2\t3\t4\t0\t0\t0\t0\t0\t0\t0\t5\r\nADDPID 256\r\nDELPID 256\r\n");
    });
    EXPECT_EQ(replies, "FAILED.\r\nFAILED.\r\nFAILED.\r\n");
    // The failed tune stores -100, and with no demux to work on, both PID commands return that
    // value. On a connection that was never tuned they fail with -1 instead.
    EXPECT_EQ(occurrences(log, "cmd failed -100\n"), 3) << log;
    EXPECT_EQ(c->ctl.tune_rc, -100);
    EXPECT_EQ(c->ses.demux, nullptr);
}

}  // namespace
