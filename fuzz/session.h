// A scripted session against the server's handlers, played the way the event
// loop plays them: accept into a client slot, hand each received block (at
// most 2047 bytes and a NUL, in the loop's 2056-byte buffer) to the handler of
// the connection's kind, close the client when the handler says so or the peer
// disconnects, read demux devices and em2 sockets. After every step the
// tables are checked for consistency.
//
// Input: records separated by NUL bytes (a NUL never reaches a handler: the
// received text ends at the first one). A record's first byte says what it is
// (the other steps have control bytes, which no protocol text begins with):
//   '0'..'9' TEXT  connection k sends TEXT (opened first when it is closed);
//                  an empty TEXT: the peer disconnects
//   01 k           connection k's sends: ok -> fail -> short -> ok ...
//   02 ['0']       every watched demux device is readable ('0': reads fail)
//   03 k TEXT      the receiver sends TEXT on demux slot k's em2 socket;
//                  an empty TEXT: the receiver closes it
//   04 LETTERS     receiver behaviours for the next connections (shim.h)
//   05             toggles the zap retry (the -t option)
//   06             verbose 101 from here on (every log line is formatted)
//   anything else  the whole record is sent by connection 0
// At the end every connection still open disconnects.
#pragma once
#include <cstddef>
#include <cstdint>

namespace session {

constexpr uint8_t OP_SEND_MODE = 0x01;
constexpr uint8_t OP_DEVICES = 0x02;
constexpr uint8_t OP_EM2 = 0x03;
constexpr uint8_t OP_SCRIPT = 0x04;
constexpr uint8_t OP_ZAP = 0x05;
constexpr uint8_t OP_VERBOSE = 0x06;

// roles: one letter per connection 0..9, the kind of slot it gets at accept:
//   c control connection (after its SETID)   s stream connection (after its SETID)
//   r RTSP/HTTP client (after its first message)
//   n new on the control port   m new on the stream port (kind set by the first message)
void run(const char *roles, const uint8_t *data, size_t size);

}  // namespace session
