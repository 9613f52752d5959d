// Read before the client bindings' own headers: the serializers of a
// hand-written type are declared at global scope, and the struct tt__Config
// they name there is the client's (namespace tanc), as in its own code.
#pragma once

namespace tanc {
struct tt__Config;
}
using tanc::tt__Config;
