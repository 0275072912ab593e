// The chain of clients on each demux slot, and when a slot is given up.
#pragma once
#include "client/client.h"
#include "demux/dvb_demux_8k.h"

// Appends client to demux's chain (off any other chain first), from the
// ring's next block on; nothing when it is on that chain already.
void connect_client_demux(client_info *client, demux_info *demux);

// True when a viewer put on demux's chain now starts at a random access point
// that its ring still holds (and joining there is on).
bool demux_join_ready(const demux_info *demux);

// Takes client off the chain it is on, keeping the clients behind it attached;
// a record it was half-way through is finished from a copy of its rest.
void chain_unlink(client_info *client);

// Counts client among the users of the slot it is tuned to as it is now
// (tuned while open, and a standard RTSP session that does not play while it
// holds a transport but is on no chain), taking back what it was counted as
// before. Called after every change of those: tune, chain, transport, kind, close.
void slot_users_note(client_info *client);

// The tune of demux's slot has waiters requests waiting for it now: told by
// the tune after every change, so that the slot is kept for them.
void slot_waiters_note(demux_info *demux, int waiters);

// Tunes client to demux (null: to none), counted among the slot's users.
void client_tune_to(client_info *client, demux_info *demux);

// True when a standard RTSP session that does not play now (PAUSE) is tuned
// to demux: its device rests until PLAY watches it again.
bool held_by_paused_session(const demux_info *demux);

// True when demux stays although no viewer is left on its chain: a request
// waits for its tune (it is handed the slot next), or a PAUSEd session holds it.
bool demux_kept(const demux_info *demux);

// Marks demux to be released by the next demux_reap(): from now on its
// device and em2 socket are watched no more, and no tune takes the slot.
void demux_close_mark(demux_info *demux);

// True when demux is marked to be released: to its clients it is gone already.
bool demux_close_marked(const demux_info *demux);

// Marks every demux that holds a device or an em2 socket but that nobody
// uses any more (after a failed tune, or when its clients left it for
// another or closed), so that its slot is free again after the step.
void demux_mark_unused();

// Releases the slots marked since the last call, in the order they were
// marked: closes each one's em2 socket and device with their watch, clears
// the demux and chain links of every client tuned to or receiving it (so
// that nobody acts on a slot that may soon carry another service) and gives
// its ring's memory back. The number released. The end of each step of the
// loop calls it, right after client_reap().
int demux_reap();

// True when demux's device is to be read: it is open, someone plays on it
// or a stream was started on it already (a slot nobody plays any more is
// read once and given up), it does not rest for PAUSEd sessions and its slot
// is not marked to close.
bool demux_device_wanted(const demux_info *demux);

// Client plays on the slot it is tuned to, from now on until its tune, a
// shut of the device or a stop changes that (a viewer's header is out, the
// dialect's PLAY, ADDPID): a resting device is read again. Nothing for an
// untuned client.
void client_stream_start(client_info *client);
// As client_stream_start for a client whose slot's device is open, after the
// lines its watch has always logged ("fd N add to master"); nothing else.
void client_stream_start_logged(client_info *client);

// The receiver sent text on demux's em2 socket: a stream runs on its open
// device from now on (nothing for a closed one).
void demux_receiver_note(demux_info *demux);

// A read of demux's device found only PAUSEd sessions holding it: the device
// rests until a stream starts again.
void demux_device_rest(demux_info *demux);

// Closes demux's device (demux_device_close): the next one it opens is read
// once a stream starts on it; its clients that played on it play no more.
void demux_device_shut(demux_info *demux);

// Sets the read interest of demux's device from the slot's state, entering it
// as the slot's device first: called by the chain after every change of the
// slot's chain, users or device (a device out of the sets' range is logged
// as a wrong descriptor and stays unwatched).
void demux_device_interest(demux_info *demux);

// Starts (on) or stops the stream of an RTSP client tuned to a demux: on
// puts it on the demux's chain with its PAT bursts due and makes it play;
// off takes it off the chain, playing no more.
void client_play(client_info *client, bool on);
