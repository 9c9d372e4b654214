// The master's dictionary as an EDS file (CiA 306).
#pragma once
#include <string>

namespace korbex_tool {

// The EDS text of the master's dictionary: objects, types, access and
// defaults from the dictionary's description, identity and name from the
// master's own entries (read through the local-dictionary accessors).
std::string masterEds(const std::string& fileName);

}  // namespace korbex_tool
