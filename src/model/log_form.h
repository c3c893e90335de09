#pragma once

// Log forms of records that are logged as one value rather than as a group: a Go-like struct
// ("&{Name:admin Version:3}") in the text format and a JSON object under the records' JSON keys
// in the JSON format. Both forms come from one list of fields, so they cannot drift apart.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace halvern::model::log_form {

// "map[a:1 b:2]", sorted by name; "map[]" when empty.
std::string MapText(const std::map<std::string, std::string>& m);

// A map as one log value: its text form above, and a JSON object.
logging::Rendered MapValue(const std::map<std::string, std::string>& m);

// The log value of an absent record: "<nil>" as text, null in JSON.
logging::Rendered Nil();

// Builds the log value of one record, field by field: name is the field's name in the text form,
// key its JSON key.
class Struct {
 public:
  Struct& Field(std::string_view name, std::string_view key, const std::string& value);
  Struct& Field(std::string_view name, std::string_view key, std::int64_t value);
  Struct& Field(std::string_view name, std::string_view key, bool value);
  // A nested record, written in its own log form.
  Struct& Field(std::string_view name, std::string_view key, const logging::Rendered& value);
  // A literal would pick the bool overload.
  Struct& Field(std::string_view, std::string_view, const char*) = delete;

  // An optional nested record: "<nil>" in the text form; left out of the JSON object when absent,
  // as the record's JSON form leaves it out.
  template <typename T>
  Struct& Optional(std::string_view name, std::string_view key, const std::optional<T>& record) {
    if (record) return Field(name, key, record->LogValue());
    appendName(name);
    text_ += "<nil>";
    return *this;
  }

  logging::Rendered Done() const;

 private:
  void appendName(std::string_view name);

  std::string text_ = "&{";
  nlohmann::ordered_json json_ = nlohmann::ordered_json::object();
};

// The log value of an optional record: its own, or Nil().
template <typename T>
logging::Rendered ValueOf(const std::optional<T>& record) {
  return record ? record->LogValue() : Nil();
}

}  // namespace halvern::model::log_form
