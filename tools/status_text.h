// How the tool words an engine or library status for people.
#pragma once

#include <string>

namespace drcat {

// "file is corrupt (status 209)"; the library's own DR_BAD_ARGUMENT is named
// too.  Never empty.
std::string StatusText(int status);

}  // namespace drcat
