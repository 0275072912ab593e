/*
 * Declares the update that changes a slot's fields and then runs tab_set.
 */
#pragma once
#include "tab.h"
void other(slot *s);
