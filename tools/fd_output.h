// FdOutputBuffer: drcat's standard output, a buffered stream buffer over a
// file descriptor that remembers why a write failed.  std::cout would say
// only that it failed; a dump onto a full disk has to say "No space left on
// device".  After the first failed write every later one fails too, so the
// stream's badbit stays set and nothing is written out of order.
#pragma once

#include <streambuf>
#include <vector>

namespace drcat {

class FdOutputBuffer : public std::streambuf {
 public:
  // Writes to `fd`, which stays open and belongs to the caller.
  explicit FdOutputBuffer(int fd);
  // Flushes what is buffered (a failure there can no longer be reported).
  ~FdOutputBuffer() override;
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

  // The errno of the first failed write, 0 while none failed.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  // Writes out the buffered bytes; false (error_ set) when that failed.
  bool Drain();

  int fd_;
  int error_ = 0;
  std::vector<char> buffer_;
};

}  // namespace drcat
