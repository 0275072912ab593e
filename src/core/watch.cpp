// The watch table and the interest sets.
#include "core/watch.h"

#include <cstdio>
#include <cstring>

// Indexed by descriptor number; the zeroed start reads as WATCH_NONE, so nothing counts as entered
// until watch_add.
static watch_entry watch_table[FD_SETSIZE];

fd_set master;
fd_set master_write;
int fdmin = 0;
int fdmax = 0;

fd_set pass_read;
fd_set pass_write;

// True for a descriptor the sets can hold.
static bool watchable(int fd)
{
    // FD_SET and the table index have no bounds check of their own, so a number of FD_SETSIZE or
    // more would write past both.
    return fd > 0 && fd < FD_SETSIZE;
}

int watch_add(int fd, int kind, int owner)
{
    if (!watchable(fd) || kind == WATCH_NONE) {
        printf("wrong FD %d addToMaster\n", fd);
        return -1;
    }
    watch_table[fd] = watch_entry{(uint8_t)kind, (int16_t)owner};
    // Entering a descriptor again drops the write interest it had; read interest is set by
    // addToMaster.
    FD_CLR(fd, &master_write);
    addToMaster(fd);
    return 0;
}

void watch_read(int fd, bool on)
{
    if (!watch_of(fd))
        return;
    if (on)
        FD_SET(fd, &master);
    else
        FD_CLR(fd, &master);
}

void watch_write(int fd, bool on)
{
    if (!watch_of(fd))
        return;
    if (on)
        FD_SET(fd, &master_write);
    else
        FD_CLR(fd, &master_write);
}

const watch_entry *watch_of(int fd)
{
    if (!watchable(fd) || watch_table[fd].kind == WATCH_NONE)
        return nullptr;
    return &watch_table[fd];
}

void addToMaster(int fd)
{
    if (!watchable(fd)) {
        printf("wrong FD %d addToMaster\n", fd);
        return;
    }
    FD_SET(fd, &master);
    // fdmax 0 can mean "none yet" because descriptor 0 is refused: adding 7, 5, 9 gives the bounds
    // 7..7, 5..7, 5..9.
    if (fdmax == 0 || fd < fdmin)  // the first descriptor watched sets both bounds
        fdmin = fd;
    if (fd > fdmax)
        fdmax = fd;
}

void removeFromMaster(int fd)
{
    if (!watchable(fd))
        return;
    watch_table[fd] = watch_entry{};
    FD_CLR(fd, &master);
    FD_CLR(fd, &master_write);
    FD_CLR(fd, &pass_read);
    FD_CLR(fd, &pass_write);
}

void watch_quiet(int fd)
{
    if (!watchable(fd))
        return;
    // The entry survives, so a later watch_read(fd, true) would watch fd again;
    // demux_device_wanted prevents that for a marked slot.
    FD_CLR(fd, &master);
    FD_CLR(fd, &master_write);
    FD_CLR(fd, &pass_read);
    FD_CLR(fd, &pass_write);
}

void watch_pass_start()
{
    // select() overwrites the sets it is given, so it gets copies and the interest lasts from pass
    // to pass.
    pass_read = master;
    pass_write = master_write;
}

int watch_select(timeval *tv)
{
    return select(fdmax + 1, &pass_read, &pass_write, nullptr, tv);
}

bool watch_pass_take(int fd, bool write)
{
    fd_set *set = write ? &pass_write : &pass_read;
    if (!watchable(fd) || !FD_ISSET(fd, set))
        return false;
    FD_CLR(fd, set);
    return true;
}

void watch_pass_skip(int fd)
{
    // Only the read bit goes; a pending write event is still handled in this pass.
    if (watchable(fd))
        FD_CLR(fd, &pass_read);
}

void watch_reset()
{
    memset(watch_table, 0, sizeof watch_table);
    FD_ZERO(&master);
    FD_ZERO(&master_write);
    FD_ZERO(&pass_read);
    FD_ZERO(&pass_write);
    fdmin = 0;
    fdmax = 0;
}
