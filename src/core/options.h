// The command line: the usage text and each option read into the settings.
#pragma once

// Reads the command line; 0 to run, 1 after -h, -1 after an unknown option,
// a missing argument, a bad value or an operand (the usage is then on stderr).
int read_options(int argc, char **argv);
