/*
 * Turns a running cloud's addresses and an issued client's keys into JSON files and back. Saving
 * goes through devkit::ReplaceFile, so a reader meets a finished file; loading goes through
 * devkit::ReadFile, where a missing and an empty file look alike and both become an error. The
 * loaders catch the JSON library's exceptions and return them as failed results, while exceptions
 * from saving reach the caller. The key names tie each save to its load, so change both together.
 */
#include "cloud_state.h"

#include <nlohmann/json.hpp>

#include "kit/files.h"

namespace halvern::devcloud {
namespace {

constexpr int kOwnerOnly = 0600;

}  // namespace

void SaveCloudInfo(const Layout& layout, const CloudInfo& info) {
  const nlohmann::ordered_json j{{"pid", info.pid},
                                 {"tenant", info.tenant},
                                 {"bootstrap_url", info.bootstrapURL},
                                 {"mqtt_port", info.mqttPort},
                                 {"storage_port", info.storagePort},
                                 {"ca_file", info.caFile},
                                 {"response_filter", info.responseFilter},
                                 {"token", info.token}};
  devkit::ReplaceFile(layout.CloudFile(), j.dump(2) + "\n");
}

util::Result<CloudInfo> LoadCloudInfo(const Layout& layout) {
  const auto text = devkit::ReadFile(layout.CloudFile());
  if (text.empty()) {
    return util::Fail("no local cloud in " + layout.Dir().string() + ": start one with halvern-devcloud up " +
                      layout.Dir().string());
  }
  try {
    const auto j = nlohmann::json::parse(text);
    // at() throws on an absent key and get() on a wrong type, and both end in the catch below.
    // Only the token falls back to empty text, so a file without one still loads.
    return CloudInfo{.pid = j.at("pid").get<int>(),
                     .tenant = j.at("tenant").get<std::string>(),
                     .bootstrapURL = j.at("bootstrap_url").get<std::string>(),
                     .mqttPort = j.at("mqtt_port").get<int>(),
                     .storagePort = j.at("storage_port").get<int>(),
                     .caFile = j.at("ca_file").get<std::string>(),
                     .responseFilter = j.at("response_filter").get<std::string>(),
                     .token = j.value("token", std::string())};
  } catch (const nlohmann::json::exception& e) {
    return util::Fail("read " + layout.CloudFile().string() + ": " + e.what());
  }
}

void SaveClient(const Layout& layout, const devkit::IssuedClient& client) {
  // The encoded connection info is parsed first so that it nests as an object instead of as quoted
  // text; LoadClient dumps it again for the decoder. Both securers must be set, since their keys
  // are read here.
  const nlohmann::ordered_json j{
      {"index", client.index},
      {"connection_info", nlohmann::json::parse(model::EncodeConnectionInfo(client.info))},
      {"message_key", client.messageSecurer->B64SecretKey()},
      {"credential_key", client.credentialSecurer->B64SecretKey()}};
  const auto text = j.dump(2) + "\n";
  devkit::ReplaceFile(layout.ClientFile(client.info.clientID), text, kOwnerOnly);
  // The same text again, not a link: the latest client can be loaded without knowing its id.
  devkit::ReplaceFile(layout.LatestClient(), text, kOwnerOnly);
}

util::Result<devkit::IssuedClient> LoadClient(const std::filesystem::path& file) {
  const auto text = devkit::ReadFile(file);
  if (text.empty()) return util::Fail("no client in " + file.string());
  try {
    const auto j = nlohmann::json::parse(text);
    auto info = model::DecodeConnectionInfo(j.at("connection_info").dump());
    if (!info) return util::Wrap("read " + file.string(), info.error());
    // Only the keys are on disk, so both securers are rebuilt from them. An unusable key ends the
    // load with the file's name in the error.
    auto message = crypto::NewSecurerFromKey(j.at("message_key").get<std::string>());
    if (!message) return util::Wrap("read " + file.string(), message.error());
    auto credential = crypto::NewSecurerFromKey(j.at("credential_key").get<std::string>());
    if (!credential) return util::Wrap("read " + file.string(), credential.error());
    return devkit::IssuedClient{.index = j.at("index").get<int>(),
                                .info = std::move(*info),
                                .messageSecurer = *message,
                                .credentialSecurer = *credential};
  } catch (const nlohmann::json::exception& e) {
    return util::Fail("read " + file.string() + ": " + e.what());
  }
}

}  // namespace halvern::devcloud
