// The discovery responder: one UDP datagram answered with the ports and the free slots.
#pragma once

constexpr int DISCOVERY_READ_MAX = 127;

// Answers one discovery datagram with the server's two ports.
void on_discovery(int fd, char *buf);
