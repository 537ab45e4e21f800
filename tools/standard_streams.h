// drcat's standard streams, made safe before anything is opened.
#pragma once

namespace drcat {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that no file drcat opens later (a table file, a dump's input, a backup)
// takes a stream's number and receives its reads or writes.  Must run
// before anything else opens a file.  False when /dev/null could not be
// opened: nothing is then safe to open, and the caller exits at once.
bool OpenClosedStandardStreams();

}  // namespace drcat
