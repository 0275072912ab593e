// The server's process: start-up, the listeners, the loop around select(),
// the signals and shutdown.
#pragma once
#include <csignal>

// Set by SIGINT and SIGHUP: the loop ends after its pass.
extern volatile sig_atomic_t bExit;

// SIGINT and SIGHUP end the loop; SIGPIPE is logged and the server goes on.
void sig_handle(int sig);

// The server's main: 0 after SIGINT/SIGHUP or -h, 2 for a bad setting, -1
// when a listener cannot be opened.
int dvbsu_main(int argc, char **argv);
