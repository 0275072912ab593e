// The watched descriptor set and the current pass's ready sets.
#include "core/watch.h"

#include <cstdio>

fd_set master;
int fdmin = 0;
int fdmax = 0;

fd_set pass_read;
fd_set pass_write;

void addToMaster(int fd)
{
    if (fd <= 0 || fd >= FD_SETSIZE) {
        printf("wrong FD %d addToMaster\n", fd);
        return;
    }
    FD_SET(fd, &master);
    if (fd > fdmax)
        fdmax = fd;
    else if (fd < fdmin)
        fdmin = fd;
}

// Stops watching fd (the caller closes it in the same step); bounds stay.
void removeFromMaster(int fd)
{
    if (fd <= 0 || fd >= FD_SETSIZE)
        return;
    FD_CLR(fd, &master);
    FD_CLR(fd, &pass_read);
    FD_CLR(fd, &pass_write);
}
