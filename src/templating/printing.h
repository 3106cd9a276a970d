// How template values print and which of them count as true.
#pragma once

#include <string>

#include "base/error.h"
#include "templating/value.h"

namespace kestrum::templating {

// Go's truth: false, zero, the empty text, an empty list or table and an absent reference are
// false; everything else (records, present references, even to an empty text) is true.
bool isTrue(const Value& v);

// Appends `v` as an action prints it (Go's %v): a present reference prints its target, an
// absent one "<nil>", a table "map[k:v ...]" in key order, a list "[a b]", a record
// "{f1 f2}". Fails only for values nested deeper than kMaxPrintDepth.
Status printValue(const Value& v, std::string& out);

} // namespace kestrum::templating
