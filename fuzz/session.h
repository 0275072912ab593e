// A scripted session against the server's loop steps, played the way the
// select() loop plays them: connections arrive on fake listeners and are
// accepted by OnAccept (the loop's admission: a cap per address, a full
// table); each pass is OnPassSetup, the ready sets narrowed to what select()
// would report (clients readable or with room, devices when the step makes
// them readable, receiver connections with something to receive or
// connected), OnPassFd for each in descriptor order, and OnTimers. Time only
// moves when the input says so (or when every device is held, as select()
// would wait for the nearest hold; at the end, while tunes run, to their
// nearest deadline). After every step the tables and every byte each peer
// received are checked (wire.h, table_check.h).
//
// Input: records separated by NUL bytes (a NUL never reaches the server). A
// record's first byte says what it is (the other steps have control bytes,
// which no protocol text begins with):
//   '0'..'9' TEXT  connection k's peer sends TEXT as one piece (the
//                  connection is opened first when it is closed); a read of
//                  the server ends at the latest where the piece ends, so
//                  how the records split a message decides where reads end.
//                  An empty TEXT: the peer closes its side. "Session: *"
//                  in TEXT names the session id the connection's replies
//                  gave, once there is one.
//   01 k [X]       connection k's peer: '0' stops reading, '1'..'8' reads
//                  1, 5, 61, 188, 700, 1320, 4096 or 15044 more bytes and
//                  stops again, '9' reads everything again, 'r' resets the
//                  connection; without X it toggles stop/read
//   02 [X [N]]     passes in which every watched device is readable: X '0'
//                  reads fail, '1'..'9' 1, 2, 7, 10, 20, 40, 79, 80, 80
//                  packets per read (default 7); N '0'..'9' 1, 2, 3, 4, 5,
//                  6, 8, 10, 12 or 16 passes
//   03 k TEXT      the receiver sends TEXT on demux slot k's em2 socket;
//                  an empty TEXT: the receiver closes it
//   04 LETTERS     receiver behaviours for the next connections (shim.h)
//   05             toggles the zap retry (the -t option)
//   06             verbose 101 from here on (every log line is formatted)
//   07 X           time passes: X '0'..'9' 1, 10, 100, 1000, 2999, 3000,
//                  5000, 9999, 10000 or 60000 ms
//   08 G N         N (text digits, up to 64) connections that never send
//                  open on the control port, from the address of connection
//                  group G ('0'..'2'), else each from its own address
//   anything else  the whole record is sent by connection 0
// Connection k comes from address group k % 3; one address may hold four
// connections (-n 4), the table holds 64, the ring is 64 KiB (-b 64). At the
// end every peer reads all, everything due must arrive, every control line
// must have had its reply and every SETID line of a stream connection its
// header; then every peer closes and nothing may be left open.
#pragma once
#include <cstddef>
#include <cstdint>

namespace session {

constexpr uint8_t OP_PEER = 0x01;
constexpr uint8_t OP_DEVICES = 0x02;
constexpr uint8_t OP_EM2 = 0x03;
constexpr uint8_t OP_SCRIPT = 0x04;
constexpr uint8_t OP_ZAP = 0x05;
constexpr uint8_t OP_VERBOSE = 0x06;
constexpr uint8_t OP_TIME = 0x07;
constexpr uint8_t OP_FILLERS = 0x08;

// ports: one letter per connection 0..9, the port it connects to:
//   c the control port (control channel, RTSP, HTTP)   s the stream port
void run(const char *ports, const uint8_t *data, size_t size);

}  // namespace session
