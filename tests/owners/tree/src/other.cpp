#include <cstring>

#include "other.h"
#include "x.h"

static void fill(int *out)
{
    *out = 3;
}

void other(slot *s)
{
    s->a++;
    memcpy(s->p.buf, "x", 1);
    s->p = part{};
    fill(&s->b);
    tab_set(s);  // tab writes what it writes, in tab
}
