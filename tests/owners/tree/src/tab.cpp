#include "tab.h"

#include <cstddef>
#include <cstring>

#include "other.h"

slot slots[4];

void tab_set(slot *s)
{
    s->a = 1;
    s->p.n = 2;
    char *q = s->p.buf + 1;  // what is written through q is the field
    *q = 0;
}

int tab_local()
{
    slot l{};
    l.b = 5;  // a local's field: nobody's state
    return l.b;
}

// Clears a slot from b on: the slot's lifecycle, not a write of b.
void tab_clear(slot *s)
{
    memset(&s->b, 0, sizeof *s - offsetof(slot, b));
}

// Hands the slot to other, which calls tab_set back: a call circle.
void tab_again(slot *s)
{
    other(s);
}
