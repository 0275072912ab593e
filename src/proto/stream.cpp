// The stream channel: SETID pairs a stream connection with its control connection.
#include "proto/stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/output.h"
#include "client/pat.h"
#include "client/table.h"
#include "demux/chain.h"
#include "text/logtext.h"

const char g_STREAM_RESP[] = "HTTP/1.1 200 OK\r\nServer: TARVO\r\nContent-Type: video/mpeg2\r\n\r\n";
static_assert(sizeof g_STREAM_RESP - 1 == STREAM_RESP_LEN, "stream header is 61 bytes");

// Reads the line "SETID <id>" at text (one space, an id of printable
// characters without blanks, the line's end) into client's id; false when it
// is no such line or the id belongs to a pair already.
static bool read_stream_id(client_info *client, const char *text)
{
    if (strncmp(text, "SETID ", 6) != 0)
        return false;
    const char *p = text + 6;
    const char *q = p;
    while ((unsigned char)*q > ' ' && *q != 0x7F)
        q++;
    if (q == p || (*q != '\0' && strcmp(q, "\r\n") != 0) || id_taken(client, p, (int)(q - p)))
        return false;
    copy_id(client, p, (int)(q - p));
    return true;
}

int OnClientDataStream(client_info *client, char *text, int)
{
    if (!read_stream_id(client, text))
        return -2;
    client_info *partner = get_Client_uuid(client);
    if (partner && partner->pair && partner->pair != client && partner->pair->sock > 0) {
        log_text_buf lt;
        printf("id %s is paired already, refused\n", log_text(&lt, client->id));
        copy_id(client, "", 0);
        return -2;
    }
    if (partner) {
        pair_link(client, partner);
        printf("connect to ctl %d 0x%x\n", partner->sock, (unsigned)(uintptr_t)partner->ses.demux);
        if (partner->ses.demux) {
            pat_start(client);
            printf("connect stream %d to the demux %d \n", client->sock, partner->ses.demux->fd);
            connect_client_demux(client, partner->ses.demux);
            client_tune_to(client, nullptr);  // it holds no demux of its own, nor a stale one
        }
    } else {
        pair_unlink(client);
    }
    if (client_queue(client, g_STREAM_RESP, STREAM_RESP_LEN) == 0 && !client->tx.failed)
        return 0;
    printf("Send to dvb stream failed %d\n", errno);
    return -1;
}
