/*
 * Names cached scripts, places them in the cache directory and looks them up. A name is built
 * first, then checked, and only then joined to the directory, since CachePath joins whatever it is
 * given. IsSafeFileName gives the verdict and CheckCacheFileName turns a refusal into an
 * exception.
 */
#include "script/cache_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "logging/quote.h"
#include "model/broker_error.h"
#include "util/utf8_path.h"

namespace halvern::script {

std::string CacheFileName(const std::string& baseName, const model::ResourceAction& action) {
  return action.extension.empty() ? baseName : baseName + "." + action.extension;
}

bool IsSafeFileName(const std::string& name) {
  return !name.empty() && name != "." && name.find("..") == std::string::npos &&
         std::ranges::none_of(name, [](unsigned char c) {
           // Taken as unsigned, the bytes of non-ASCII UTF-8 text are 0x80 or more and do not fall
           // below 0x20.
           return c == '/' || c == '\\' || c == ':' || c == '"' || c == '\'' || c < 0x20 || c == 0x7F;
         });
}

void CheckCacheFileName(const std::string& name, const model::Request& request) {
  if (!IsSafeFileName(name)) {
    throw model::BrokerError(
        fmt::format(
            "Refusing script file name {} for broker request: {}: it may not hold a path separator, \"..\", "
            "a colon, a quote or a control character.",
            logging::Quoted(name), request.messageID),
        model::Status::Fail, model::ErrorReason::ActionScriptRetrieval);
  }
}

std::string CachePath(const std::string& cacheDir, const std::string& name) {
  std::filesystem::path path = util::FromUtf8(cacheDir) / util::FromUtf8(name);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // When no absolute path can be formed, the joined path is normalised as it is.
  return util::ToUtf8((ec ? path : absolute).lexically_normal());
}

bool IsCached(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(util::FromUtf8(path), ec) && !ec;
}

}  // namespace halvern::script
