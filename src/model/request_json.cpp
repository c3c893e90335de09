/*
 * Converts requests between JSON text and the model structs. Decoding hands the parsed document to
 * a callback that fills a Request key by key and passes each nested object to a read helper;
 * encoding mirrors this with a helper per struct that builds an ordered JSON value. The key
 * strings are spelled out separately for the two directions, so a change to one needs the same
 * change in the other.
 */
#include "model/request_json.h"

#include "model/json_read.h"

namespace halvern::model {
namespace {

using json_detail::ObjectReader;
using json_detail::OrderedJson;

void readPreSigned(const ObjectReader& r, PreSignedOutputData& d) {
  r.Get("url", d.url);
  r.Get("fields", d.fields);
}

void readPermission(const ObjectReader& r, PermissionRequest& p) {
  r.Get("name", p.name);
  r.Get("permissionId", p.id);
  r.Get("resourceType", p.resourceType);
  r.Get("action", p.action);
  r.Get("isDraft", p.draft);
  r.Get("scriptUrl", p.scriptURL);
  r.Get("version", p.version);
  r.Get("hash", p.hash);
  r.Get("timeout", p.scriptTimeout);
}

// Scan, rotate and verification share this template, so a key added here is read for all three and
// needs its twin in singleJson.
template <typename Tag>
void readSingle(const ObjectReader& r, SingleActionRequest<Tag>& s) {
  r.Get("name", s.name);
  r.Get("resourceType", s.resourceType);
  r.Get("action", s.action);
  r.Get("scriptUrl", s.scriptURL);
  r.Get("hash", s.hash);
  r.Get("timeout", s.scriptTimeout);
}

void readUpload(const ObjectReader& r, UploadRequest& u) {
  r.Get("action", u.action);
  r.Get("filename", u.filename);
  r.GetRecord("outputUrl", u.outputURL, readPreSigned);
}

OrderedJson mapJson(const StringMap& m) {
  // Starts from an explicit object, since a default-constructed value is JSON null and an empty
  // map would then come out as null instead of {}.
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

OrderedJson preSignedJson(const PreSignedOutputData& d) {
  OrderedJson j{{"url", d.url}};
  if (!d.fields.empty()) j["fields"] = mapJson(d.fields);
  return j;
}

// Writes all nine keys even when their values are empty, unlike the optional keys of
// EncodeRequest.
OrderedJson permissionJson(const PermissionRequest& p) {
  return {{"name", p.name},       {"permissionId", p.id}, {"resourceType", p.resourceType},
          {"action", p.action},   {"isDraft", p.draft},   {"scriptUrl", p.scriptURL},
          {"version", p.version}, {"hash", p.hash},       {"timeout", p.scriptTimeout}};
}

template <typename Tag>
OrderedJson singleJson(const SingleActionRequest<Tag>& s) {
  return {{"name", s.name},     {"resourceType", s.resourceType},
          {"action", s.action}, {"scriptUrl", s.scriptURL},
          {"hash", s.hash},     {"timeout", s.scriptTimeout}};
}

OrderedJson uploadJson(const UploadRequest& u) {
  OrderedJson j{{"action", u.action}, {"filename", u.filename}};
  if (u.outputURL) j["outputUrl"] = preSignedJson(*u.outputURL);
  return j;
}

}  // namespace

util::Result<Request> DecodeRequest(std::string_view json) {
  return json_detail::Decode<Request>(json, [](const json_detail::Json& doc) {
    const ObjectReader r(doc, "");
    Request req;
    r.Get("messageId", req.messageID);
    r.GetRecord("permission", req.permission, readPermission);
    r.GetRecord("scan", req.scan, readSingle<ScanTag>);
    r.GetRecord("rotate", req.rotate, readSingle<RotateTag>);
    r.GetRecord("verification", req.verification, readSingle<VerificationTag>);
    r.GetRecord("upload", req.upload, readUpload);
    r.Get("errorLogUrl", req.errorLogURL);
    r.Get("environment", req.environment);
    // The one key here spelled with an underscore; the others are camelCase.
    r.Get("encrypted_environment", req.encryptedEnvironment);
    r.Get("category", req.category);
    return req;
  });
}

// Looks at no other key, so a document whose "permission" has the wrong type fails in
// DecodeRequest but can still yield its ID here. Text that is not JSON fails in both.
util::Result<std::string> DecodeMessageID(std::string_view json) {
  return json_detail::Decode<std::string>(json, [](const json_detail::Json& doc) {
    std::string id;
    ObjectReader(doc, "").Get("messageId", id);
    return id;
  });
}

// Keys appear in the text in the order of these statements. Only messageId is unconditional: a
// request with just an ID and a category gives an object with those two keys.
std::string EncodeRequest(const Request& req) {
  OrderedJson j{{"messageId", req.messageID}};
  if (req.permission) j["permission"] = permissionJson(*req.permission);
  if (req.scan) j["scan"] = singleJson(*req.scan);
  if (req.rotate) j["rotate"] = singleJson(*req.rotate);
  if (req.verification) j["verification"] = singleJson(*req.verification);
  if (req.upload) j["upload"] = uploadJson(*req.upload);
  if (!req.errorLogURL.empty()) j["errorLogUrl"] = req.errorLogURL;
  if (!req.environment.empty()) j["environment"] = mapJson(req.environment);
  if (!req.encryptedEnvironment.empty()) j["encrypted_environment"] = mapJson(req.encryptedEnvironment);
  if (!req.category.empty()) j["category"] = req.category;
  return json_detail::Dump(j);
}

}  // namespace halvern::model
