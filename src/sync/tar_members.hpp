// A check of a tar stream on its way to tar, for where the kernel cannot
// confine tar to the home: each member header is read before tar sees a
// byte of it, and a member that would be created, replaced or hard-linked
// through a parent directory that resolves outside the home stops the
// stream there, so tar never acts on it. Parents are resolved against the
// disk and against what the earlier members of the same stream will have
// laid (tar extracts behind the check). Only what tar's own reading of the
// stream agrees on is let through: a header whose checksum or numbers do
// not read, a member type that is not a file, directory, link or FIFO, a
// name that is absolute or holds "..", and extended headers that could
// move the member boundaries (sparse files) are refused too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sync/beneath.hpp"

namespace radu::sync {

class MemberCheck {
 public:
  using Sink = std::function<Status(std::string_view)>;

  explicit MemberCheck(std::string home);

  // Passes `bytes` (the next part of the stream) on to `sink`, holding a
  // header back until it is whole and checked. A refused member ends the
  // stream: the error "<member path>: <reason>" (also kept as refusal()),
  // and this call and every later one pass nothing more. A failure of the
  // sink is answered as it is.
  Status feed(std::string_view bytes, const Sink& sink);

  // The refusal that ended the stream, if any.
  const std::optional<Error>& refusal() const { return refusal_; }

 private:
  // What an extended header being read is for.
  enum class Extension { None, LongName, LongLink, Pax, GlobalPax };

  Status header(const Sink& sink);
  Status member(std::string_view type, std::string name, std::string link, std::uint64_t size);
  Status extension_done();
  // Keeps and answers the refusal "<path>: <reason>".
  Error refuse(std::string_view path, std::string_view reason);

  std::string home_;
  LaidPaths laid_;
  std::uint64_t consumed_ = 0;   // bytes of the stream taken so far
  std::string block_;            // a header block being gathered
  std::uint64_t data_left_ = 0;  // bytes of the current member (with padding) still to pass
  bool ended_ = false;           // past the end-of-archive block: tar reads no more headers
  // The extended header being read and what earlier ones said of the next member.
  Extension extension_ = Extension::None;
  std::uint64_t extension_left_ = 0;  // bytes of its data still to gather
  std::string extension_data_;
  std::optional<std::string> long_name_, long_link_, pax_path_, pax_link_;
  std::optional<std::uint64_t> pax_size_;
  std::optional<Error> refusal_;
};

}  // namespace radu::sync
