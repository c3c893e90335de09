#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "httpclient/client.h"
#include "model/request.h"
#include "util/error.h"

namespace halvern::httpclient {

// An upload ends when nothing moves for the HTTP client's stall limit (30 s); this total limit
// only bounds one that crawls: a few megabytes through a slow proxy take minutes.
inline constexpr std::chrono::minutes kUploadTimeLimit{60};

// The outcome of one upload: uploaded; refused by the target (false, no error); or failed to
// prepare or send (false with the error).
struct UploadResult {
  bool uploaded = false;
  std::optional<util::Error> error{};
};

// Sends a scan output file to a pre-signed upload target as a multipart form POST: the target's
// fields first, then the file as the part "file" named by the path's last element. The form is
// built in memory. The file is left where it is. Never throws.
class Uploader {
 public:
  explicit Uploader(Client client) : client_(std::move(client)) {}
  virtual ~Uploader() = default;

  virtual UploadResult Send(const model::PreSignedOutputData& target, const std::string& path) const;

 private:
  Client client_;
};

}  // namespace halvern::httpclient
