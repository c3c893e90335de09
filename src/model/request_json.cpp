#include "model/request_json.h"

#include "model/json_read.h"

namespace halvern::model {
namespace {

using json_detail::ObjectReader;
using json_detail::OrderedJson;

void readPreSigned(const ObjectReader& r, PreSignedOutputData& d) {
  r.Get("url", d.URL);
  r.Get("fields", d.Fields);
}

void readPermission(const ObjectReader& r, PermissionRequest& p) {
  r.Get("name", p.Name);
  r.Get("permissionId", p.ID);
  r.Get("resourceType", p.ResourceType);
  r.Get("action", p.Action);
  r.Get("isDraft", p.Draft);
  r.Get("scriptUrl", p.ScriptURL);
  r.Get("version", p.Version);
  r.Get("hash", p.Hash);
  r.Get("timeout", p.ScriptTimeout);
}

template <typename Tag>
void readSingle(const ObjectReader& r, SingleActionRequest<Tag>& s) {
  r.Get("name", s.Name);
  r.Get("resourceType", s.ResourceType);
  r.Get("action", s.Action);
  r.Get("scriptUrl", s.ScriptURL);
  r.Get("hash", s.Hash);
  r.Get("timeout", s.ScriptTimeout);
}

void readUpload(const ObjectReader& r, UploadRequest& u) {
  r.Get("action", u.Action);
  r.Get("filename", u.Filename);
  r.GetRecord("outputUrl", u.OutputURL, readPreSigned);
}

OrderedJson mapJson(const StringMap& m) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

OrderedJson preSignedJson(const PreSignedOutputData& d) {
  OrderedJson j{{"url", d.URL}};
  if (!d.Fields.empty()) j["fields"] = mapJson(d.Fields);
  return j;
}

OrderedJson permissionJson(const PermissionRequest& p) {
  return {{"name", p.Name},       {"permissionId", p.ID}, {"resourceType", p.ResourceType},
          {"action", p.Action},   {"isDraft", p.Draft},   {"scriptUrl", p.ScriptURL},
          {"version", p.Version}, {"hash", p.Hash},       {"timeout", p.ScriptTimeout}};
}

template <typename Tag>
OrderedJson singleJson(const SingleActionRequest<Tag>& s) {
  return {{"name", s.Name},     {"resourceType", s.ResourceType},
          {"action", s.Action}, {"scriptUrl", s.ScriptURL},
          {"hash", s.Hash},     {"timeout", s.ScriptTimeout}};
}

OrderedJson uploadJson(const UploadRequest& u) {
  OrderedJson j{{"action", u.Action}, {"filename", u.Filename}};
  if (u.OutputURL) j["outputUrl"] = preSignedJson(*u.OutputURL);
  return j;
}

}  // namespace

util::Result<Request> DecodeRequest(std::string_view json) {
  return json_detail::Decode<Request>(json, [](const json_detail::Json& doc) {
    const ObjectReader r(doc, "");
    Request req;
    r.Get("messageId", req.MessageID);
    r.GetRecord("permission", req.Permission, readPermission);
    r.GetRecord("scan", req.Scan, readSingle<ScanTag>);
    r.GetRecord("rotate", req.Rotate, readSingle<RotateTag>);
    r.GetRecord("verification", req.Verification, readSingle<VerificationTag>);
    r.GetRecord("upload", req.Upload, readUpload);
    r.Get("errorLogUrl", req.ErrorLogURL);
    r.Get("environment", req.Environment);
    r.Get("encrypted_environment", req.EncryptedEnvironment);
    r.Get("category", req.Category);
    return req;
  });
}

util::Result<std::string> DecodeMessageID(std::string_view json) {
  return json_detail::Decode<std::string>(json, [](const json_detail::Json& doc) {
    std::string id;
    ObjectReader(doc, "").Get("messageId", id);
    return id;
  });
}

std::string EncodeRequest(const Request& req) {
  OrderedJson j{{"messageId", req.MessageID}};
  if (req.Permission) j["permission"] = permissionJson(*req.Permission);
  if (req.Scan) j["scan"] = singleJson(*req.Scan);
  if (req.Rotate) j["rotate"] = singleJson(*req.Rotate);
  if (req.Verification) j["verification"] = singleJson(*req.Verification);
  if (req.Upload) j["upload"] = uploadJson(*req.Upload);
  if (!req.ErrorLogURL.empty()) j["errorLogUrl"] = req.ErrorLogURL;
  if (!req.Environment.empty()) j["environment"] = mapJson(req.Environment);
  if (!req.EncryptedEnvironment.empty()) j["encrypted_environment"] = mapJson(req.EncryptedEnvironment);
  if (!req.Category.empty()) j["category"] = req.Category;
  return json_detail::Dump(j);
}

}  // namespace halvern::model
