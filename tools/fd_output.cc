/*
 * Gathers output in one fixed 64 KiB block and passes it to write(2) when the block is full, on a
 * flush and on destruction. All three paths go through Drain(), the one place that records an
 * error or empties the block.
 */
#include "fd_output.h"

#include <unistd.h>

#include <cerrno>

namespace drcat {
namespace {

constexpr size_t kBufferBytes = size_t{64} * 1024;

}  // namespace

FdOutputBuffer::FdOutputBuffer(int fd) : fd_(fd), buffer_(kBufferBytes) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdOutputBuffer::~FdOutputBuffer() { static_cast<void>(Drain()); }

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int FdOutputBuffer::sync() { return Drain() ? 0 : -1; }

bool FdOutputBuffer::Drain() {
  if (error_ != 0) return false;
  const char* p = pbase();
  const char* const end = pptr();
  while (p < end) {
    const ssize_t n = ::write(fd_, p, static_cast<size_t>(end - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of nothing with no error would loop for ever; say EIO.
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    // A write may take only part: with 100 bytes pending and 60 taken, the next round sends the
    // other 40.
    p += n;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

}  // namespace drcat
