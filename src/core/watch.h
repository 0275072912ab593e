// The watched descriptor set and the current pass's ready sets.
#pragma once
#include <sys/select.h>

// The descriptors select() watches, and the bounds of the scan over them.
extern fd_set master;
extern int fdmin, fdmax;

// Watches fd (0 < fd < FD_SETSIZE, else logged and ignored), widening the scan bounds.
void addToMaster(int fd);

// Stops watching fd, also in the current pass's ready sets; the caller closes it.
void removeFromMaster(int fd);

// The ready sets of the current pass; closing a member clears it there too, so
// that a descriptor number reused later in the same pass is not taken as ready.
extern fd_set pass_read;
extern fd_set pass_write;
