#include "script/cache_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "logging/quote.h"
#include "model/broker_error.h"
#include "util/utf8_path.h"

namespace halvern::script {

std::string cacheFileName(const std::string& baseName, const model::ResourceAction& action) {
  return action.Extension.empty() ? baseName : baseName + "." + action.Extension;
}

bool isSafeFileName(const std::string& name) {
  return !name.empty() && name != "." && name.find("..") == std::string::npos &&
         std::ranges::none_of(name, [](unsigned char c) {
           return c == '/' || c == '\\' || c == ':' || c == '"' || c == '\'' || c < 0x20 || c == 0x7F;
         });
}

void checkCacheFileName(const std::string& name, const model::Request& request) {
  if (!isSafeFileName(name)) {
    throw model::BrokerError(
        fmt::format(
            "Refusing script file name {} for broker request: {}: it may not hold a path separator, \"..\", "
            "a colon, a quote or a control character.",
            logging::Quoted(name), request.MessageID),
        model::Status::Fail, model::ErrorReason::ActionScriptRetrieval);
  }
}

std::string cachePath(const std::string& cacheDir, const std::string& name) {
  std::filesystem::path path = util::FromUtf8(cacheDir) / util::FromUtf8(name);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return util::ToUtf8((ec ? path : absolute).lexically_normal());
}

bool isCached(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(util::FromUtf8(path), ec) && !ec;
}

}  // namespace halvern::script
