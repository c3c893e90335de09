/*
 * Carries one request through its whole round trip: it loads the state of the running cloud and
 * its newest client, builds and seals the request, publishes it over MQTT and waits for the
 * matching response. What the storage endpoint wrote to disk is read only after that response.
 * Everything learnt is gathered in a SendReport and printed once at the end. The last scan's file
 * name is kept on disk between runs, which lets an upload follow a scan.
 */
#include "send.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "cloud_state.h"
#include "kit/files.h"
#include "logging/logger.h"
#include "model/request_json.h"
#include "request_builder.h"
#include "send_options.h"
#include "send_report.h"
#include "service_connection.h"
#include "storage_endpoint.h"

namespace halvern::devcloud {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kPublishTimeout = std::chrono::seconds(10);
// Beyond the script's own time limit: the broker's share of the round trip.
constexpr int kWaitMargin = 15;
// A request the broker cannot open gets no answer; this long shows that none comes.
constexpr int kWrongKeyWait = 10;
// Larger uploads are summarised, not printed.
constexpr std::size_t kShownUploadBytes = 4096;

// An explicit --wait wins over everything, then the short wait for a wrong key. Otherwise the
// smaller of script limit and expiry counts, plus the margin: --timeout 300 with the default
// expiry of 120 gives 135 seconds, --timeout 60 gives 75. An expiry of 0 means none and does not
// shorten the wait.
int waitSeconds(const SendOptions& options) {
  if (options.waitSeconds) return *options.waitSeconds;
  if (options.wrongKey) return kWrongKeyWait;
  std::int64_t expected =
      options.timeoutSeconds > 0 ? options.timeoutSeconds : model::kDefaultScriptTimeoutSeconds;
  if (options.expirySeconds > 0) expected = std::min<std::int64_t>(expected, options.expirySeconds);
  return static_cast<int>(expected) + kWaitMargin;
}

std::string describe(const SendOptions& options, const model::Request& r) {
  auto entry = [](const auto& sub) { return sub.resourceType + "/" + sub.name; };
  switch (options.kind) {
    case Kind::Checkout:
    case Kind::Checkin:
      if (r.permission) return r.permission->action + " " + entry(*r.permission);
      break;
    case Kind::Scan:
      if (r.scan) return "SCAN " + entry(*r.scan);
      break;
    case Kind::Rotate:
      if (r.rotate) return "ROTATE " + entry(*r.rotate);
      break;
    case Kind::Verify:
      if (r.verification) return "VERIFICATION " + entry(*r.verification);
      break;
    case Kind::Upload:
      if (r.upload) return "UPLOAD " + r.upload->filename;
      break;
  }
  return "?";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The client whose response topic this is: <root>/<tenant>/<client id>/responses.
std::string clientOfTopic(const std::string& topic) {
  // Takes the part between the last two slashes: in "r/t/abc/responses" they stand at 7 and 3, so
  // three characters from position 4 give "abc". A topic with fewer than two slashes gives an
  // empty id.
  const auto end = topic.rfind('/');
  const auto start = end == std::string::npos ? std::string::npos : topic.rfind('/', end - 1);
  if (start == std::string::npos) return {};
  return topic.substr(start + 1, end - start - 1);
}

// The cast to unsigned lets bytes from 0x80 up pass, so UTF-8 text counts as printable; where char
// is signed they would otherwise compare as below 0x20.
bool printable(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == '\0' || (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t');
  });
}

void readUpload(const Layout& layout, const std::string& id, SendReport& report) {
  const auto dir = layout.Uploads() / id;
  const auto text = devkit::ReadFile(dir / kUploadRecord);
  if (text.empty()) return;
  // Parsing with exceptions off gives a discarded value for malformed JSON, and the report then
  // simply has no upload part.
  auto record = nlohmann::ordered_json::parse(text, nullptr, false);
  if (record.is_discarded()) return;
  if (record.contains("file")) {
    const auto content = devkit::ReadFile(dir / record["file"]["filename"].get<std::string>());
    if (content.size() <= kShownUploadBytes && printable(content)) report.uploadContent = content;
  }
  report.upload = std::move(record);
}

int fail(const std::string& message) {
  fmt::print(stderr, "halvern-devcloud: {}\n", message);
  return 1;
}

}  // namespace

