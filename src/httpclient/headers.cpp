#include "httpclient/headers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace halvern::httpclient {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

util::Status CheckHeaders(const std::vector<Header>& headers) {
  auto tokenChar = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto controlChar = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::ranges::all_of(name, tokenChar)) return util::Fail("invalid header name");
    if (std::ranges::any_of(value, controlChar)) {
      return util::Fail(fmt::format(
          "invalid value for header {}: it holds a line break or another control character", name));
    }
  }
  return {};
}

void AppendHeader(HeaderList& list, const std::string& line) {
  list.reset(curl_slist_append(list.release(), line.c_str()));
}

HeaderList HopHeaders(const Request& request, const Hop& hop, bool& hasContentType) {
  HeaderList list(nullptr, &curl_slist_free_all);
  hasContentType = false;
  bool hasAccept = false;
  if (hop.carriesHeaders) {
    for (const auto& [name, value] : request.headers) {
      const bool contentType = EqualFold(name, "Content-Type");
      if (contentType && !hop.carriesBody) continue;  // it describes a body that stays behind
      hasContentType = hasContentType || contentType;
      hasAccept = hasAccept || EqualFold(name, "Accept");
      AppendHeader(list, name + ": " + value);
    }
  }
  if (!hasAccept) AppendHeader(list, "Accept:");  // no header the caller did not ask for
  AppendHeader(list, "Expect:");                  // send the body at once, without waiting for "100 Continue"
  return list;
}

}  // namespace halvern::httpclient
