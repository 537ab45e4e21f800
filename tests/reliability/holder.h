// Helpers of the harnesses that run a second process: the catalogue's
// eight files as one string (to show that a refused opener changed
// nothing), a one-byte signal channel over pipes, and the end of a
// holder child's life.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "reliability/catalog_tables.h"

namespace reliability {

// The contents of the catalogue's eight files, '|' after each.
inline std::string Snapshot(const std::string& base) {
  std::string all;
  for (const char* ext : kFileExtensions) {
    std::ifstream in(base + ext, std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {}) + '|';
  }
  return all;
}

inline void Signal(int fd, char c) {
  if (write(fd, &c, 1) != 1) _exit(80);
}
inline char Await(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : '\0';
}

// Lets the holder child work ('t', answered 'w'), then close ('c',
// answered 'd'), waits for it and closes the two pipe ends.  True when
// the holder exited cleanly.
[[nodiscard]] inline bool ReleaseHolder(pid_t pid, int up, int down) {
  Signal(down, 't');
  EXPECT_EQ(Await(up), 'w') << "the holder's work was disturbed";
  Signal(down, 'c');
  EXPECT_EQ(Await(up), 'd');
  int ws = 0;
  waitpid(pid, &ws, 0);
  close(up);
  close(down);
  const bool clean = WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  if (!clean) ADD_FAILURE() << "holder status " << ws;
  return clean;
}

}  // namespace reliability
