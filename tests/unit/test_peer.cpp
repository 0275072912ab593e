// Unit tests of peer addresses: what accept() and recvfrom() report becomes
// one host whichever socket it came by, shown, keyed and sent to as such.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

#include "net/peer.h"

namespace {

// The socket address of ip (IPv4 or IPv6 text) at port, with scope for IPv6.
socklen_t sockaddr_of(const char *ip, uint16_t port, uint32_t scope, sockaddr_storage *ss)
{
    // The storage is larger than either address type, so the bytes behind the copied one are zero
    // instead of stack leftovers.
    memset(ss, 0, sizeof *ss);
    sockaddr_in in{};
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET, ip, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        memcpy(ss, &in, sizeof in);
        return sizeof in;
    }
    // This has to be EXPECT: the ASSERT macros return without a value, which a function returning
    // socklen_t cannot do.
    EXPECT_EQ(inet_pton(AF_INET6, ip, &in6.sin6_addr), 1) << ip;
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    // The scope is an interface index in host byte order, so unlike the port it takes no htons()
    // or htonl().
    in6.sin6_scope_id = scope;
    memcpy(ss, &in6, sizeof in6);
    return sizeof in6;
}

// Builds a peer by way of a socket address, so the tests below go through peer_from_sockaddr() as
// a real connection would. The defaults suit tests in which port and scope play no part.
net_peer peer_of(const char *ip, uint16_t port = 0, uint32_t scope = 0)
{
    sockaddr_storage ss;
    const socklen_t len = sockaddr_of(ip, port, scope, &ss);
    net_peer p;
    EXPECT_EQ(peer_from_sockaddr(&p, (const sockaddr *)&ss, len), 0) << ip;
    return p;
}

// The "(none)" given on failure equals no address text, so a refused conversion shows up as a
// mismatch in the comparing test.
std::string host_text(const net_peer &p)
{
    char buf[PEER_TEXT_SIZE];
    return peer_host_text(&p, buf, sizeof buf) < 0 ? "(none)" : buf;
}

std::string text(const net_peer &p)
{
    char buf[PEER_TEXT_SIZE];
    return peer_text(&p, buf, sizeof buf) < 0 ? "(none)" : buf;
}

TEST(Peer, FromTheSocketAddressToItsTexts)
{
    const struct Case {
        const char *ip;
        uint16_t port;
        uint32_t scope;
        uint8_t family;
        const char *host, *text, *url;
    } cases[] = {
        {"192.168.1.10", 50000, 0, PEER_V4, "192.168.1.10", "192.168.1.10:50000", "192.168.1.10"},
        {"0.0.0.0", 0, 0, PEER_V4, "0.0.0.0", "0.0.0.0:0", "0.0.0.0"},
        {"::1", 554, 0, PEER_V6, "::1", "[::1]:554", "[::1]"},
        {"fd00::2", 65535, 0, PEER_V6, "fd00::2", "[fd00::2]:65535", "[fd00::2]"},
        // mapped: its IPv4 self
        {"::ffff:127.0.0.2", 40000, 0, PEER_V4, "127.0.0.2", "127.0.0.2:40000", "127.0.0.2"},
        // link-local keeps its interface; a URL writes the zone behind %25
        {"fe80::1", 9, 2, PEER_V6, "fe80::1%2", "[fe80::1%2]:9", "[fe80::1%252]"},
        {"fd00::1", 9, 2, PEER_V6, "fd00::1", "[fd00::1]:9", "[fd00::1]"},  // a scope elsewhere means nothing
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 1, 0, PEER_V6, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
         "[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]:1", "[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]"},
        // the widest texts
        {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u, PEER_V6,
         "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295", "[febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535",
         "[febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff%254294967295]"},
    };
    for (const Case &k : cases) {
        const net_peer p = peer_of(k.ip, k.port, k.scope);
        EXPECT_EQ(p.family, k.family) << k.ip;
        EXPECT_EQ(p.port, k.port) << k.ip;
        EXPECT_EQ(host_text(p), k.host) << k.ip;
        EXPECT_EQ(text(p), k.text) << k.ip;
        char url[PEER_URL_HOST_SIZE];
        // The result is the length without the terminating NUL, for example 5 for "[::1]". The
        // buffer must hold the widest row too, where %25 takes two bytes more than the plain % of
        // the other texts.
        EXPECT_EQ(peer_url_host(&p, url, sizeof url), (int)strlen(k.url)) << k.ip;
        EXPECT_STREQ(url, k.url);
    }
    // peer_v4() takes the address in network byte order: htonl(0x0A010203) lies in memory as 0A 01
    // 02 03, which is 10.1.2.3.
    const net_peer mapped = peer_of("::ffff:10.1.2.3", 7), v4 = peer_v4(htonl(0x0A010203), 7);
    EXPECT_TRUE(peer_same_host(&mapped, &v4));
    // memcmp() also sees padding and fields an IPv4 peer has no use for, so both ways of building
    // a peer must set every byte of the struct, not only the ones that carry meaning.
    EXPECT_EQ(memcmp(&mapped, &v4, sizeof v4), 0);  // the very same bytes
}

