// Client input: assembled per connection until a message is whole, then
// handed to the handler of the connection's kind.
#pragma once
#include "client/client.h"

constexpr int RECV_BUF_SIZE = 2056;
constexpr int CLIENT_READ_MAX = 2047;

// A client's socket is readable: appends what fits to its input and handles
// the whole messages in it (text goes through buf, the loop's receive buffer);
// closes the client when its peer closed, a read failed or it is to be closed.
void OnClientRead(client_info *client, char *buf);

// A client's socket has room: sends what is due, then handles the messages
// that waited behind its replies (text goes through buf, the loop's receive
// buffer). 0, or -1 when the client was closed.
int OnClientWritable(client_info *client, char *buf);

// The loop's receive buffer: a whole message goes through it, NUL-terminated.
extern char recv_buf[RECV_BUF_SIZE];

// Handles the whole messages in the client's input, one at a time, while its
// replies are all sent (a client that does not read its replies is not heard
// either); then sends what is due. Closes the client when it is to be closed.
void input_run(client_info *c, char *buf);

// Hands the request of a client whose tune ended back to its handler, with
// the loop's receive buffer (the tune's resume, registered at start-up).
void input_resume(client_info *c);

// Sets whether the loop reads client's socket: only while its input is open
// (its replies are sent and no tune holds its request).
void client_read_interest(client_info *c);

// client_read_interest, and admission's note of whether client holds
// something and of when it would be idle too long.
void client_interest(client_info *c);
