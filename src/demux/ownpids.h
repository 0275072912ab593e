// Each control connection's own PIDs on its demux's filter: the filter is
// their union with the receiver's.
#pragma once
#include <cstdint>

#include "client/client.h"
#include "demux/dvb_demux_8k.h"

// Adds the PIDs of list (those > 0) to client's own set and its demux's
// filter, all or none: refused (-1) when they would take client's address
// past its share (CLIENT_PIDS of one demux, so that no host fills the filter
// alone) or the filter past its entries. 0, or a failed addition's result.
int own_pids_add(client_info *client, const int16_t *list, int count);

// Takes the PIDs of list out of client's own set, and out of the filter
// those that nobody else wants; PIDs client does not hold are left alone. 0.
int own_pids_remove(client_info *client, const int16_t *list, int count);

// Empties client's own PID set as it leaves old (its demux until now, or
// null): the PIDs nobody else wants leave old's filter, unless old is
// unused now and is to be released whole.
void own_pids_forget(client_info *client, demux_info *old);