TEST(Peer, RefusesWhatIsNoPeerAndTextThatDoesNotFit)
{
    sockaddr_storage ss;
    const socklen_t len6 = sockaddr_of("::1", 1, 0, &ss);
    // The peer starts out filled, so that the comparison with a zeroed one below proves that a
    // refusal clears it and does not leave the old host in place.
    net_peer p = peer_v4(htonl(0x01020304), 5);
    EXPECT_EQ(peer_from_sockaddr(&p, (const sockaddr *)&ss, len6 - 1), -1);  // short
    const net_peer cleared{};
    EXPECT_EQ(memcmp(&p, &cleared, sizeof p), 0);
    // Only the family changes and the full storage size is passed, so the length cannot be what
    // causes this refusal.
    ss.ss_family = AF_UNIX;
    EXPECT_EQ(peer_from_sockaddr(&p, (const sockaddr *)&ss, sizeof ss), -1);
    EXPECT_EQ(peer_from_sockaddr(&p, nullptr, 0), -1);

    const net_peer v6 = peer_of("fd00::1234", 8080);  // "[fd00::1234]:8080" is 17 bytes
    char buf[18];
    // The size counts the NUL: 17 characters do not fit 17 bytes, but fit 18. The host alone,
    // "fd00::1234", has 10 characters and so fails with a size of 10 in the same way.
    EXPECT_EQ(peer_text(&v6, buf, 17), -1);
    EXPECT_EQ(peer_text(&v6, buf, 18), 17);
    EXPECT_EQ(peer_host_text(&v6, buf, 10), -1);
    EXPECT_EQ(peer_host_text(&v6, buf, 0), -1);
}

TEST(Peer, ParsesOneHostStrictly)
{
    const struct Case {
        const char *text;
        const char *host;  // null: refused
    } cases[] = {
        {"192.168.1.1", "192.168.1.1"}, {"::1", "::1"}, {"fd00::", "fd00::"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"01.2.3.4", nullptr}, {"1.2.3", nullptr}, {"1.2.3.4 ", nullptr}, {"", nullptr},
        {"[::1]", nullptr}, {"fe80::1%2", nullptr}, {"1::2::3", nullptr},
    };
    for (const Case &k : cases) {
        net_peer p{};
        const int rc = peer_parse(k.text, &p);
        EXPECT_EQ(rc, k.host ? 0 : -1) << "'" << k.text << "'";
        // A refused row has a null host, which must not reach the string comparison. After an
        // unexpected refusal the text of p would say nothing more.
        if (k.host && rc == 0) {
            EXPECT_EQ(host_text(p), k.host) << "'" << k.text << "'";
        }
    }
}

