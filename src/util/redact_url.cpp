#include "util/redact_url.h"

namespace halvern::util {

std::string RedactURL(std::string_view url) {
  const auto query = url.find_first_of("?#");
  if (query == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, query));
  const bool emptyQuery = url[query] == '?' && (query + 1 == url.size() || url[query + 1] == '#');
  if (!emptyQuery || url.find('#', query) != std::string_view::npos) redacted += "?REDACTED";
  return redacted;
}

}  // namespace halvern::util
