// Service tuning: which demux slot carries a request, and the tune's states
// in steps of the loop (stream request, zap, pause), the zap rule. The
// state of each slot's tune is this unit's own table.
#include "core/stats.h"
#include "tune/tune.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/pat.h"
#include "client/table.h"
#include "core/pass.h"
#include "core/settings.h"
#include "core/watch.h"
#include "demux/chain.h"
#include "demux/dvb_demux_8k.h"
#include "demux/input_state.h"
#include "demux/ownpids.h"
#include "demux/slot_fds.h"
#include "net/admission.h"
#include "text/logtext.h"
#include "tune/exchange.h"

static tune_info tunes[DEMUX_MAX];
static void (*tune_resume)(client_info *client);  // hands a waiter's request on (tune_set_resume)

// The tune of demux's slot.
static tune_info *tune_slot(const demux_info *demux)
{
    return &tunes[demux - demux_infos];
}

const tune_info *tune_of(const demux_info *demux)
{
    return tune_slot(demux);
}

bool tune_busy(const demux_info *demux)
{
    return tune_slot(demux)->busy;
}

bool demux_tune_running(const demux_info *demux)
{
    const tune_info *t = tune_slot(demux);
    return t->busy && t->step != TUNE_STEP_NONE && t->step != TUNE_STEP_DONE;
}

int tune_exchange_fd(const demux_info *demux)
{
    const int fd = tune_slot(demux)->x.sock;
    return fd > 0 ? fd : -1;
}

bool tune_wants_write(const demux_info *demux)
{
    const tune_info *t = tune_slot(demux);
    return t->x.sock > 0 && exchange_wants_write(&t->x);
}

// Watches the exchange socket of t (demux's) for what the exchange waits for:
// room while it connects or sends its request, the answer after that.
static void tune_watch(const tune_info *t)
{
    const bool send = exchange_wants_write(&t->x);
    watch_read(t->x.sock, !send);
    watch_write(t->x.sock, send);
}

void tune_reset()
{
    memset(tunes, 0, sizeof tunes);
}

void tune_set_resume(void (*resume)(client_info *client))
{
    tune_resume = resume;
}

// True when the two references are equal, within the size of a slot's ref.
static bool ref_equal(const char *a, const char *b)
{
    return strncmp(a, b, DEMUX_REF_SIZE) == 0;
}

demux_info *demux_for_ref(const char *ref, const char *key)
{
    for (int i = 0; i < demux_count; i++) {
        const demux_info *d = &demux_infos[i];
        const tune_info *t = &tunes[i];
        if (demux_close_marked(d))  // going at the step's end: a new request tunes anew
            continue;
        const bool carries = (d->fd > 0 || d->em2_sock > 0) && ref_equal(d->ref, ref) && ref_equal(d->key, key);
        if (carries || (demux_tune_running(d) && ref_equal(t->ref, ref) && ref_equal(t->key, key)))
            return &demux_infos[i];
    }
    return nullptr;
}

demux_info *demux_get_free()
{
    for (int i = 0; i < DEMUX_MAX; i++)
        if (!tunes[i].busy && demux_unused(&demux_infos[i]))
            return demux_claim(i);
    return nullptr;
}

// True when demux serves client alone: its chain holds one client, client
// or its partner, and no other client is tuned to it.
static bool demux_owned_by(const demux_info *demux, const client_info *client)
{
    const client_info *only = demux->clients;
    if (!only || only->link.next || (only != client && only != client->pair))
        return false;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        if (c->sock > 0 && c->ses.demux == demux && c != client && c != client->pair)
            return false;
    }
    return true;
}

// The demux a new tune goes to: the client's own when it feeds one client
// only, else a free slot; null when none is free.
static demux_info *tune_target(client_info *client)
{
    demux_info *own = client->ses.demux;
    if (own && !tune_busy(own) && !demux_close_marked(own) && demux_owned_by(own, client)) {
        printf("client have connected, and which the demux have one client only\n");
        demux_device_shut(own);
        return own;
    }
    demux_info *demux = demux_get_free();
    if (!demux)
        printf("reach the max demux, deline\n");
    return demux;
}