TEST(Peer, AdmissionKeyIsTheIPv4HostOrTheIPv6Slash64)
{
    const struct Case {
        const char *a, *b;
        bool same_host, same_key;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true, true},
        {"127.0.0.1", "127.0.0.2", false, false},
        {"::ffff:127.0.0.1", "127.0.0.1", true, true},
        {"fd00:1:2:3::a", "fd00:1:2:3:8e1f:ffff:1:b", false, true},  // privacy addresses of one device
        {"fd00:1:2:3::a", "fd00:1:2:4::a", false, false},
        {"::1", "::1", true, true},
        {"::", "0.0.0.0", false, false},  // the families differ
        {"fe80::1", "fe80:0:0:7::1", false, true},      // a link-local /64 of its own dodges nothing
        {"fe80::1", "febf:ffff::1", false, true},
        {"fe80::1", "fec0::1", false, false},           // not link-local
        {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false, false},  // mapped: the IPv4 host whole
    };
    for (const Case &k : cases) {
        // The two ports differ in every row, so a comparison that took the port into account would
        // fail the rows that expect true.
        const net_peer a = peer_of(k.a, 1000), b = peer_of(k.b, 2000);
        EXPECT_EQ(peer_same_host(&a, &b), k.same_host) << k.a << " " << k.b;
        EXPECT_EQ(peer_same_key(&a, &b), k.same_key) << k.a << " " << k.b;
    }
    // Address and port are equal here and only the scope differs, 2 against 3, so the scope must
    // be part of both the host and the key.
    const net_peer ll1 = peer_of("fe80::1", 1, 2), ll2 = peer_of("fe80::1", 1, 3);
    EXPECT_FALSE(peer_same_host(&ll1, &ll2));  // one address on two links is two hosts
    EXPECT_FALSE(peer_same_key(&ll1, &ll2));
    const net_peer key = peer_key(&ll1);
    EXPECT_EQ(key.port, 0);
    const net_peer wide = peer_of("fd00:1:2:3:4:5:6:7");
    // The key keeps the first 64 bits, fd00:1:2:3, and zeroes the other four groups, which the
    // text then shortens to "::".
    EXPECT_EQ(host_text(peer_key(&wide)), "fd00:1:2:3::");
}

// The /12 rows need a mask inside the second byte: 15 is 00001111 and 16 is 00010000, so they part
// at bit 12, the last one compared. Prefixes longer than the address, 33 and 129, hold no host,
// not even the network's own address.
TEST(Peer, InNetwork)
{
    const struct Case {
        const char *addr, *net;
        int bits;
        bool in;
    } cases[] = {
        {"192.168.1.77", "192.168.1.0", 24, true},
        {"192.168.2.77", "192.168.1.0", 24, false},
        {"10.15.255.1", "10.0.0.0", 12, true},  // a bound within a byte
        {"10.16.0.1", "10.0.0.0", 12, false},
        {"8.8.8.8", "0.0.0.0", 0, true},
        {"127.0.0.1", "127.0.0.1", 32, true},
        {"127.0.0.2", "127.0.0.1", 32, false},
        {"::ffff:192.168.1.5", "192.168.1.0", 24, true},
        {"fd12:3456::1", "fd00::", 8, true},
        {"fe80::1", "fd00::", 8, false},
        {"::1", "::1", 128, true},
        {"192.168.1.5", "::", 0, false},  // no IPv6 network holds an IPv4 host
        {"::1", "::1", 129, false},
        {"127.0.0.1", "127.0.0.1", 33, false},
    };
    for (const Case &k : cases) {
        const net_peer p = peer_of(k.addr);
        net_peer net{};
        ASSERT_EQ(peer_parse(k.net, &net), 0) << k.net;
        EXPECT_EQ(peer_in_net(&p, &net, k.bits), k.in) << k.addr << " in " << k.net << "/" << k.bits;
    }
}

