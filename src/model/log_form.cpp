/*
 * Builds log values that hold a text form and a JSON form of the same data. Struct grows both with
 * every Field call, and Done returns them as a pair that can itself be nested as a field.
 */
#include "model/log_form.h"

#include <fmt/format.h>

#include "model/json_read.h"

namespace halvern::model::log_form {

std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

logging::Rendered MapValue(const std::map<std::string, std::string>& m) {
  // Starting from an explicit object makes an empty map dump as {} instead of null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return {MapText(m), json_detail::Dump(j)};
}

logging::Rendered Nil() { return {"<nil>", "null"}; }

void Struct::appendName(std::string_view name) {
  // text_ starts as the two characters "&{", so a longer text means a field is already there and
  // needs a separating space.
  if (text_.size() > 2) text_ += ' ';
  text_ += name;
  text_ += ':';
}

Struct& Struct::Field(std::string_view name, std::string_view key, const std::string& value) {
  appendName(name);
  text_ += value;
  json_[std::string(key)] = value;
  return *this;
}

Struct& Struct::Field(std::string_view name, std::string_view key, std::int64_t value) {
  appendName(name);
  text_ += fmt::to_string(value);
  json_[std::string(key)] = value;
  return *this;
}

Struct& Struct::Field(std::string_view name, std::string_view key, bool value) {
  appendName(name);
  text_ += value ? "true" : "false";
  json_[std::string(key)] = value;
  return *this;
}

Struct& Struct::Field(std::string_view name, std::string_view key, const logging::Rendered& value) {
  appendName(name);
  text_ += value.text;
  // Nested forms come from Done() or MapValue(), so they always parse.
  json_[std::string(key)] = nlohmann::ordered_json::parse(value.json, nullptr, false);
  return *this;
}

// The closing brace goes onto a copy, so the builder itself stays open.
logging::Rendered Struct::Done() const { return {text_ + '}', json_detail::Dump(json_)}; }

}  // namespace halvern::model::log_form
