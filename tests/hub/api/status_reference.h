#pragma once
// The status document as the hub first built it (a JSON tree of the library, dumped whole), for
// byte-for-byte comparison with the direct writer.

#include <string>

#include "hub/api/hub_routes.h"

namespace ks::test {

std::string reference_status_document(const HubApi& api);

}  // namespace ks::test
