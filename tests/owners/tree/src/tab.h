/*
 * Lays out a slot with its nested part and shares four slots.
 */
#pragma once
struct part {
    int n;
    char buf[8];
};
struct slot {
    int a;
    int b;
    part p;
};
extern slot slots[4];
void tab_set(slot *s);
