#pragma once

#include <memory>
#include <string>

#include "kit/https_server.h"
#include "kit/local_ca.h"
#include "layout.h"

namespace halvern::devcloud {

// The service's storage on one machine, over HTTPS on 127.0.0.1: it takes the broker's scan
// uploads (a multipart POST to /upload/<id>) into uploads/<id>/, and failed scripts' error
// output (a PUT to /errors/<id>) into errors/<id>.txt.
class StorageEndpoint {
 public:
  StorageEndpoint(const devkit::LocalCA& ca, const Layout& layout);
  int Port() const { return server_->Port(); }

 private:
  std::unique_ptr<devkit::HttpsServer> server_;
};

// The addresses that send names in its requests.
std::string UploadURL(int port, const std::string& id);
std::string ErrorLogURL(int port, const std::string& id);

// What an upload left: upload.json (form fields, file name, size) beside the file itself.
inline constexpr const char* kUploadRecord = "upload.json";

}  // namespace halvern::devcloud