TEST(Peer, SocketAddressForEachSocketFamily)
{
    sockaddr_storage ss;
    const net_peer v4 = peer_of("192.0.2.1"), v6 = peer_of("fe80::9", 0, 4);
    // The result is the length of the address written, ready for bind() or sendto(). The port
    // comes from the argument, since both peers were made with port 0.
    ASSERT_EQ(peer_sockaddr(&v4, AF_INET, 5004, &ss), (socklen_t)sizeof(sockaddr_in));
    net_peer back;
    ASSERT_EQ(peer_from_sockaddr(&back, (const sockaddr *)&ss, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(text(back), "192.0.2.1:5004");

    ASSERT_EQ(peer_sockaddr(&v4, AF_INET6, 5004, &ss), (socklen_t)sizeof(sockaddr_in6));
    sockaddr_in6 in6;
    memcpy(&in6, &ss, sizeof in6);
    char ip[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip), "::ffff:192.0.2.1");  // an IPv6 socket reaches it mapped

    ASSERT_EQ(peer_sockaddr(&v6, AF_INET6, 5005, &ss), (socklen_t)sizeof(sockaddr_in6));
    ASSERT_EQ(peer_from_sockaddr(&back, (const sockaddr *)&ss, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(text(back), "[fe80::9%4]:5005");
    EXPECT_EQ(peer_sockaddr(&v6, AF_INET, 5005, &ss), (socklen_t)0);  // no IPv4 socket reaches it
}

TEST(Peer, LocalAddressOfASocket)
{
    const struct Case {
        int family;
        const char *bind_ip, *connect_ip, *want;  // want: the accepted socket's local host
    } cases[] = {
        {AF_INET, "127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {AF_INET6, "::1", "::1", "::1"},
        {AF_INET6, "::", "127.0.0.1", "127.0.0.1"},  // a dual-stack listener's IPv4 connection: mapped
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.connect_ip);
        const int lfd = socket(k.family, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        const int off = 0;
        // The system sets the default of IPV6_V6ONLY, so it is switched off explicitly, and before
        // bind(), after which it can no longer be changed. Without this the "::" row might not
        // accept an IPv4 client.
        if (k.family == AF_INET6)
            setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_storage ss;
        net_peer at;
        ASSERT_EQ(peer_parse(k.bind_ip, &at), 0);
        // Port 0 lets the kernel choose a free one, so that the test collides with no other
        // program. peer_local() on the listener then tells which port it was.
        const socklen_t len = peer_sockaddr(&at, k.family, 0, &ss);
        ASSERT_EQ(bind(lfd, (const sockaddr *)&ss, len), 0);
        // The kernel completes a connection into the backlog before accept() is called, which lets
        // one thread connect first and accept afterwards.
        ASSERT_EQ(listen(lfd, 1), 0);
        net_peer bound;
        ASSERT_EQ(peer_local(lfd, &bound), 0);
        net_peer to;
        ASSERT_EQ(peer_parse(k.connect_ip, &to), 0);
        // The client's family follows the address it connects to, not the listener's: in the last
        // row an AF_INET socket reaches an AF_INET6 listener.
        const int cfd = socket(to.family == PEER_V6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const socklen_t to_len = peer_sockaddr(&to, to.family == PEER_V6 ? AF_INET6 : AF_INET, bound.port, &ss);
        ASSERT_EQ(connect(cfd, (const sockaddr *)&ss, to_len), 0);
        const int afd = accept(lfd, nullptr, nullptr);
        ASSERT_GE(afd, 0);
        net_peer local;
        ASSERT_EQ(peer_local(afd, &local), 0);
        // Asked of the accepted socket, since the listener bound to "::" knows only the wildcard
        // and not the address the client reached.
        EXPECT_EQ(host_text(local), k.want);
        EXPECT_EQ(local.port, bound.port);
        close(afd);
        close(cfd);
        close(lfd);
    }
    net_peer none;
    EXPECT_EQ(peer_local(-1, &none), -1);
}

}  // namespace
