#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kit/service_messages.h"
#include "model/request.h"

namespace halvern::devcloud {

// Everything send learnt about one request, for printing.
struct SendReport {
  std::string what{};      // "CHECKOUT demo/admin", "UPLOAD /path"
  std::string clientID{};  // the client the request was sealed for
  std::string messageID{};
  std::chrono::milliseconds waited{0};
  int waitLimitSeconds = 0;
  std::optional<std::string> respondedBy{};          // the client whose topic carried the response
  std::optional<devkit::OpenedResponse> response{};  // nothing: no response in time
  std::optional<nlohmann::ordered_json> upload{};    // what arrived at the storage endpoint
  std::optional<std::string> uploadContent{};        // the uploaded file, when small and text
  std::optional<std::string> errorLog{};             // error output delivered to the storage endpoint
};

// The report for a person: one line about the request, then the response's fields.
std::string ReadableReport(const SendReport& report);
// The same as one JSON object, the credential opened.
std::string JsonReport(const SendReport& report);

}  // namespace halvern::devcloud
