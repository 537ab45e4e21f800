// The permission pass over a catalogue's files.
//
// Each of the eight files that exists gets the mode a newly created file
// gets: 0666 limited by the process's umask (0666 exactly under umask 0).
// A world-writable catalogue would let any local user corrupt a restore,
// so the umask is honoured.  The path is opened with O_NOFOLLOW and changed
// with fchmod only when it is a regular file: a symbolic link planted under
// a catalogue name is passed over and its target keeps its mode.  Missing
// files and every failure are passed over silently.
#pragma once

#include <string>

namespace drcatalog {

void ApplyCatalogFileModes(const std::string& base);

}  // namespace drcatalog
