// The exchange with the receiver's web interface in steps that never wait:
// against a loopback peer that the test plays, piece by piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures.h"
#include "tune/exchange.h"

namespace {

const char REQUEST[] = "GET /web/stream?StreamService=1:0:1:1:1:1:C00000:0:0:0: HTTP/1.0\r\n\r\n";
const std::string HEAD = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

class ExchangeUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&x_, 0, sizeof x_);
        listener_ = loopback_socket(SOCK_STREAM, &port_);
        ASSERT_GE(listener_, 0);
        ASSERT_EQ(listen(listener_, 4), 0);
    }
    void TearDown() override
    {
        exchange_close(&x_);
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
    }

    // Starts the exchange to the listener, accepts its connection and
    // steps until the request is sent; what the peer received of it.
    std::string start()
    {
        EXPECT_EQ(exchange_start(&x_, "127.0.0.1", port_, REQUEST, 0, 0), 0);
        pollfd p = {listener_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 2000), 1);
        peer_ = accept(listener_, nullptr, nullptr);
        EXPECT_GE(peer_, 0);
        for (int i = 0; i < 100 && exchange_wants_write(&x_); i++)
            EXPECT_EQ(step(), 0);
        std::string got;
        char buf[512];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(peer_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        return got;
    }

    // One step once the socket is ready for what the exchange waits for
    // (at most 2 s); the step's result, or 0 when it never became ready.
    int step()
    {
        pollfd p = {x_.sock, (short)(exchange_wants_write(&x_) ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, 2000) != 1) {
            ADD_FAILURE() << "the exchange's socket did not become ready";
            return 0;
        }
        return exchange_step(&x_);
    }

    // Steps until the exchange has a result (at most 100 steps).
    int finish()
    {
        int rc = 0;
        for (int i = 0; i < 100 && rc == 0; i++)
            rc = step();
        return rc;
    }

    exchange_info x_;
    int listener_ = -1, port_ = 0, peer_ = -1;
};

// The answer is read across as many receives as it takes: whole only once
// the head has ended and a body byte is there.
TEST_F(ExchangeUnitTest, AnAnswerInPiecesIsWholeWithItsFirstBodyByte)
{
    EXPECT_EQ(start(), REQUEST) << "the request goes out unchanged";
    EXPECT_FALSE(exchange_wants_write(&x_));
    for (const char *piece : {"HTTP/1.0 200 OK\r\n", "Content-Type: text/plain\r\n\r", "\n"}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(write(peer_, piece, strlen(piece)), (ssize_t)strlen(piece));
        EXPECT_EQ(step(), 0) << "no body byte yet";
    }
    ASSERT_EQ(write(peer_, "+0:1f4:pmt\n", 11), 11);
    ASSERT_EQ(step(), 1);
    EXPECT_EQ(std::string(x_.answer), HEAD + "+0:1f4:pmt\n");
    EXPECT_EQ(exchange_body(&x_), (int)HEAD.size());
    EXPECT_FALSE(x_.closed);
    const int fd = exchange_take(&x_);
    EXPECT_GT(fd, 0);
    exchange_close(&x_);
    EXPECT_TRUE(fd_is_open(fd)) << "a socket handed over stays open";
    close(fd);
}

// How an answer ends decides what the exchange reports: the body behind a
// 200 only, a body under any status for the receiver's service error, and a
// failure when nothing came.
TEST_F(ExchangeUnitTest, WhatTheAnswerHoldsWhenItEnds)
{
    const std::string long_head = "HTTP/1.0 200 OK\r\nX: " + std::string(3000, 'x');
    struct Case {
        const char *name;
        std::string answer;
        bool closes;   // the peer closes behind the answer
        int rc;        // the exchange's result
        int body;      // exchange_body
        int body_any;  // exchange_body_any
    } cases[] = {
        {"200 with a body", HEAD + "x", false, 1, (int)HEAD.size(), (int)HEAD.size()},
        {"404 with a body", "HTTP/1.0 404 Not Found\r\n\r\n-SERVICE", false, 1, -1, 26},
        {"head only, closed", HEAD, true, 1, -1, -1},
        {"no HTTP status line", "hello\r\n\r\nbody", false, 1, -1, -1},
        {"a head longer than the buffer", long_head, false, 1, -1, -1},
        {"closed at once", "", true, -1, -1, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        start();
        ASSERT_EQ(write(peer_, k.answer.data(), k.answer.size()), (ssize_t)k.answer.size());
        if (k.closes)
            shutdown(peer_, SHUT_WR);
        EXPECT_EQ(finish(), k.rc);
        EXPECT_EQ(exchange_body(&x_), k.body);
        EXPECT_EQ(exchange_body_any(&x_), k.body_any);
        const int kept = std::min((int)k.answer.size(), EXCHANGE_ANSWER_SIZE - 1);
        EXPECT_EQ(x_.answer_len, kept);
        EXPECT_EQ(std::string(x_.answer, kept), k.answer.substr(0, kept));
        if (k.rc < 0) {
            EXPECT_EQ(x_.failed_rc, 0) << "the peer closed";
        }
        exchange_close(&x_);
        EXPECT_EQ(x_.sock, -1);
        close(peer_);
        peer_ = -1;
    }
}

TEST_F(ExchangeUnitTest, ARefusedConnectionFailsTheExchange)
{
    int port = 0;
    const int holder = refused_loopback_port(&port);
    ASSERT_GE(holder, 0);
    const int rc = exchange_start(&x_, "127.0.0.1", port, REQUEST, 0, 0);
    if (rc == 0) {
        EXPECT_EQ(finish(), -1) << "the connect fails in its step";
    } else {
        EXPECT_EQ(rc, -1);
    }
    close(holder);
}

TEST_F(ExchangeUnitTest, TheDeadlineIsTheStartAndTheLimit)
{
    ASSERT_EQ(exchange_start(&x_, "127.0.0.1", port_, REQUEST, 1000, 300), 0);
    EXPECT_EQ(x_.deadline_ms, 1300);
    exchange_close(&x_);
    ASSERT_EQ(exchange_start(&x_, "127.0.0.1", port_, REQUEST, 1000, 0), 0);
    EXPECT_EQ(x_.deadline_ms, INT64_MAX) << "no limit";
    const std::string too_long(EXCHANGE_REQUEST_SIZE, 'G');
    exchange_close(&x_);
    EXPECT_EQ(exchange_start(&x_, "127.0.0.1", port_, too_long.c_str(), 0, 0), -1);
}

}  // namespace
