// Trust anchors that a store parses only when verification asks for them by name.
#pragma once

#include "relay/tls/anchor_index.h"

struct x509_store_st;

namespace ostrel::tavrin {

// Gives `store` a lookup over the indexed anchors: when verification asks for the issuer
// named N and the store holds none, every anchor whose subject the library would call
// equal to N is parsed and added, in bundle order; the library then checks them as if the
// whole bundle had been loaded. The index is owned by the store from here on and freed
// with it. The lookup reads no file: it only parses bytes already in memory.
bool anchorsAttached(x509_store_st* store, AnchorIndex index);

}  // namespace ostrel::tavrin
