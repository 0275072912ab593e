#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Session targets (control, stream, rtsp): records separated by NUL bytes, the
first byte of each saying what it is (fuzz/session.h): '0'..'9' + text is a
piece that connection's peer sends, R [X [N]] passes over the watched demux
devices, E + k + text text from the receiver on demux slot k's em2 socket,
S + letters receiver behaviours (fuzz/shim.h), P + k + X what connection k's
peer does with its socket (stop reading, read some, read all, reset), T + X
time passing, N + group + count silent connections (P, R, E, S, T and N stand
for the control bytes below).
receiver and pidlines: byte 0 chooses the case (see the target's source).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GUID = b"{5E2B7C19-4A3D-4F60-9B8E-2C71D0A4F3B6}"
REF = b"1:0:19:6DCA:44D:1:C00000:0:0:0:"
STD_URL = b"rtsp://192.168.1.20:554/rtp/?ref=" + REF
STD_BASE = b"rtsp://192.168.1.20:554/rtp/" + REF + b"/"  # the Content-Base a DESCRIBE gives
SESSION = b"Session: *\r\n"  # the id the connection's replies gave (fuzz/session.h)
SETTUNER = (b"SETTUNER 2\t10971000\t22000000\t67\t0\t2\t3\t0\t852\t851\t850\t28006"
            b"\t0\t0\t0\t24\t0\t\r\n")
P, R, E, S, T, N = b"\x01", b"\x02", b"\x03", b"\x04", b"\x07", b"\x08"
HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"


def session(*records):
    return b"\0".join(records)


def rtsp(method, url, cseq, extra=b""):
    return b"%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)


def http(path, version=b"1.1"):
    return b"GET %s HTTP/%s\r\nHost: 192.168.1.20\r\nUser-Agent: player\r\n\r\n" % (path, version)


SEEDS = {
    "control": {
        # The usual order: SETID on both connections, tune, PIDs, stream, time.
        "tune-and-stream": session(
            b"0SETID " + GUID + b"\r\n", b"2SETID " + GUID + b"\r\n", b"0" + SETTUNER,
            b"0ADDPID 500\t501\t502\r\n", R, R, b"0GETTIME \r\n", b"0DELPID 501\r\n", R,
            b"0"),
        # Several lines in one piece; each gets its reply, also behind GETTIME.
        "one-block": b"SETID abc\r\nGETTIME 0\r\nSETID xyz\r\nHELLO x\r\n",
        "bad-lines": session(b"SETID a\r\n", b"GETTIME\r\n", b"ADDPID 256,257\r\n",
                             b"HELLO x\r\nSETID a b\r\n", b"DELPID \r\n", b"SETID abc\rSETID def\n\n",
                             b"no line end yet"),
        # Lines split at odd places: CR in one read, LF in the next.
        "split-lines": session(b"0SETI", b"0D abc\r", b"0\nGETTI", b"0ME x\r", b"0\n",
                               b"2SETID abc", b"2\r", b"2\n", b"0" + SETTUNER[:20], b"0" + SETTUNER[20:], R),
        # No such service: zap and retry, which fails too; PID commands fail then.
        "tune-fails": session(S + b"nn", b"0SETID abc\r\n", b"2SETID abc\r\n", b"0" + SETTUNER,
                              b"0ADDPID 500\r\n", S + b"n", b"0" + SETTUNER, S + b"rwcxkhgdb",
                              b"0" + SETTUNER, b"0" + SETTUNER, b"0" + SETTUNER, b"0" + SETTUNER),
        # Tuned before the stream connection introduced itself; PIDs from the em2 socket.
        "stream-later": session(S + b"e", b"0SETID abc\r\n", b"0" + SETTUNER, b"2SETID abc\r\n",
                                E + b"0+0:1f4:pmt,1f5:video\n", R, P + b"2r", R, b"2"),
        "strict-numbers": session(b"0SETID n\r\n", b"2SETID n\r\n", b"0" + SETTUNER,
                                  b"0ADDPID 0x1f4\r\nADDPID 65537\r\nADDPID 8192\r\nADDPID 1e3\r\n",
                                  b"0DELPID -1\r\nDELPID 12abc\r\nADDPID 500,501\r\nDELPID 500,8192\r\n",
                                  b"0SETTUNER 1 4294967296 2\r\nSETTUNER 1 2 3 4 0 0 0 0 0 0 0 65536\r\n", R),
        "numbers": session(b"SETID n\r\n", b"SETTUNER 1,,2 0x1234 -5 99999999999 +7\t\r\n",
                           b"SETTUNER " + b",".join(b"%d" % i for i in range(40)) + b"\r\n",
                           b"ADDPID " + b" ".join(b"%d" % (256 + i) for i in range(33)) + b"\r\n",
                           b"ADDPID 65535,32768,-1,8191,8192\r\n"),
        # Two control connections with the same id, one stream partner.
        "same-id": session(b"0SETID abc\r\n", b"1SETID abc\r\n", b"2SETID abc\r\n",
                           b"1" + SETTUNER, b"0" + SETTUNER, b"1ADDPID 500\r\n", R, b"1", R),
        # A control connection that reads none of its replies: its further
        # lines wait; then it reads them a few bytes at a time.
        "unread-replies": session(b"0SETID abc\r\n", P + b"00", b"0GETTIME \r\nGETTIME \r\n",
                                  b"0ADDPID 1\r\n", P + b"02", P + b"02", P + b"03", T + b"3", P + b"09"),
        # The stream partner stops reading: the ring runs past it, then the
        # send time limit closes it (and its control connection with it).
        "stalled-stream": session(b"0SETID abc\r\n", b"2SETID abc\r\n", b"6SETID abc\r\n",
                                  b"0" + SETTUNER, R + b"33", P + b"24", R + b"89", P + b"26",
                                  R + b"33", T + b"5", R + b"31"),
        # The connections of the last two places: the first line decides their kind.
        "first-message": session(b"8SETID abc\r\n", b"9SETID abc\r\n", b"8" + SETTUNER,
                                 b"8ADDPID 500\r\n", R, b"9"),
        "gettime-at-end": session(b"0SETID g\r\n", b"0" + b"X" * 2038 + b"GETTIME \r"),
        # No such service, a zap and its pause (time must pass), then faults
        # that end by the receiver's time limit.
        "tune-fails-by-time": session(
            S + b"nn", b"0SETID abc\r\n", b"2SETID abc\r\n", b"0" + SETTUNER, T + b"3", b"0ADDPID 500\r\n",
            S + b"n", b"0" + SETTUNER, S + b"rwcxkhgdb", b"0" + SETTUNER, T + b"5", b"0" + SETTUNER, T + b"5",
            b"0" + SETTUNER, T + b"5", b"0" + SETTUNER),
        # A receiver that connects late, answers slowly or in pieces; other
        # clients are served while a tune runs, the tuning one waits.
        "slow-receiver": session(
            S + b"KWju", b"0SETID a\r\n", b"2SETID a\r\n", b"0" + SETTUNER, b"1GETTIME \r\n",
            b"0GETTIME \r\n", T + b"5", b"0" + SETTUNER, T + b"6", b"0" + SETTUNER, R,
            b"0" + SETTUNER, T + b"3", R, b"0"),
        # The table fills with silent connections; the first-request limit frees it.
        "silent": session(N + b"164", b"0SETID a\r\n", N + b"x60", b"1SETID b\r\n", T + b"8",
                          b"4SETID c\r\n"),
    },
    "stream": {
        "attach": session(b"2SETID abc\r\n", b"2" + SETTUNER, b"SETID abc\r\n", b"2ADDPID 500\r\n",
                          R, R, b"0"),
        "forms": session(b"SETIDabc\r\n", b"1SETID \r\n", b"3SETID", b"4HELLO", b"6SETID\t\tx y\r\n",
                         b"1SETID " + b"i" * 60 + b"\r\n", b"3 x\n"),
        "same-id": session(b"2SETID abc\r\n", b"0SETID abc\r\n", b"1SETID abc\r\n", b"2" + SETTUNER,
                           b"3SETID abc\r\n", R, P + b"0r", R, b"1", R),
        "header-waits": session(b"2SETID abc\r\n", P + b"00", b"0SETID abc\r\n", b"2" + SETTUNER, R,
                                P + b"02", R + b"4", P + b"09", R),
        "reattach": session(b"2SETID a\r\n", b"5SETID b\r\n", b"2" + SETTUNER, S + b"t",
                            b"5SETTUNER 2\t11778000\t27500000\t99\t0\t0\t0\t0\t0\t0\t0\t28106\r\n",
                            b"0SETID a\r\n", b"0SETID b\r\n", R, b"2", R, b"5"),
        # Two viewers of one service, one reading slowly: it falls a ring
        # behind and skips, the other gets every packet.
        "slow-viewer": session(b"2SETID a\r\n", b"0SETID a\r\n", b"5SETID a\r\n", b"1SETID a\r\n",
                               b"2" + SETTUNER, R + b"1", P + b"06", R + b"89", P + b"05", R + b"7",
                               P + b"09", R + b"5"),
        "first-message": session(b"7SETID abc\r\n", b"9SETID abc\r\n", b"9" + SETTUNER,
                                 b"8" + http(b"/?ref=" + REF), R),
        # The partner of a tune: attached when it ends; a peer that closes
        # while its partner's tune runs.
        "partner-during-tune": session(b"2SETID abc\r\n", b"0SETID abc\r\n", b"1SETID abc\r\n",
                                        S + b"J", b"2" + SETTUNER, b"3SETID abc\r\n", R, b"0", T + b"3",
                                        R, P + b"0r", R, b"1", R),
    },
    "rtsp": {
        "session": session(
            rtsp(b"OPTIONS", b"rtsp://192.168.1.20:554/?ref=" + REF, 1),
            rtsp(b"DESCRIBE", b"rtsp://192.168.1.20:554/?ref=" + REF, 2, b"Accept: application/sdp\r\n"),
            rtsp(b"SETUP", b"rtsp://192.168.1.20:554/?ref=" + REF, 3,
                 b"Transport: MP2T/TCP;interleaved=0-1\r\n"),
            rtsp(b"PLAY", b"rtsp://192.168.1.20:554/?ref=" + REF, 4, b"Session: 12345\r\n"),
            R, R, rtsp(b"TEARDOWN", b"rtsp://192.168.1.20:554/?ref=" + REF, 5)),
        # Two RTSP viewers; one stalls half-way through a frame, falls a ring
        # behind (its frame is closed with null packets) and goes on.
        "torn-frame": session(
            rtsp(b"DESCRIBE", b"rtsp://h/?ref=" + REF, 1), rtsp(b"PLAY", b"rtsp://h/", 2),
            b"1" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=" + REF, 1), b"1" + rtsp(b"PLAY", b"rtsp://h/", 2),
            R + b"1", P + b"15", R + b"88", P + b"19", R + b"3", b"1$\x01\x00\x04abcd",
            b"1" + rtsp(b"TEARDOWN", b"rtsp://h/", 3)),
        "numeric": session(rtsp(b"DESCRIBE", b"rtsp://192.168.1.20/?ref=28106,11778,0&x,256", 7),
                           rtsp(b"PLAY", b"rtsp://192.168.1.20/", 8), R,
                           b"1" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=1,2", 1)),
        "http-stream": session(http(b"/?ref=" + REF), R, b"1" + http(b"/?ref=" + REF), R,
                               b"0", R, P + b"1r", R),
        "http-files": session(http(b"/index.html"), b"1" + http(b"/empty", b"1.0"),
                              b"2" + http(b"/two-chunks.ts"), b"5" + http(b"/sub"),
                              b"6" + http(b"/missing"), b"9" + http(b"/../../etc/passwd"),
                              b"7" + http(b"/outside/etc/hostname"), b"3" + http(b"/sub/x.ts")),
        # A download whose reader stops: it resumes, then stops for good and
        # the send time limit ends it with an exact prefix of the file.
        "stalled-download": session(P + b"10", b"1" + http(b"/big.ts"), P + b"17", P + b"17", T + b"4",
                                    P + b"18", T + b"6", b"2" + http(b"/two-chunks.ts"), P + b"23",
                                    P + b"29"),
        "odd-requests": session(
            rtsp(b"DESCRIBE", b"rtsp://h/no-query", 1), b"describe rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\n\r\n",
            b"OPTIONS rtsp://h/ RTSP/1.0\r\ncseq: 3\r\n\r\n", b"PLAY rtsp://h/ RTSP/1.0\r\nCSeq: -4\r\n\r\n",
            b"OPTIONS * RTSP/1.0\r\nCSeq: 99999999999\r\n\r\n", b"GARBAGE\n\n", b"\x01\x02\xff binary",
            b"1" + http(b"/?ref=1%3A0%3A1"), b"2" + http(b"/?ref=zz")),
        # Numbers once read loosely: a client port past 2^64 (strtol gave
        # LONG_MAX, then one was added to it), ports and channels out of
        # range, CSeqs that are none, numeric references with bad fields.
        "strict-numbers": session(
            rtsp(b"SETUP", STD_URL + b"/track0", 1,
                 b"Transport: RTP/AVP;unicast;client_port=99999999999999999999-5001\r\n"),
            rtsp(b"SETUP", STD_URL + b"/track0", 2, b"Transport: RTP/AVP;unicast;client_port=65535\r\n"),
            rtsp(b"SETUP", STD_URL + b"/track0", 3, b"Transport: RTP/AVP/TCP;interleaved=255-99999999999999999999\r\n"),
            b"1" + rtsp(b"OPTIONS", STD_URL, 0).replace(b"CSeq: 0", b"CSeq: -5"),
            b"2" + rtsp(b"OPTIONS", STD_URL, 0).replace(b"CSeq: 0", b"CSeq: 2147483648"),
            b"5" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=70000,1,2&x,256", 1),
            b"6" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=1,2,3&x,0x100", 2),
            b"7" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=1:0:1:10000:0:0:0:0:0:0:", 3)),
        "long-url": session(rtsp(b"DESCRIBE", b"rtsp://h/?ref=" + REF + b"x" * 1900, 4294967295),
                            b"1" + rtsp(b"DESCRIBE", b"rtsp://h/" + b"x" * 1700 + b"?other", 2147483647),
                            b"2" + rtsp(b"DESCRIBE", b"rtsp://h/" + b"x" * 1800 + b"?other", 1),
                            b"5" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=28106,11778,0&" + b"x," * 900 + b"256", 2),
                            b"6" + b"GET /" + b"y" * 2100 + b" HTTP/1.0\r\n\r\n"),
        "receiver-faults": session(
            S + b"dbhrwckxptegfqoO", b"0" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=1:0:1:1:0:0:0:0:0:0:", 1),
            b"1" + http(b"/?ref=1:0:1:2:0:0:0:0:0:0:"), b"2" + http(b"/?ref=1:0:1:3:0:0:0:0:0:0:"),
            b"5" + http(b"/?ref=1:0:1:4:0:0:0:0:0:0:"), b"6" + http(b"/?ref=1:0:1:5:0:0:0:0:0:0:"),
            b"9" + http(b"/?ref=1:0:1:6:0:0:0:0:0:0:"), E + b"0+0:1f4:pmt,1f5:v\n", E + b"1", R + b"0", R,
            b"0" + http(b"/?ref=1:0:1:7:0:0:0:0:0:0:"), b"1" + http(b"/?ref=1:0:1:8:0:0:0:0:0:0:"),
            b"2" + http(b"/?ref=1:0:1:9:0:0:0:0:0:0:"), b"5" + http(b"/?ref=1:0:1:A:0:0:0:0:0:0:"),
            b"6" + http(b"/?ref=1:0:1:B:0:0:0:0:0:0:")),
        # Tunes whose device opens but whose answer then fails hold their slot:
        # enough of them fill the demux table.
        "demux-table-full": session(S + b"q" * 17, *[bytes([b"012569"[i % 6]]) + http(b"/?ref=1:0:1:%X:0:0:0:0:0:0:" % i)
                                                   for i in range(18)]),
        # Requests split across reads, with the client's own interleaved frames between.
        "split-request": session(b"OPTIONS rtsp://h/ RTSP/1.0\r\n", b"0CSeq: 1\r\n", b"0\r\n$\x00\x00",
                                 b"0\x02xyOPTIONS rtsp://h/ RTSP/1.0\nCSeq: 2\n\n",
                                 b"1GET /?ref=1:0:1:", b"16DCA:0:0:0:0:0:0: HTTP/1.0\r\n\r\n",
                                 b"2SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\n",
                                 b"2ab", b"2cde"),
        # The status page while two services play, one reader stalled half-way.
        "status-page": session(b"3SETID " + GUID + b"\r\n", b"4SETID " + GUID + b"\r\n", b"3" + SETTUNER,
                               b"1" + http(b"/?ref=" + REF), R, P + b"55", b"5" + http(b"/status"),
                               b"6" + http(b"/status.json"), b"7" + http(b"/status?x"), P + b"59"),
        # A standard RTSP player: OPTIONS to TEARDOWN over interleaved TCP, RTP
        # packets of seven transport packets, single PATs after the bursts.
        "standard": session(
            rtsp(b"OPTIONS", STD_URL, 1),
            rtsp(b"DESCRIBE", STD_URL, 2, b"Accept: application/sdp\r\n"),
            rtsp(b"SETUP", STD_URL + b"/track0", 3, b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
            rtsp(b"PLAY", STD_URL + b"/", 4, b"Session: *\r\nRange: npt=0.000-\r\n"),
            R, R + b"53", T + b"3", R, T + b"2", R + b"1", rtsp(b"GET_PARAMETER", STD_URL + b"/", 5, SESSION),
            R, rtsp(b"TEARDOWN", STD_URL + b"/", 6, SESSION)),
        # Standard viewers beside a dialect one: one on channel 2 that stalls
        # half-way through an RTP packet and falls a ring behind, a UDP SETUP
        # (no UDP here: refused), SETUP without DESCRIBE in lower case, PAUSE,
        # a method it does not know, a request with a control byte.
        "standard-slow": session(
            rtsp(b"DESCRIBE", b"rtsp://h/?ref=" + REF, 1), rtsp(b"PLAY", b"rtsp://h/", 2),
            b"1" + rtsp(b"SETUP", b"rtsp://h/rtp/?ref=" + REF.lower() + b"/track0", 1,
                        b"Transport: RTP/AVP/TCP;interleaved=2-3\r\n"),
            b"1" + rtsp(b"PLAY", b"rtsp://h/rtp/", 2, SESSION),
            b"2" + rtsp(b"SETUP", STD_URL + b"/track0", 1, b"Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"),
            R + b"1", P + b"15", R + b"88", P + b"19", R + b"3", b"1" + rtsp(b"PAUSE", b"rtsp://h/rtp/", 3, SESSION),
            R, b"1" + rtsp(b"PLAY", b"rtsp://h/rtp/", 4, SESSION), R, b"1" + rtsp(b"RECORD", b"rtsp://h/rtp/", 5),
            b"1" + rtsp(b"PLAY", b"rtsp://h/rtp/\x01", 6), R, b"1" + rtsp(b"TEARDOWN", b"rtsp://h/rtp/", 7, SESSION),
            b"5" + rtsp(b"SETUP", b"rtsp://h/rtp/?ref=" + REF, 1, b"Transport: RTP/AVP/TCP\r\n"),
            b"6" + rtsp(b"PLAY", b"rtsp://h/rtp/", 1), b"9" + rtsp(b"DESCRIBE", b"rtsp://h/rtp/?ref=zz", 1)),
        # A standard player by the URLs the SDP resolves to, on a connection of
        # its own; then what a session refuses: another session, another
        # service, an option, another version, no CSeq.
        "standard-refusals": session(
            rtsp(b"DESCRIBE", STD_URL, 1),
            b"1" + rtsp(b"SETUP", STD_BASE + b"track0", 1, b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
            b"1" + rtsp(b"PLAY", STD_BASE, 2, SESSION), R,
            b"1" + rtsp(b"PLAY", STD_BASE, 3, b"Session: 0123456789ABCDEF\r\n"),
            b"1" + rtsp(b"SETUP", b"rtsp://h/rtp/1:0:1:1:1:1:C00000:0:0:0:/track0", 4,
                        b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + SESSION),
            b"1" + rtsp(b"OPTIONS", STD_BASE, 5, b"Require: play.basic\r\n"),
            b"1" + b"OPTIONS " + STD_BASE + b" RTSP/2.0\r\nCSeq: 6\r\n\r\n", R,
            b"1" + rtsp(b"TEARDOWN", STD_BASE, 7, b"Session: 0\r\n"),
            b"2OPTIONS " + STD_BASE + b" RTSP/1.0\r\n\r\n"),
        # A Require of control bytes alone: refused, with no empty Unsupported line.
        "require-without-a-tag": session(
            rtsp(b"OPTIONS", STD_BASE, 1, b"Require: \x18\x18\x18\r\n"),
            b"1" + rtsp(b"DESCRIBE", STD_URL, 2, b"Require: \x7f \x01\r\n"), R),
        # Port numbers past any integer type in Transport: refused, never computed with.
        "transport-numbers": session(
            rtsp(b"SETUP", STD_URL + b"/track0", 1,
                 b"Transport: RTP/AVP;unicast;client_port=99999999999999999999-5001\r\n"),
            rtsp(b"SETUP", STD_URL + b"/track0", 2,
                 b"Transport: RTP/AVP/TCP;unicast;interleaved=99999999999999999999\r\n"),
            rtsp(b"SETUP", STD_URL + b"/track0", 3,
                 b"Transport: RTP/AVP/TCP;unicast;interleaved=0-99999999999999999999\r\n")),
        # An RTSP client that changes to HTTP on the same connection.
        "rtsp-then-http": session(rtsp(b"DESCRIBE", b"rtsp://h/?ref=" + REF, 1), rtsp(b"PLAY", b"rtsp://h/", 2),
                                  R, P + b"03", R, http(b"/?ref=" + REF), P + b"09", R),
        # Requests that tune: each waits for its tune, the others go on.
        # Requests of every kind for one service while its tune runs (a
        # service error, the zap, the pause, the retry) wait and share it; one
        # of them leaves meanwhile. Then a tune that times out refuses every
        # waiter, after the one that started it left.
        "shared-tune": session(
            S + b"nzs", b"0" + http(b"/?ref=" + REF), b"1" + http(b"/?ref=" + REF),
            b"2" + rtsp(b"DESCRIBE", STD_URL, 1), b"3" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=" + REF, 1),
            b"1", T + b"3", R, b"4HEAD /?ref=" + REF + b" HTTP/1.0\r\n\r\n", R,
            S + b"k", b"5" + http(b"/?ref=1:0:1:2:0:0:0:0:0:0:"), b"6" + http(b"/?ref=1:0:1:2:0:0:0:0:0:0:"),
            b"7" + rtsp(b"SETUP", b"rtsp://h/rtp/?ref=1:0:1:2:0:0:0:0:0:0:/track0", 1,
                        b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
            b"5", T + b"5", R),
        # The viewer that started a shared tune resets its connection just as
        # the tune ends; a standard RTSP client that waited for the same tune
        # still gets the slot, which stays its own.
        "owner-leaves-shared-tune": session(
            S + b"n", http(b"/?ref=" + REF), b"2" + rtsp(b"DESCRIBE", STD_URL, 1), P + b"0r", R),
        "requests-during-tunes": session(
            S + b"Ju", rtsp(b"DESCRIBE", b"rtsp://h/?ref=" + REF, 1), b"1" + http(b"/?ref=1:0:1:2:0:0:0:0:0:0:"),
            b"2" + http(b"/status"), rtsp(b"PLAY", b"rtsp://h/", 2), T + b"3", R,
            b"5" + rtsp(b"SETUP", STD_URL + b"/track0", 1, b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
            b"5" + rtsp(b"PLAY", STD_URL + b"/", 2, b"Session: 00000001\r\n"), R, S + b"k",
            b"6" + http(b"/?ref=1:0:1:3:0:0:0:0:0:0:"), b"6", T + b"5", R),
    },
    "receiver": {
        "stream": b"\x00" + HEAD + b"+0:1f4:pmt,1f5:video,1f6:audio\n",
        "zap-stream": b"\x01" + HEAD + b"+0:1f4:pmt,1f5:video\n",
        "no-service": b"\x00" + HEAD + b"-SERVICE ERROR:-257\n",
        "no-stream": b"\x12" + HEAD + b"=NO STREAM\n",
        "header-only": b"\x00" + HEAD,
        "odd-ref": b"\x04" + HEAD + b"+1:1f4:pmt\n",
        "empty-ref": b"\x42" + HEAD + b"+0:100:a,101:pmt\n",
        "http-get": b"\x80HTTP/1.1 200 OK\r\n\r\nbody\0with\0nul",
        "http-get-small": b"\x83HTTP/1.0 200 OK\r\n\r\nx",
        "http-get-no-end": b"\xa6HTTP/1.0 200 OK\r\nContent-Length: 5\r\n",
        # The answer in pieces of 5 and of 1 bytes; a status other than 200.
        "stream-in-pieces": b"\x08\x05" + HEAD + b"+0:1f4:pmt,1f5:video\n",
        "http-get-bytewise": b"\x88\x01HTTP/1.1 200 OK\r\n\r\nbody",
        "not-200": b"\x80HTTP/1.0 404 Not Found\r\n\r\n+0:1f4:pmt\n",
    },
    "pidlines": {
        "pmt-first": b"\x00+1:1f4:pmt,1f5:a,1f6:b\n",
        "pmt-last": b"\x00+1:1f5:a,1f4:pmt\n",
        "no-stream-then-pids": b"\x00=NO STREAM\n\0+0:100:pmt,101:video\n\0+0:200:pmt\n",
        "second-device": b"\x01+2:300:pmt,301:a\n+5:302:b\n",
        "full-table": b"\x18+0:" + b",".join(b"%x:a" % (0x200 + i) for i in range(12)) + b"\n",
        "odd-numbers": b"\x00+0:0:pmt,0x10:a, 20 :b,-1:c,1ffff:d,ffff:e,10100:f\n+12:1f4:pmt\n",
        "device-fails": b"\x02+9:1f4:pmt\n+7:1f4:pmt\n",
        "no-final-lf": b"\x44+0:1f4:pmt\n+0:1f5:a",
        "garbage": b"\x00\n\n+\n+0\n+0:\n+x:1\n",
        # The em2 socket's receives end inside lines.
        "lines-in-pieces": b"\x20=NO STREAM\n\0+0:1f\0" + b"4:pm\0t,1f5:video\n+0:1f6:a",
        "long-open-line": b"\x20=NO STREAM\n\0+0:" + b"1f4," * 80 + b"\0" + b"1f5:pmt\n",
    },
}


def main():
    for target, seeds in SEEDS.items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
