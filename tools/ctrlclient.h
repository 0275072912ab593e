// The client side of the tuner-control protocol, for client programs and
// tests (the server has no use for it): outgoing TCP, replies read with a
// time limit, SETTUNER, and the control and stream connections of one client.
#pragma once

// A blocking TCP socket connected to host (dotted IPv4) and port, or -1.
int SocketOpenStream(const char *host, int port);
// As SocketOpenStream, but connect() gives up after timeout_ms (0: no limit).
int SocketOpenStreamTimed(const char *host, int port, int timeout_ms);

// 1: fd readable; 0: timeout; -1: select() failed; -2: another fd reported.
int IsDataRead(int fd, long sec, long usec);
// 0 when bytes were read into buf (NUL added; buf holds size + 1); -1 otherwise.
int DoRead(int fd, char *buf, int size, long sec, long usec);
// Sends cmd and waits sec seconds for the reply; 0 when it is exactly "OK.\r\n".
int SocketSendCMD(int sock, const char *cmd, int sec);
// 0 when fd already is in the mode; else the result of F_SETFL.
int SockSetBlocking(int fd, int blocking);
// Sends the SETTUNER line with freq and symrate; as SocketSendCMD.
int DVBSetTuner(int sock, int freq, int symrate);
// Opens the control (port 4012) and stream (port 2345) connections and
// identifies both with an id drawn from /dev/urandom for this call; 0, -1
// (no id, or control failed), -2 (stream failed) or the reply check.
int DVBConnectSrv(const char *host, int *ctrl_fd, int *stream_fd);
// As DVBConnectSrv with explicit ports (tools and tests use other ports).
int DVBConnectSrvPorts(const char *host, int ctrl_port, int stream_port,
                       int *ctrl_fd, int *stream_fd);
