/*
 * Receives files over HTTPS and writes them below the layout's folders, and builds the URLs that
 * lead to its two routes. The id captured from the path picks the upload's folder or names the
 * error log. The handlers share no state beyond their own copies of the layout, so what arrived
 * can be read only from disk. The routes are registered before the server starts, so the first
 * request already finds them.
 */
#include "storage_endpoint.h"

#include <nlohmann/json.hpp>

#include "kit/files.h"
#include "say.h"

namespace halvern::devcloud {
namespace {

// Identifiers become file names: nothing that could leave the folder.
constexpr const char* kIdPattern = R"(([A-Za-z0-9_.-]+))";

// Keeps only the last path component of the client's file name: "scans/a.pdf" gives "a.pdf", while
// "scans/" has none and gives "upload".
std::string safeFileName(const std::string& name) {
  auto base = std::filesystem::path(name).filename().string();
  if (base.empty() || base == "." || base == "..") return "upload";
  return base;
}

}  // namespace

std::string UploadURL(int port, const std::string& id) {
  return "https://127.0.0.1:" + std::to_string(port) + "/upload/" + id;
}

std::string ErrorLogURL(int port, const std::string& id) {
  return "https://127.0.0.1:" + std::to_string(port) + "/errors/" + id;
}

StorageEndpoint::StorageEndpoint(const devkit::LocalCA& ca, const Layout& layout)
    : server_(std::make_unique<devkit::HttpsServer>(ca.Issue("storage"))) {
  auto& raw = server_->Raw();
  raw.Post(std::string("/upload/") + kIdPattern,
           [layout](const httplib::Request& req, httplib::Response& res) {
             const std::string id = req.matches[1];
             if (!req.is_multipart_form_data()) {
               res.status = 400;
               res.set_content("expected a multipart form", "text/plain");
               return;
             }
             nlohmann::ordered_json record{{"fields", nlohmann::ordered_json::object()}};
             const auto dir = layout.Uploads() / id;
             for (const auto& [name, part] : req.files) {
               // A part without a file name is a plain form field; if a name repeats, the last
               // value stays.
               if (part.filename.empty()) {
                 record["fields"][name] = part.content;
                 continue;
               }
               const auto file = safeFileName(part.filename);
               devkit::WriteFile(dir / file, part.content);
               record["file"] = {{"field", name},
                                 {"filename", file},
                                 {"content_type", part.content_type},
                                 {"size", part.content.size()}};
             }
             // Written after the parts, so in a fresh folder the record appears only once the file
             // it names is there.
             devkit::ReplaceFile(dir / kUploadRecord, record.dump(2) + "\n");
             // The contains check matters: a form of fields alone has no "file" entry to read a
             // name from.
             Say("upload " + id + " received" +
                 (record.contains("file") ? " (" + record["file"]["filename"].get<std::string>() + ")"
                                          : std::string()));
             res.status = 204;
           });
  raw.Put(std::string("/errors/") + kIdPattern,
          [layout](const httplib::Request& req, httplib::Response& res) {
            const std::string id = req.matches[1];
            devkit::ReplaceFile(layout.Errors() / (id + ".txt"), req.body);
            Say("error output of " + id + " received (" + std::to_string(req.body.size()) + " bytes)");
            res.status = 200;
          });
  server_->Start();
}

}  // namespace halvern::devcloud
