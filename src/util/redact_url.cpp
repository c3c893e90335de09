/*
 * Builds the loggable address in two steps: user information before the host is replaced first,
 * then everything from the first "?" or "#" is cut and marked.
 */
#include "util/redact_url.h"

#include <algorithm>

namespace halvern::util {

std::string RedactURL(std::string_view url) {
  std::string redacted;
  // User information ("user:password@") sits between "//" and the end of the authority.
  if (auto slashes = url.find("//"); slashes != std::string_view::npos && url.find_first_of("?#") > slashes) {
    const std::size_t start = slashes + 2;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    if (auto at = url.substr(start, end - start).rfind('@'); at != std::string_view::npos) {
      redacted.append(url.substr(0, start)).append("REDACTED");
      url.remove_prefix(start + at);
    }
  }
  const auto query = url.find_first_of("?#");
  if (query == std::string_view::npos) return redacted.append(url);
  redacted.append(url.substr(0, query));
  // A bare "?" hides nothing and is dropped without a mark.
  const bool emptyQuery = url[query] == '?' && (query + 1 == url.size() || url[query + 1] == '#');
  if (!emptyQuery || url.find('#', query) != std::string_view::npos) redacted += "?REDACTED";
  return redacted;
}

}  // namespace halvern::util