int Send(const std::vector<std::string>& args) {
  auto parsed = ParseSendOptions(args);
  if (!parsed) {
    fmt::print(stderr, "halvern-devcloud: {}\n{}", parsed.error().Text(), kSendUsage);
    return 2;
  }
  const SendOptions& options = *parsed;
  // The MQTT library's own records would only clutter the answer; failures come back as errors.
  logging::SetDefault(nullptr);
  const Layout layout(options.dir);
  auto cloud = LoadCloudInfo(layout);
  if (!cloud) return fail(cloud.error().Text());
  auto client = LoadClient(layout.LatestClient());
  if (!client) {
    return fail("no broker has bootstrapped with the local cloud in " + layout.Dir().string() +
                " yet: start one with HALVERN_BROKER_CONFIG=" + layout.ConfigFile().string() +
                " halvern-broker run");
  }

  std::string uploadFile = options.file;
  if (options.kind == Kind::Upload && uploadFile.empty()) {
    uploadFile = trimmed(devkit::ReadFile(layout.LastScan()));
    if (uploadFile.empty()) return fail("nothing to upload: send a scan first, or name a file with --file");
  }
  auto built = BuildRequest(options, *client, cloud->storagePort, uploadFile);
  if (!built) return fail(built.error().Text());
  const auto& request = built->request;

  // The wrong key goes into a copy, and only as its message key. Secret environment values were
  // already sealed with the real credential key, and responses are opened with keys loaded from
  // the client files.
  devkit::IssuedClient sealer = *client;
  if (options.wrongKey) {
    auto other = crypto::NewSecurer();
    if (!other) return fail(other.error().Text());
    sealer.messageSecurer = *other;
  }
  auto payload = devkit::SealRequest(sealer, model::EncodeRequest(request));
  if (!payload) return fail(payload.error().Text());

  // Open also subscribes to the response topics. This has to come before the publish, or a quick
  // response could be missed.
  auto connection =
      ServiceConnection::Open(cloud->mqttPort, cloud->caFile, cloud->responseFilter, kConnectTimeout);
  if (!connection) return fail(connection.error().Text());
  // Taken before the publish, so the reported time includes any retries there. The wait limit
  // starts only afterwards, so the reported time can exceed it.
  const auto sentAt = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> expiry;
  if (options.expirySeconds > 0) expiry = options.expirySeconds;
  if (auto published = (*connection)->Publish(client->info.requestTopic, *payload, expiry, kPublishTimeout);
      !published)
    return fail(published.error().Text());

  SendReport report{
      .what = describe(options, request), .clientID = client->info.clientID, .messageID = request.messageID};
  report.waitLimitSeconds = waitSeconds(options);
  // Responses may come from any of the broker's clients (a rotation hands over): each is opened
  // with the keys of the client whose topic carried it.
  std::map<std::string, std::optional<devkit::IssuedClient>> clients;
  auto open = [&](const mqtt5::Publish& p) -> std::optional<devkit::OpenedResponse> {
    const auto id = clientOfTopic(p.topic);
    // Each client file is read at most once. A failed load is remembered as nullopt, and further
    // messages from that client are passed over.
    if (!clients.contains(id)) {
      auto loaded = LoadClient(layout.ClientFile(id));
      clients[id] = loaded ? std::optional(*loaded) : std::nullopt;
    }
    if (!clients[id]) return std::nullopt;
    auto opened = devkit::OpenResponse(*clients[id], p.payload);
    // The response filter may also bring answers to other requests; the message id picks out the
    // one to this request.
    if (!opened || opened->response.messageID != request.messageID) return std::nullopt;
    return *opened;
  };
  auto message = (*connection)
                     ->WaitFor([&](const mqtt5::Publish& p) { return open(p).has_value(); },
                               std::chrono::seconds(report.waitLimitSeconds));
  report.waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt);
  // Closes the MQTT connection before the files are read. The message is a copy, so it can still
  // be opened below.
  connection->reset();

  if (message) {
    report.respondedBy = clientOfTopic(message->topic);
    // The wait only reported that a message matched, so it is opened a second time here to get the
    // contents.
    report.response = open(*message);
  }
  if (report.response) {
    const auto& r = report.response->response;
    // Only a successful scan that names a file replaces the remembered output; after a failed one
    // the earlier name stays.
    if (options.kind == Kind::Scan && r.status == model::Status::Success && !r.filename.empty())
      devkit::ReplaceFile(layout.LastScan(), r.filename + "\n");
    if (options.kind == Kind::Upload) {
      readUpload(layout, built->uploadID, report);
      // The broker deletes what it uploaded: the next upload needs a new scan.
      if (r.status == model::Status::Success && trimmed(devkit::ReadFile(layout.LastScan())) == uploadFile)
        std::filesystem::remove(layout.LastScan());
    }
    const auto errorFile = layout.Errors() / (request.messageID + ".txt");
    if (std::filesystem::exists(errorFile)) report.errorLog = devkit::ReadFile(errorFile);
  }
  fmt::print("{}", options.json ? JsonReport(report) : ReadableReport(report));
  std::fflush(stdout);
  return report.response && report.response->response.status == model::Status::Success ? 0 : 1;
}

}  // namespace halvern::devcloud
