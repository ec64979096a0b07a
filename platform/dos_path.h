// DOS names on the host: backslashes become '/', and each component that does not exist with
// exactly the given spelling is matched case-insensitively against its directory (FAT disks
// mounted on Linux often show 8.3 names in lower case). A component that matches nothing keeps
// the spelling it was given, so a new file is created as named.
#pragma once
#include <string>

namespace kevsan {

std::string HostPathOf(const std::string& dosName);

}  // namespace kevsan
