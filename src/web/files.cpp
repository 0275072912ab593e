// HTTP files from below the web root (-w).
#include "web/files.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/client.h"
#include "client/output.h"
#include "core/settings.h"

static const char HTTP_FILE_OK[] = "HTTP/1.0 200 OK\r\n\r\n";

// The folder files are served from (-w); null when none was given, so that
// no file is served at all.
static const char *www_folder()
{
    return cfg.www_root[0] ? cfg.www_root : nullptr;
}

// Resolves a URL path to a file below the file folder into out; false when
// it names nothing there or leaves the folder (through ".." or a link).
static bool www_resolve(const char *url, char *out)
{
    const char *root = www_folder();
    if (!root)
        return false;
    while (*url == '/')
        url++;
    char joined[PATH_MAX];
    int n = snprintf(joined, sizeof joined, "%s/%s", root, url);
    if (n < 0 || n >= (int)sizeof joined)
        return false;
    if (!realpath(joined, out))
        return false;
    const size_t root_len = strlen(root);
    if (strncmp(out, root, root_len) != 0)
        return false;
    return root_len == 1 || out[root_len] == '/' || out[root_len] == '\0';
}

// Opens the regular file that url names below the file folder; the
// descriptor, or -1 (devices, FIFOs and folders are never served, nor even
// opened: opening a device can have effects of its own).
static int www_open(const char *url)
{
    char path[PATH_MAX];
    struct stat before;
    if (!www_resolve(url, path) || stat(path, &before) < 0 || !S_ISREG(before.st_mode))
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Answers a file request: the header, then the file's body piece by piece as
// the socket takes it (or the 404). The result is never 0, so the connection
// is closed once the answer is sent.
int http_file(client_info *client, const char *url)
{
    const int fd = www_open(url);
    if (fd < 0) {
        client_queue(client, HTTP_NOT_FOUND, sizeof HTTP_NOT_FOUND - 1);
        return 1;
    }
    // sendfile() waits on a blocking socket; this one must not.
    const int fl = fcntl(client->sock, F_GETFL);
    if (fl < 0 || fcntl(client->sock, F_SETFL, fl | O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    client_queue(client, HTTP_FILE_OK, sizeof HTTP_FILE_OK - 1);
    client_send_file(client, fd);
    return 1;
}
