// The status page: the open services, the connections and the figures of the
// run, composed from the static tables into a caller's fixed buffer, as one
// small HTML page (no scripts, no outside files, reloads every 5 s) or as JSON
// with the same figures. No allocation; nothing but the buffer is written.
//
// Text from the tables (service references) is escaped: in HTML & < > " ' as
// entities, control bytes as control pictures (U+2400 + byte), other bytes
// outside printable ASCII as character references; in JSON " and \ with a
// backslash and every byte outside printable ASCII as \u00XX. Ids (SETID) and
// session numbers are never shown: they would let one viewer take over
// another's stream.
#pragma once
#include <cstdint>

#include "net/peer.h"

// Room for the longest page of full tables: 64 connections from the widest
// IPv6 address that receive, sent receiver reports and named their player
// (39 bytes), 16 services with 16 PIDs each and the PAT's and the names'
// beside them, every PID with the longest roles, every reference 63 control
// bytes (8 bytes each as an entity, 3 as a URL's %XX), every name 63 bytes
// that each take an entity, four tuners, every number at its widest, links
// below the widest web base. The HTML page is then 85,857 bytes and the JSON
// 76,763 (a unit test composes both and prints their lengths); 88 KiB holds
// either with 4 KB to spare.
constexpr int STATUS_BUF_SIZE = 88 * 1024;

// Room for the longest web base the page links below: "http://", the widest
// URL host, ":65535" and the NUL.
constexpr int STATUS_WEB_SIZE = 7 + (PEER_URL_HOST_SIZE - 1) + 6 + 1;

// Composes the HTML page into buf (size bytes, NUL-terminated) as it is at
// now_ms (the loop's monotonic ms), its links below web (the web port's
// "http://HOST:PORT"); its length, or -1 when it does not fit.
int status_html(char *buf, int size, int64_t now_ms, const char *web);
// The same figures as one JSON object into buf (size bytes, NUL-terminated);
// its length, or -1 when it does not fit.
int status_json(char *buf, int size, int64_t now_ms);
