// Gathers the items of one WriteFile stream: the header on the first item,
// then content chunks, at most kMaxWriteBytes in all. One per call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "agent/v1/common.pb.h"
#include "agent/v1/files.pb.h"
#include "core/result.hpp"
#include "ops/files/model.hpp"

namespace qorin::agent::services {

// The most content one write may carry; the whole of it is held in memory.
inline constexpr std::size_t kMaxWriteBytes = 1048576;

class WriteCollector {
 public:
  // Takes one item. A refusal ends the stream: the caller answers with it and
  // reads nothing further. A refused chunk is not kept, so memory never grows
  // past the limit.
  core::Result<void, v1::AgentError> accept(v1::WriteFileRequest item);

  // After the client's last item: the validated input of the write.
  core::Result<ops::files::WriteFileInput, v1::AgentError> finish();

  std::size_t content_size() const { return content_.size(); }

 private:
  std::string content_;
  std::optional<v1::WriteFileHeader> header_;
  bool started_ = false;
};

}  // namespace qorin::agent::services