zap_record last_zap = {};

// True when a zap would move a service someone else gets: an open client
// other than the waiters of demux's tune and their partners is tuned to a
// slot, receives one or waits for a tune.
static bool zap_moves_others(const demux_info *demux)
{
    for (int i = 0; i < client_info_count; i++) {
        const client_info *c = &client_infos[i];
        const client_info *p = c->pair;
        if (c->sock <= 0 || c->tn.wait == demux || (p && p->tn.wait == demux))
            continue;
        if (c->ses.demux || c->link.chain || c->tn.wait)
            return true;
    }
    return false;
}

// True when the receiver may be zapped now for the tune of demux to ref (its
// waiters asked for it): at once when the zap moves nobody else's service
// and the last zap found its service, else only when the last zap is at
// least zap_gap_ms ago, so that no peer can keep switching the receiver's
// picture or other viewers' services. A refusal is logged; the tune then
// fails as without zapping.
static bool zap_allowed(const demux_info *demux, const char *ref)
{
    const int64_t ago = now_ms - last_zap.at_ms;
    const bool soon = last_zap.any && cfg.zap_gap_ms > 0 && ago < cfg.zap_gap_ms;
    if (soon && (!last_zap.found || zap_moves_others(demux))) {
        log_text_buf lt;
        printf("zap to %s refused: last zap %d ms ago\n", log_text(&lt, ref), (int)ago);
        return false;
    }
    last_zap.any = true;
    last_zap.found = false;  // until the tune after it succeeds
    last_zap.at_ms = now_ms;
    last_zap.by = demux;
    return true;
}

// The tune of demux ended with rc: when it made the last zap, that zap found
// its service if rc is a success.
static void zap_outcome(const demux_info *demux, int rc)
{
    if (last_zap.by != demux)
        return;
    last_zap.found = rc >= 0;
    last_zap.by = nullptr;
}

// Leaves client tuned to nothing: its own PIDs leave its old demux's filter.
static void client_untune(client_info *client)
{
    demux_info *old = client->ses.demux;
    client_tune_to(client, nullptr);
    own_pids_forget(client, old);
}

// Attaches client, and the connection that receives its stream, to demux.
static void tune_attach(client_info *client, demux_info *demux)
{
    demux_info *old = client->ses.demux;
    pat_start(client);
    client_tune_to(client, demux);
    if (client_info *receiver = FindConnPair(client)) {
        pat_start(receiver);
        printf("Get pair %d\n", receiver->sock);
        client_tune_to(receiver, demux);
        connect_client_demux(receiver, demux);
    }
    if (old != demux)
        own_pids_forget(client, old);
}

/* In the loop a tune runs in steps, each when its socket is ready or its
 * time has come: the stream request, on "no such service" a zap request, the
 * pause after it, and the stream request again. The client's request waits
 * (its input is not read on); when the tune ends, the request is handed to
 * its handler again, whose OnSetTuner then returns the tune's result. */

// True while client's request waits for a tune that has not ended.
bool tune_waiting(const client_info *client)
{
    return client->tn.wait && tune_slot(client->tn.wait)->step != TUNE_STEP_DONE;
}

// Starts the exchange of one step of demux's tune (TUNE_STEP_ZAP or
// TUNE_STEP_STREAM); 0, or -1 when it could not be started.
static int tune_exchange(demux_info *demux, int step)
{
    tune_info *t = tune_slot(demux);
    char req[EXCHANGE_REQUEST_SIZE];
    if (step == TUNE_STEP_ZAP) {
        log_text_buf lt;
        printf("zap to %s\n", log_text(&lt, t->ref));
    }
    if (demux_request(req, sizeof req, step == TUNE_STEP_ZAP, t->ref) < 0 ||
        exchange_start(&t->x, cfg.recv_host, cfg.recv_port, req, now_ms, cfg.http_timeout_ms) < 0)
        return -1;
    if (t->x.sock >= FD_SETSIZE) {
        exchange_close(&t->x);
        return -1;
    }
    if (cfg.verbose > 10)
        printf("%d >>%s\n>>\n", t->x.sock, req);
    watch_add(t->x.sock, WATCH_TUNE, (int)(demux - demux_infos));
    tune_watch(t);
    t->step = step;
    return 0;
}

