/*
 * Reads typed fields out of a parsed JSON document and reports faults as DecodeError, which Decode
 * turns into an error value. Each Get looks its key up through Find, which treats absent and null
 * alike, then checks the type before storing. Error texts are built from paths and type names, not
 * from values. A reader only points at its document, so the document must outlive it.
 */
#include "model/json_read.h"

#include <limits>

namespace halvern::model::json_detail {
namespace {

constexpr std::string_view kLastRead = "; last read: ";

std::string typeName(const Json& v) {
  // The library's type_name() says "number" for integers and floats alike. Telling them apart
  // keeps "expected integer, got number" meaningful.
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "number";
  return v.type_name();
}

[[noreturn]] void wrongType(const std::string& path, std::string_view want, const Json& got) {
  throw DecodeError("field \"" + path + "\": expected " + std::string(want) + ", got " + typeName(got));
}

void readString(const Json& v, const std::string& path, std::string& out) {
  // Null arrives here only from map members and list elements, because Find already filters it for
  // a plain field.
  if (v.is_null()) return out.clear();
  if (!v.is_string()) wrongType(path, "string", v);
  out = v.get_ref<const std::string&>();
}

void readStringList(const Json& v, const std::string& path, std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (v.is_null()) return;
  if (!v.is_array()) wrongType(path, "array", v);
  // From here on the list exists, so [] gives an empty list while null stays nullopt.
  out.emplace();
  for (std::size_t i = 0; i < v.size(); ++i) {
    // List positions count from 0 but map places from 1: the first element under the second member
    // is "environment.#2[0]".
    readString(v[i], path + "[" + std::to_string(i) + "]", out->emplace_back());
  }
}

template <typename Map, typename ReadValue>
void readMap(const Json* v, const std::string& path, Map& out, ReadValue readValue) {
  // Cleared before the null check, so unlike the scalar reads an absent key empties the map
  // instead of leaving it as it was.
  out.clear();
  if (v == nullptr) return;
  if (!v->is_object()) wrongType(path, "object", *v);
  std::size_t place = 0;
  for (const auto& [k, item] : v->items()) readValue(item, path + ".#" + std::to_string(++place), out[k]);
}

// The library's text is "[json.exception.parse_error.101] parse error at line 1, column 5: <kind>",
// where the kind may end in "; last read: '<input>'" and then "; expected <token>". Only the
// position and the kind up to the quoted input are kept.
std::string syntaxErrorText(std::string_view what) {
  if (const auto end = what.find("] ");
      what.starts_with("[json.exception") && end != std::string_view::npos) {
    what.remove_prefix(end + 2);
  }
  if (const auto quoted = what.find(kLastRead); quoted != std::string_view::npos) {
    what = what.substr(0, quoted);
  }
  return "invalid JSON: " + std::string(what);
}

}  // namespace

ObjectReader::ObjectReader(const Json& value, std::string path) : object_(&value), path_(std::move(path)) {
  // Null is let through on purpose; Find then returns nullptr for any key.
  if (!value.is_null() && !value.is_object())
    wrongType(path_.empty() ? "(top level)" : path_, "object", value);
}

const Json* ObjectReader::Find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  const auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string ObjectReader::PathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void ObjectReader::Get(std::string_view key, std::string& out) const {
  if (const Json* v = Find(key)) readString(*v, PathOf(key), out);
}

void ObjectReader::Get(std::string_view key, std::int64_t& out) const {
  const Json* v = Find(key);
  if (v == nullptr) return;
  // This test comes first because is_number_integer() is also true for unsigned values. The parser
  // stores integers without a minus sign as unsigned, so 9223372036854775808 is refused here
  // instead of turning negative in the cast.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodeError("field \"" + PathOf(key) + "\": integer out of range");
    }
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) wrongType(PathOf(key), "integer", *v);
  out = v->get<std::int64_t>();
}

void ObjectReader::Get(std::string_view key, bool& out) const {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) wrongType(PathOf(key), "boolean", *v);
  out = v->get<bool>();
}

void ObjectReader::Get(std::string_view key, std::map<std::string, std::string>& out) const {
  readMap(Find(key), PathOf(key), out, readString);
}

void ObjectReader::Get(std::string_view key,
                       std::map<std::string, std::optional<std::vector<std::string>>>& out) const {
  readMap(Find(key), PathOf(key), out, readStringList);
}

void ObjectReader::Get(std::string_view key,
                       std::map<std::string, std::map<std::string, std::string>>& out) const {
  readMap(Find(key), PathOf(key), out, [](const Json& v, const std::string& path, auto& inner) {
    // readMap rejects a null value but takes a null pointer as an empty map, hence the conversion
    // for inner maps.
    readMap(v.is_null() ? nullptr : &v, path, inner, readString);
  });
}

Json Parse(std::string_view text) {
  try {
    // The handlers below run from specific to general, since both named types derive from
    // Json::exception.
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw DecodeError(syntaxErrorText(e.what()));
  } catch (const Json::out_of_range&) {
    // "number overflow parsing '<input>'": the only range error of parsing.
    throw DecodeError("invalid JSON: number out of range");
  } catch (const Json::exception&) {
    throw DecodeError("invalid JSON");
  }
}

std::string Dump(const OrderedJson& value) {
  // Indent -1 gives compact output on one line. The library's default handler would throw on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace halvern::model::json_detail
