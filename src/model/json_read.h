#pragma once

// Strict field reading over nlohmann::json for the records of this folder: a missing key or null
// leaves the field empty, unknown keys are ignored, and a value of the wrong type is an error.
// Error texts name where and what went wrong, never the input's bytes: the texts decoded here
// carry keys and credentials, and their errors are logged. A member of a map is named by its
// place in the document ("environment.#2"), not by its key.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace halvern::model::json_detail {

// Read in document order, so that a map member's place in an error is its place in the text.
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

// Thrown while reading; the Decode functions turn it into an error value.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the members of one JSON object; null reads as an object without members.
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string path);

  void Get(std::string_view key, std::string& out) const;
  void Get(std::string_view key, std::int64_t& out) const;
  void Get(std::string_view key, bool& out) const;
  void Get(std::string_view key, std::map<std::string, std::string>& out) const;
  // A member whose value is null stays null (absent), apart from an empty list.
  void Get(std::string_view key, std::map<std::string, std::optional<std::vector<std::string>>>& out) const;
  void Get(std::string_view key, std::map<std::string, std::map<std::string, std::string>>& out) const;

  // A nested record: fill(reader, record) reads its members. Absent or null leaves out empty.
  template <typename T, typename Fill>
  void GetRecord(std::string_view key, std::optional<T>& out, Fill fill) const {
    const Json* v = Find(key);
    if (v == nullptr) return;
    T record{};
    fill(ObjectReader(*v, PathOf(key)), record);
    out = std::move(record);
  }
  template <typename T, typename Fill>
  void GetRecord(std::string_view key, T& out, Fill fill) const {
    const Json* v = Find(key);
    if (v == nullptr) return;
    fill(ObjectReader(*v, PathOf(key)), out);
  }

  // The member's value, or null when absent or null.
  const Json* Find(std::string_view key) const;
  std::string PathOf(std::string_view key) const;

 private:
  const Json* object_;
  std::string path_;
};

// Parses text; a syntax error throws DecodeError with the position and the kind of the fault.
Json Parse(std::string_view text);

// Runs body, turning parse and type errors into an error value.
template <typename T, typename Body>
util::Result<T> Decode(std::string_view text, Body body) {
  try {
    return body(Parse(text));
  } catch (const DecodeError& e) {
    return util::Fail(e.what());
  }
}

// Serialises; invalid UTF-8 in texts is replaced rather than failing.
std::string Dump(const OrderedJson& value);

}  // namespace halvern::model::json_detail