// Reports a failed exchange as the receiver client does: why, then the close.
static void tune_exchange_failed(const tune_info *t, bool timed_out)
{
    const exchange_info *x = &t->x;
    if (x->connecting)
        fprintf(stderr, "cannot connect to the server %s:%d\n", cfg.recv_host, cfg.recv_port);
    else if (timed_out || x->answer_len == 0)
        printf("http read failed %d\n", timed_out ? -1 : x->failed_rc);
    if (!x->connecting)
        printf("close http socket %d\n", x->sock);
}

// Stops watching the tune's exchange socket and closes it, if it is still the exchange's.
static void tune_exchange_close(tune_info *t)
{
    if (t->x.sock > 0)
        removeFromMaster(t->x.sock);
    exchange_close(&t->x);
}

// A tune of demux succeeded: the slot takes its key, its figures start again
// and its em2 socket is watched.
static void demux_tuned(demux_info *demux)
{
    memcpy(demux->key, tune_slot(demux)->key, sizeof demux->key);
    demux_figures_restart(demux, now_ms);
    if (demux->em2_sock > 0) {
        printf("add em2 socket %d to master\n", demux->em2_sock);
        watch_add(demux->em2_sock, WATCH_EM2, (int)(demux - demux_infos));
    }
}

// Ends the tune of demux with rc and hands every request that waits for it
// on again, in the order of the client table.
static void tune_finish(demux_info *demux, int rc)
{
    tune_info *t = tune_slot(demux);
    tune_exchange_close(t);
    t->step = TUNE_STEP_DONE;
    t->rc = rc;
    if (t->zapped)
        zap_outcome(demux, rc);
    if (rc < 0)
        stats.tune_failures++;
    else
        demux_tuned(demux);
    // A request handed on may start the slot's next tune: then the rest wait for that one.
    for (int i = 0; i < client_info_count && t->step == TUNE_STEP_DONE; i++) {
        client_info *c = &client_infos[i];
        if (c->sock > 0 && c->tn.wait == demux && tune_resume)
            tune_resume(c);
    }
}

// Starts tuning demux to ref and key for client in the loop's steps:
// TUNE_PENDING, or -1 (the client left untuned) when the first exchange
// cannot be started.
static int tune_start(client_info *client, demux_info *demux, const char *ref, const char *key, int sid, int freq)
{
    tune_info *t = tune_slot(demux);
    close_em2(demux);
    stats.tunes++;
    memcpy(t->ref, ref, strlen(ref) + 1);  // both fit: checked by OnSetTunerKey
    memcpy(t->key, key, strlen(key) + 1);
    t->sid = sid;
    t->freq = freq;
    t->zapped = false;
    t->owner = client;
    if (tune_exchange(demux, TUNE_STEP_STREAM) < 0) {
        fprintf(stderr, "cannot connect to the server %s:%d\n", cfg.recv_host, cfg.recv_port);
        stats.tune_failures++;
        client_untune(client);
        return -1;
    }
    t->busy = true;
    t->waiters++;  // waiters of the slot's tune before may be left: they wait for this one
    slot_waiters_note(demux, t->waiters);
    client->tn.wait = demux;
    return TUNE_PENDING;
}

// Makes client's request wait for the tune of demux that a request for the
// same service started, so that both get its one result: TUNE_PENDING.
static int tune_join(client_info *client, demux_info *demux, int sid, int freq)
{
    tune_info *t = tune_slot(demux);
    log_text_buf lt;
    printf("Ref: %s (%d,%d) is being tuned, wait for it\n", log_text(&lt, t->ref), sid, freq);
    client->tn.wait = demux;
    t->waiters++;
    slot_waiters_note(demux, t->waiters);
    return TUNE_PENDING;
}

