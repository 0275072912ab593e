// A request URL's service reference, named or numeric, and its tune.
#pragma once
#include "client/client.h"

// Tunes the service a URL's "?ref=" names: the tune's result, 0 without
// "ref=", -1 for a URL without a query, -2/-3 for an unreadable reference.
int ParseURL(client_info *client, char *url);

// Reads the service id, the fourth field of ref: four fields of hexadecimal
// digits, each ended by ':', the first three 32-bit, the fourth 16-bit; false
// when ref does not begin so.
bool ref_sid(const char *ref, int *sid);

// Tunes client to ref with the service id read from it; -3 when it holds
// none, else OnSetTuner's result.
int tune_ref(client_info *client, const char *ref);

// Where a URL's reference is: the offset of the text after "?ref=" in
// *ref, and of the '&' that ends its numeric form in *amp (-1: none). 1 when
// url has a "ref=" query, 0 for another query, -1 for none.
int url_ref_at(const char *url, int *ref, int *amp);
