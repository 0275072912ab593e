// The receiver's tuners as the status page shows them: for each frontend
// device of the adapter folder (frontend0, frontend1, ...), whether it is
// there, its lock, signal strength and SNR. A device is opened read-only and
// non-blocking, asked and closed again, so that the receiver, which tunes it,
// sees nothing of it; the figures are read again at most once every
// FRONTEND_POLL_MS.
#pragma once
#include <cstdint>

constexpr int FRONTEND_MAX = 4;           // frontend0 .. frontend3
constexpr int FRONTEND_POLL_MS = 5000;    // the figures' longest age

struct frontend_info {
    bool present;           // the device was there at the last look
    bool status_ok;         // FE_READ_STATUS answered: status holds its bits
    bool signal_ok;         // FE_READ_SIGNAL_STRENGTH answered
    bool snr_ok;            // FE_READ_SNR answered
    uint32_t status;        // FE_HAS_SIGNAL ... FE_HAS_LOCK, FE_TIMEDOUT
    uint16_t signal;        // 0..65535, the driver's scale
    uint16_t snr;           // the driver's scale
};

// The figures of the last look, indexed by the device's number; the frontend
// unit alone writes them.
extern frontend_info frontend_infos[FRONTEND_MAX];

// Reads the device at path into *fe (all fields cleared first); 0 when it
// could be opened, -1 when it is not there or cannot be opened.
int frontend_read(const char *path, frontend_info *fe);
// Looks at every frontend of the adapter folder when the last look is
// FRONTEND_POLL_MS or more before now_ms (or none was made yet); the number
// of devices present.
int frontend_poll(int64_t now_ms);
// Forgets the last look, so that the next frontend_poll reads anew (tests,
// a new adapter folder).
void frontend_forget();
// True when the lock bit is set in a status that was read.
bool frontend_locked(const frontend_info *fe);