// The receiver has no such service: zaps it when that is allowed, else
// ends the tune with TUNE_NO_SERVICE.
static void tune_no_service(demux_info *demux)
{
    tune_info *t = tune_slot(demux);
    log_text_buf lt;
    const char *ref = log_text(&lt, t->ref);
    if (t->zapped) {
        printf("tune faild after zap %d\n", TUNE_NO_SERVICE);
    } else if ((cfg.demux_option & TUNE_ZAP) && zap_allowed(demux, t->ref)) {
        printf("demux_tune %s freq: %d failed, will zap\n", ref, t->freq);
        if (demux->fd > 0)
            demux_device_shut(demux);
        t->zapped = true;
        stats.zaps++;
        if (tune_exchange(demux, TUNE_STEP_ZAP) == 0)
            return;
        printf("zap failed %d\n", -1);
        tune_finish(demux, -1);
        return;
    } else {
        printf("demux_tune %s freq: %d failed\n", ref, t->freq);
    }
    tune_finish(demux, TUNE_NO_SERVICE);
}

// The answer to the stream request is whole: the PID lines of a 200 answer
// tune the slot; the receiver's service error counts under any status.
static void tune_answered(demux_info *demux)
{
    tune_info *t = tune_slot(demux);
    const int any = exchange_body_any(&t->x);
    const int body = any > 0 && demux_no_service(t->x.answer + any) ? any : exchange_body(&t->x);
    if (cfg.verbose > 9)
        printf("<<%s<<\n", t->x.answer);
    if (body < 0) {
        printf("close http socket %d\n", t->x.sock);
        tune_finish(demux, -1);
        return;
    }
    const char *text = t->x.answer + body;
    printf("recv resp (%d,%d) '%s'\n", t->x.answer_len - body, t->x.answer_len, text);
    const int sock = exchange_take(&t->x);  // now the em2 socket, or closed
    bool kept = false;
    const int rc = demux_tune_answer(demux, t->ref, t->freq, t->sid, sock, text, &kept);
    if (kept)
        em2_keep(demux, sock);
    else if (rc < 0 && sock > 0)
        removeFromMaster(sock);  // closed by demux_tune_answer
    if (rc <= TUNE_NO_SERVICE) {
        tune_no_service(demux);
        return;
    }
    if (rc < 0)
        printf("demux_tune %s freq: %d failed\n", t->ref, t->freq);
    tune_finish(demux, rc);
}

// The answer to the zap request ended the exchange (step's result rc): the
// pause after it begins, or the tune fails.
static void tune_zapped(demux_info *demux, int rc)
{
    tune_info *t = tune_slot(demux);
    const bool ok = rc > 0 && exchange_body(&t->x) > 0;
    if (ok)
        printf("close zap socket %d\n", t->x.sock);
    else
        printf("zap failed %d\n", rc < 0 ? -1 : 0);
    tune_exchange_close(t);
    if (!ok) {
        tune_finish(demux, -1);
        return;
    }
    t->step = TUNE_STEP_PAUSE;
    t->pause_until = now_ms + ZAP_PAUSE_MS;
}

void tune_io(demux_info *demux)
{
    tune_info *t = tune_slot(demux);
    const int rc = exchange_step(&t->x);
    if (rc == 0) {
        tune_watch(t);
        return;
    }
    if (rc < 0)
        tune_exchange_failed(t, false);
    if (t->step == TUNE_STEP_ZAP) {
        tune_zapped(demux, rc);
        return;
    }
    if (rc < 0) {
        tune_finish(demux, -1);
        return;
    }
    const exchange_info *x = &t->x;
    const int body = exchange_body_any(x);
    if (body > 0 && !x->closed && x->answer_len < (int)sizeof x->answer - 1 &&
        demux_answer_undecided(x->answer + body, x->answer_len - body))
        return;  // the body so far could still say "no such service"
    tune_answered(demux);
}

