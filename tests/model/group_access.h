/*
 * Gives tests read access to a logging::Group, a sequence of key and value attributes. At does the
 * lookup and the typed getters unwrap its result with std::get, so a missing key throws
 * std::out_of_range and a value of another type throws std::bad_variant_access.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace halvern::model::testing {

inline std::vector<std::string> Keys(const logging::Group& g) {
  std::vector<std::string> keys;
  for (const auto& a : g) keys.push_back(a.key);
  return keys;
}

// Returns a reference into the group, so a temporary group must be used up within the same full
// expression. With duplicate keys the first one wins.
inline const logging::Value& At(const logging::Group& g, const std::string& key) {
  for (const auto& a : g) {
    if (a.key == key) return a.value;
  }
  throw std::out_of_range("no attribute " + key);
}

inline const logging::Group& GroupAt(const logging::Group& g, const std::string& key) {
  return std::get<logging::Group>(At(g, key));
}
inline const logging::Rendered& RenderedAt(const logging::Group& g, const std::string& key) {
  return std::get<logging::Rendered>(At(g, key));
}
inline const std::string& TextAt(const logging::Group& g, const std::string& key) {
  return std::get<std::string>(At(g, key));
}

// Every text anywhere in the group, flattened, for "never shows a secret" checks.
inline std::string AllText(const logging::Group& g) {
  std::string out;
  for (const auto& a : g) {
    out += a.key + "=";
    if (const auto* s = std::get_if<std::string>(&a.value)) out += *s;
    if (const auto* sub = std::get_if<logging::Group>(&a.value)) out += "{" + AllText(*sub) + "}";
    if (const auto* r = std::get_if<logging::Rendered>(&a.value)) out += r->text + " " + r->json;
    out += " ";
  }
  return out;
}

}  // namespace halvern::model::testing
