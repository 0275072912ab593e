#include "tab.h"

slot slots[4];

void tab_set(slot *s)
{
    s->a = 1;
    s->p.n = 2;
}

int tab_local()
{
    slot l{};
    l.b = 5;  // a local's field: nobody's state
    return l.b;
}
