#pragma once

#include <optional>
#include <string>

#include "httpclient/client.h"
#include "util/error.h"

namespace halvern::script {

// The response header that carries the SHA-512 digest of a stored script, in hexadecimal.
inline constexpr const char* kDigestHeader = "x-amz-meta-sha512";

// Downloads scripts into the cache: HTTPS GET with the shared client (its 5-second limit covers
// the body too), a SHA-512 check when the storage reports a digest, mode 0755. The body goes to a
// temporary file beside the destination that is renamed into place once complete and verified,
// so a script that is being downloaded is never seen, or run, half-written.
class Retriever {
 public:
  explicit Retriever(httpclient::Client httpClient) : client(std::move(httpClient)) {}

  // Throws model::BrokerError (FAIL, ACTION_SCRIPT_RETRIEVAL). On failure nothing is left under
  // the destination's name that was not there before, and the temporary file is gone.
  void Download(const std::string& destination, const std::string& url) const;

  const httpclient::Client client;
};

// Checks the file's SHA-512 digest against the hexadecimal text (either case); on a mismatch or a
// read failure the file is deleted and model::BrokerError thrown. shownPath names the script in
// the message (the destination of a download).
void VerifyChecksum(const std::string& path, const std::string& expected, const std::string& shownPath);

// Sets mode 0755 (on Windows: clears the read-only attribute); deletes the file and throws when
// that fails.
void MakeExecutable(const std::string& path, const std::string& shownPath);

// Deletes the file (logging "Unable to delete file" when that fails) and throws
// model::BrokerError (FAIL, ACTION_SCRIPT_RETRIEVAL) with the message and cause.
[[noreturn]] void DeleteAndThrow(const std::string& path, const std::string& message,
                                 std::optional<util::Error> cause = std::nullopt);

}  // namespace halvern::script
