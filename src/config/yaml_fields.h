#pragma once

// Strict reading of single keys from a YAML mapping: an absent or null key leaves the field as it
// is, a value of the wrong type is an error that names the key and its position.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace halvern::config::yaml {

// The mapping under key, or none when the key is absent or null. `where` is the dotted path of
// the key, used in errors ("config.bootstrap").
util::Result<std::optional<YAML::Node>> Section(const YAML::Node& map, const char* key,
                                                const std::string& where);

util::Status ReadString(const YAML::Node& map, const char* key, const std::string& where, std::string& field);
util::Status ReadInt(const YAML::Node& map, const char* key, const std::string& where, std::int64_t& field);
util::Status ReadBool(const YAML::Node& map, const char* key, const std::string& where, bool& field);

// The whole document as a mapping, or none when it is empty or null.
util::Result<std::optional<YAML::Node>> Document(const std::string& content);

}  // namespace halvern::config::yaml
