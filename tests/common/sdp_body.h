// Test support shared by the unit tests and the fuzz targets: the fixed
// session description the server sends as the body of a DESCRIBE reply.
#pragma once

// The body of a DESCRIBE reply: an empty line, the SDP text and a line end.
constexpr char SDP_BODY[] =
    "\r\nv=0\r\no=- 1702415089 4281335390 IN IP4 127.0.0.1\r\ns=live\r\nt=0 0\r\n"
    "c=IN IP4 0.0.0.0\r\na=range:npt=0-\r\nm=video 0 MP2T/AVP 33\r\nb=AS:0\r\n";
static_assert(sizeof SDP_BODY - 1 == 131, "the SDP body is 131 bytes");
