#pragma once

#include <string>

#include "kit/bootstrap_endpoint.h"
#include "layout.h"
#include "util/error.h"

namespace halvern::devcloud {

// What a running cloud tells send: where its pieces listen. Written by up, read by send.
struct CloudInfo {
  int pid = 0;
  std::string tenant;
  std::string bootstrapURL;
  int mqttPort = 0;
  int storagePort = 0;
  std::string caFile;
  std::string responseFilter;  // every response topic of the tenant
  std::string token;           // what the bootstrap endpoint accepts (bench starts its own exchanges)
};

void SaveCloudInfo(const Layout& layout, const CloudInfo& info);
util::Result<CloudInfo> LoadCloudInfo(const Layout& layout);

// A client handed out by a bootstrap, with the two keys the service keeps for it: written as
// clients/<client id>.json and as clients/latest.json (readable by the owner only).
void SaveClient(const Layout& layout, const devkit::IssuedClient& client);
util::Result<devkit::IssuedClient> LoadClient(const std::filesystem::path& file);

}  // namespace halvern::devcloud
