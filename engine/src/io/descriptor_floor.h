// Keeps the engine's descriptors off the standard streams.
//
// A process may run with descriptor 0, 1 or 2 closed; the next file it
// opens then takes that number, and whatever the host later reads from
// standard input or writes to standard output or error goes to that file.
// A library cannot trust its host to have them open, so every descriptor
// the engine keeps goes through AboveStandardStreams.
#pragma once

namespace isam {

// Descriptors 0, 1 and 2.
inline constexpr int kFirstNonStandardDescriptor = 3;

// Returns `fd` when it is -1 or at least kFirstNonStandardDescriptor.
// Otherwise moves it: returns a close-on-exec duplicate numbered 3 or
// above and closes `fd`; when no duplicate can be made, closes `fd` and
// returns -1 with errno set (EMFILE, say), as a failed open would.
int AboveStandardStreams(int fd);

}  // namespace isam
