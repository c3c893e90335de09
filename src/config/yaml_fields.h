#pragma once

// Strict reading of the keys of one YAML mapping: an absent or null key leaves its field as it
// is, a value of the wrong type is an error that names the key and its position, never the value.
// The reader remembers the keys it was asked for, so that the caller can name the ones it was not.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace halvern::config::yaml {

// The whole document as a mapping, or none when it is empty or null.
util::Result<std::optional<YAML::Node>> Document(const std::string& content);

// The mapping under key, or none when the key is absent or null. `where` is the dotted path of
// the map itself ("config"), used in errors.
util::Result<std::optional<YAML::Node>> Section(const YAML::Node& map, const char* key,
                                                const std::string& where);

// Reads fields one after another and keeps the first error; later reads do nothing after it.
class FieldReader {
 public:
  FieldReader(const YAML::Node& map, std::string where) : map_(map), where_(std::move(where)) {}

  FieldReader& String(const char* key, std::string& field);
  FieldReader& Int(const char* key, std::int64_t& field);
  FieldReader& Bool(const char* key, bool& field);

  util::Status Status() const { return status_; }

  // The keys of the map that no read asked for and that are not among sections, each with the
  // map's dotted path in front ("config.bootstrap.tenant_subdomian"), in file order.
  std::vector<std::string> UnknownKeys(std::initializer_list<std::string_view> sections = {}) const;

 private:
  const YAML::Node& map_;
  std::string where_;
  util::Status status_;
  std::vector<std::string> asked_;
};

// The keys of map that are not among known, as UnknownKeys above.
std::vector<std::string> UnknownKeys(const YAML::Node& map, const std::string& where,
                                     const std::vector<std::string_view>& known);

}  // namespace halvern::config::yaml
