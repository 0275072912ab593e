#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Session targets (control, stream, rtsp): records separated by NUL bytes, the
first byte of each saying what it is (fuzz/session.h): '0'..'9' + text is data
from that connection, R a pass over the watched demux devices, E + k + text
text from the receiver on demux slot k's em2 socket, S + letters receiver
behaviours (fuzz/shim.h), F + k toggles connection k's send failures (R, E, S
and F stand for the control bytes below).
receiver and pidlines: byte 0 chooses the case (see the target's source).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GUID = b"{5E2B7C19-4A3D-4F60-9B8E-2C71D0A4F3B6}"
REF = b"1:0:19:6DCA:44D:1:C00000:0:0:0:"
SETTUNER = (b"SETTUNER 2\t10971000\t22000000\t67\t0\t2\t3\t0\t852\t851\t850\t28006"
            b"\t0\t0\t0\t24\t0\t\r\n")
F, R, E, S = b"\x01", b"\x02", b"\x03", b"\x04"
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
        # Several lines in one block; GETTIME ends the block.
        "one-block": b"SETID abc\r\nGETTIME 0\r\nSETID xyz\r\nHELLO x\r\n",
        "bad-lines": session(b"GETTIME\r\n", b"ADDPID 256,257\r\n", b"HELLO x\r\nSETID a b\r\n",
                             b"DELPID \r\n", b"SETID abc\rSETID def\r\n", b"no carriage return"),
        # No such service: zap and retry, which fails too; PID commands fail then.
        "tune-fails": session(S + b"nn", b"0SETID abc\r\n", b"2SETID abc\r\n", b"0" + SETTUNER,
                              b"0ADDPID 500\r\n", S + b"n", b"0" + SETTUNER, S + b"rwcxkhgdb",
                              b"0" + SETTUNER, b"0" + SETTUNER, b"0" + SETTUNER, b"0" + SETTUNER),
        # Tuned before the stream connection introduced itself; PIDs from the em2 socket.
        "stream-later": session(S + b"e", b"0SETID abc\r\n", b"0" + SETTUNER, b"2SETID abc\r\n",
                                E + b"0+0:1f4:pmt,1f5:video\n", R, F + b"2", R, b"2"),
        "numbers": session(b"SETID n\r\n", b"SETTUNER 1,,2 0x1234 -5 99999999999 +7\t\r\n",
                           b"SETTUNER " + b",".join(b"%d" % i for i in range(40)) + b"\r\n",
                           b"ADDPID " + b" ".join(b"%d" % (256 + i) for i in range(33)) + b"\r\n",
                           b"ADDPID 65535,32768,-1,8191,8192\r\n"),
        # Two control connections with the same id, one stream partner.
        "same-id": session(b"0SETID abc\r\n", b"1SETID abc\r\n", b"2SETID abc\r\n",
                           b"1" + SETTUNER, b"0" + SETTUNER, b"1ADDPID 500\r\n", R, b"1", R),
        # New connections: the first message decides the kind.
        "first-message": session(b"8SETID abc\r\n", b"9SETID abc\r\n", b"8" + SETTUNER,
                                 b"8ADDPID 500\r\n", R, b"9"),
        "gettime-at-end": b"0" + b"X" * 2038 + b"GETTIME \r",
    },
    "stream": {
        "attach": session(b"2SETID abc\r\n", b"2" + SETTUNER, b"SETID abc\r\n", b"2ADDPID 500\r\n",
                          R, R, b"0"),
        "forms": session(b"SETIDabc\r\n", b"1SETID \r\n", b"3SETID", b"4HELLO", b"6SETID\t\tx y\r\n",
                         b"1SETID " + b"i" * 60 + b"\r\n"),
        "same-id": session(b"2SETID abc\r\n", b"0SETID abc\r\n", b"1SETID abc\r\n", b"2" + SETTUNER,
                           b"3SETID abc\r\n", R, F + b"0", R, b"1", R),
        "header-fails": session(F + b"0", b"2SETID abc\r\n", b"0SETID abc\r\n", b"2" + SETTUNER, R),
        "reattach": session(b"2SETID a\r\n", b"5SETID b\r\n", b"2" + SETTUNER, S + b"t",
                            b"5SETTUNER 2\t11778000\t27500000\t99\t0\t0\t0\t0\t0\t0\t0\t28106\r\n",
                            b"0SETID a\r\n", b"0SETID b\r\n", R, b"2", R, b"5"),
        "first-message": session(b"7SETID abc\r\n", b"9SETID abc\r\n", b"9" + SETTUNER,
                                 b"8" + http(b"/?ref=" + REF), R),
    },
    "rtsp": {
        "session": session(
            rtsp(b"OPTIONS", b"rtsp://192.168.1.20:554/?ref=" + REF, 1),
            rtsp(b"DESCRIBE", b"rtsp://192.168.1.20:554/?ref=" + REF, 2, b"Accept: application/sdp\r\n"),
            rtsp(b"SETUP", b"rtsp://192.168.1.20:554/?ref=" + REF, 3,
                 b"Transport: MP2T/TCP;interleaved=0-1\r\n"),
            rtsp(b"PLAY", b"rtsp://192.168.1.20:554/?ref=" + REF, 4, b"Session: 12345\r\n"),
            R, R, rtsp(b"TEARDOWN", b"rtsp://192.168.1.20:554/?ref=" + REF, 5)),
        "numeric": session(rtsp(b"DESCRIBE", b"rtsp://192.168.1.20/?ref=28106,11778,0&x,256", 7),
                           rtsp(b"PLAY", b"rtsp://192.168.1.20/", 8), R,
                           b"1" + rtsp(b"DESCRIBE", b"rtsp://h/?ref=1,2", 1)),
        "http-stream": session(http(b"/?ref=" + REF), R, b"1" + http(b"/?ref=" + REF), R,
                               b"0", R, F + b"1", R),
        "http-files": session(http(b"/index.html"), b"1" + http(b"/empty", b"1.0"),
                              b"2" + http(b"/two-chunks.ts"), b"5" + http(b"/sub"),
                              b"6" + http(b"/missing"), b"9" + http(b"/../../etc/passwd"),
                              b"0" + http(b"/outside/etc/hostname")),
        "odd-requests": session(
            rtsp(b"DESCRIBE", b"rtsp://h/no-query", 1), b"describe rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\n\r\n",
            b"OPTIONS rtsp://h/ RTSP/1.0\r\ncseq: 3\r\n\r\n", b"PLAY rtsp://h/ RTSP/1.0\r\nCSeq: -4\r\n\r\n",
            b"OPTIONS * RTSP/1.0\r\nCSeq: 99999999999\r\n\r\n", b"GARBAGE", b"\x01\x02\xff binary",
            b"1" + http(b"/?ref=1%3A0%3A1"), b"2" + http(b"/?ref=zz")),
        "long-url": session(rtsp(b"DESCRIBE", b"rtsp://h/?ref=" + REF + b"x" * 1900, 4294967295),
                            rtsp(b"DESCRIBE", b"rtsp://h/" + b"x" * 1700 + b"?other", 2147483647),
                            rtsp(b"DESCRIBE", b"rtsp://h/" + b"x" * 1800 + b"?other", 1),
                            rtsp(b"DESCRIBE", b"rtsp://h/?ref=28106,11778,0&" + b"x," * 900 + b"256", 2)),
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
        "split-request": session(b"OPTIONS rtsp://h/ RTSP/1.0\r\n", b"0CSeq: 1\r\n\r\n",
                                 b"1GET /?ref=1:0:1:", b"16DCA:0:0:0:0:0:0: HTTP/1.0\r\n\r\n"),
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