void tune_timer(demux_info *demux)
{
    tune_info *t = tune_slot(demux);
    if (t->step == TUNE_STEP_PAUSE && now_ms >= t->pause_until) {
        if (tune_exchange(demux, TUNE_STEP_STREAM) < 0)
            tune_finish(demux, -1);
        return;
    }
    if ((t->step == TUNE_STEP_ZAP || t->step == TUNE_STEP_STREAM) && now_ms >= t->x.deadline_ms) {
        tune_exchange_failed(t, true);
        if (t->step == TUNE_STEP_ZAP)
            printf("zap failed %d\n", -1);
        tune_finish(demux, -1);
    }
}

int64_t tune_deadline(const demux_info *demux)
{
    const tune_info *t = tune_slot(demux);
    if (t->step == TUNE_STEP_PAUSE)
        return t->pause_until;
    if (t->step == TUNE_STEP_ZAP || t->step == TUNE_STEP_STREAM)
        return t->x.deadline_ms;
    return INT64_MAX;
}

// Takes client off the tune it waits for; the demux whose tune it was. The
// last waiter to leave ends the tune's state (and an exchange still running);
// an owner that leaves hands the tune to another waiter.
static demux_info *tune_leave(client_info *client)
{
    demux_info *demux = client->tn.wait;
    admission_note(client, now_ms);  // busy until now: the idle limit starts when the tune ends
    client->tn.wait = nullptr;
    if (!demux)
        return nullptr;
    tune_info *t = tune_slot(demux);
    if (--t->waiters > 0) {
        slot_waiters_note(demux, t->waiters);
        for (int i = 0; i < client_info_count && t->owner == client; i++)
            if (client_infos[i].sock > 0 && client_infos[i].tn.wait == demux)
                t->owner = &client_infos[i];
        return demux;
    }
    tune_exchange_close(t);
    t->waiters = 0;
    slot_waiters_note(demux, 0);
    t->step = TUNE_STEP_NONE;
    t->owner = nullptr;
    t->busy = false;
    return demux;
}

void tune_abandon(client_info *client)
{
    tune_leave(client);
}

// The result of the tune the client waited for, once it has ended.
static int tune_result(client_info *client)
{
    const tune_info *t = tune_slot(client->tn.wait);
    if (t->step != TUNE_STEP_DONE)
        return TUNE_PENDING;
    const int rc = t->rc;
    demux_info *demux = tune_leave(client);
    if (rc < 0) {
        client_untune(client);
        return rc;
    }
    tune_attach(client, demux);
    return rc;
}

// Finds a demux for ref (shared, being tuned, own or free) and tunes it: 0
// when shared, -1 when no demux is free or the tune cannot start,
// TUNE_PENDING while the tune runs (its own or one it joined).
static int tune_client(client_info *client, const char *ref, const char *key, int sid, int freq)
{
    demux_info *demux = demux_for_ref(ref, key);
    if (demux && demux_tune_running(demux))
        return tune_join(client, demux, sid, freq);
    if (demux) {
        log_text_buf lt;
        printf("Ref: %s (%d,%d) have instance, connect it\n", log_text(&lt, ref), sid, freq);
        tune_attach(client, demux);
        return 0;
    }
    demux = tune_target(client);
    if (!demux)
        return -1;
    return tune_start(client, demux, ref, key, sid, freq);
}

int OnSetTuner(client_info *client, const char *ref, int sid, int freq)
{
    return OnSetTunerKey(client, ref, "", sid, freq);
}

int OnSetTunerKey(client_info *client, const char *ref, const char *key, int sid, int freq)
{
    if (client->tn.wait) {  // the request is back: the tune it started has ended
        const int rc = tune_result(client);
        demux_mark_unused();
        return rc;
    }
    if (cfg.verbose > 3) {
        log_text_buf lt;
        printf("OnSetTuner ref: %s sid: %d freq: %d\n", log_text(&lt, ref), sid, freq);
    }
    if (!demux_ref_fits(ref) || strnlen(key, DEMUX_REF_SIZE) >= DEMUX_REF_SIZE)  // before a slot is chosen
        return -1;
    const int rc = tune_client(client, ref, key, sid, freq);
    if (rc != TUNE_PENDING)
        demux_mark_unused();
    return rc;
}
