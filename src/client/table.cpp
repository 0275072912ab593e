// The client table and pairing (a control and a stream connection with one id).
#include "client/table.h"

#include <cstdio>
#include <cstddef>
#include <cstring>

#include "client/client.h"
#include "core/settings.h"
#include "text/logtext.h"

client_info client_infos[CLIENT_MAX];
int client_info_count = 0;

client_info *get_FreeClient()
{
    for (int i = 0; i < CLIENT_MAX; i++) {
        client_info *c = &client_infos[i];
        if (c->sock > 0)
            continue;
        // Nothing of the slot's last connection stays: its failed SETTUNER must
        // not fail a newcomer's ADDPID.
        memset(&c->pair, 0, sizeof *c - offsetof(client_info, pair));
        if (cfg.verbose > 11)
            printf("return client info index: %d\n", i);
        if (i + 1 >= client_info_count)
            client_info_count = i + 1;
        return c;
    }
    return nullptr;
}

void client_set_kind(client_info *client, unsigned flags)
{
    client->flags = flags;
}

client_info *get_Client(int sock)
{
    for (int i = 0; i < client_info_count; i++)
        if (client_infos[i].sock == sock)
            return &client_infos[i];
    return nullptr;
}

// True when a is a control connection and b a stream connection, or back:
// the only kinds that pair.
static bool pair_kinds(const client_info *a, const client_info *b)
{
    const bool a_stream = (a->flags & CLI_STREAM) && !(a->flags & CLI_CTRL);
    const bool b_stream = (b->flags & CLI_STREAM) && !(b->flags & CLI_CTRL);
    return ((a->flags & CLI_CTRL) && b_stream) || (a_stream && (b->flags & CLI_CTRL));
}

client_info *get_Client_uuid(client_info *client)
{
    if (client->id[0] == '\0')
        return nullptr;
    for (int i = 0; i < client_info_count; i++) {
        client_info *s = &client_infos[i];
        if (s->sock > 0 && s != client && peer_same_host(&s->peer, &client->peer) && pair_kinds(client, s) &&
            strcmp(s->id, client->id) == 0)
            return s;
    }
    return nullptr;
}

// True (and logged) when another open connection of client's kind from
// client's address holds the id text[0..len) (cut as copy_id cuts it):
// client may not take that id, and whatever holds it stays as it is. Ids of
// other addresses never count: a pair is its address's and id's.
bool id_taken(const client_info *client, const char *text, int len)
{
    if (len > CLIENT_ID_SIZE - 1)
        len = CLIENT_ID_SIZE - 1;
    for (int i = 0; i < client_info_count; i++) {
        const client_info *s = &client_infos[i];
        if (s->sock <= 0 || s == client || !peer_same_host(&s->peer, &client->peer) ||
            (s->flags & (CLI_CTRL | CLI_STREAM)) != (client->flags & (CLI_CTRL | CLI_STREAM)))
            continue;
        if ((int)strlen(s->id) == len && memcmp(s->id, text, len) == 0) {
            const bool paired = s->pair && s->pair->sock > 0;
            log_text_buf lt;
            printf("id %s is %s already, refused\n", log_text(&lt, text, len), paired ? "paired" : "held");
            return true;
        }
    }
    return false;
}

// Drops client's partnership; the partner's link back is cleared too.
void pair_unlink(client_info *client)
{
    client_info *p = client->pair;
    if (p && p->pair == client)
        p->pair = nullptr;
    client->pair = nullptr;
}

// Makes a and b partners, clearing any older link either of them held.
void pair_link(client_info *a, client_info *b)
{
    if (a->pair != b)
        pair_unlink(a);
    if (b->pair != a)
        pair_unlink(b);
    a->pair = b;
    b->pair = a;
}

client_info *FindConnPair(client_info *client)
{
    if (!(client->flags & CLI_CTRL))
        return client;
    if (client->pair)
        return client->pair;
    client_info *found = get_Client_uuid(client);
    if (found && found->pair && found->pair != client && found->pair->sock > 0)
        found = nullptr;  // the stream connection belongs to another pair
    if (!found) {
        printf("uuid not found\n");
        return nullptr;
    }
    pair_link(client, found);
    return found;
}

uint32_t session_from_addr(const net_peer *peer)
{
    const int words = peer->family == PEER_V6 ? 4 : 1;
    uint32_t sum = 0;
    for (int w = 0; w < words; w++) {
        const uint8_t *a = peer->addr + 4 * w;
        sum += a[0] | (uint32_t)a[1] << 8 | (uint32_t)a[2] << 16 | (uint32_t)a[3] << 24;
    }
    return sum + (uint32_t)(peer->port >> 8 | (peer->port & 0xFF) << 8);
}

// Sets client's id to the first len bytes of text, cut to 39 characters.
void copy_id(client_info *client, const char *text, int len)
{
    if (len > CLIENT_ID_SIZE - 1)
        len = CLIENT_ID_SIZE - 1;
    if (len < 0)
        len = 0;
    memcpy(client->id, text, len);
    client->id[len] = '\0';
}
