/*
 * Fetches a script over HTTP and publishes it in the cache in one step. Download streams the body
 * through FileSink into a temporary file, checks its digest, sets its mode and only then renames
 * it to the destination. The sink owns the temporary file until Release; from then on each failing
 * step has to delete it itself, which is why the helpers take the path and throw.
 */
#include "script/retriever.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "logging/logger.h"
#include "model/broker_error.h"
#include "platform/file_read.h"
#include "script/temp_file.h"
#include "util/redact_url.h"
#include "util/utf8_path.h"

namespace halvern::script {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message, std::optional<util::Error> cause = std::nullopt) {
  throw model::BrokerError(message, model::Status::Fail, model::ErrorReason::ActionScriptRetrieval,
                           std::move(cause));
}

// Writes the body of a 200 answer into a fresh temporary file beside the destination, which it
// deletes unless the caller takes it over.
class FileSink : public httpclient::ResponseHandler {
 public:
  explicit FileSink(std::string destination) : destination_(std::move(destination)) {}
  ~FileSink() override {
    // Nothing to delete if no file was created or Release has already handed it over.
    if (!file_) return;
    // Closed before removal because Windows does not delete a file that is held open without
    // delete sharing.
    file_->Close();
    std::error_code ignored;
    fs::remove(util::FromUtf8(file_->Path()), ignored);
  }

  // The head is stored before any decision, so Download can tell a refused answer from no answer
  // at all. Returning false declines the body, either for a status other than 200 or because the
  // file could not be created.
  bool OnHead(const httpclient::ResponseHead& head) override {
    head_ = head;
    if (head.statusCode != 200) return false;
    auto file = CreateTempFile(destination_);
    if (!file) {
      createError_ = file.error();
      return false;
    }
    file_ = std::move(*file);
    return true;
  }

  // Relies on OnHead having returned true, since file_ is null otherwise.
  util::Status OnBody(std::string_view chunk) override { return file_->Write(chunk); }

  // Closes the file and hands it over: the sink no longer deletes it.
  std::string Release() {
    file_->Close();
    std::string path = file_->Path();
    // Dropping the object here is what disarms the destructor's deletion; the path was copied
    // first because it lives in that object.
    file_.reset();
    return path;
  }

  const std::optional<httpclient::ResponseHead>& Head() const { return head_; }
  const std::optional<util::Error>& CreateError() const { return createError_; }

 private:
  std::string destination_;
  std::optional<httpclient::ResponseHead> head_;
  std::optional<util::Error> createError_;
  std::unique_ptr<TempFile> file_;
};

// Writes the high half of each byte first, so 0xA7 becomes "a7". A SHA-512 digest of 64 bytes
// gives 128 characters.
std::string lowerHex(const unsigned char* data, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

// Texts of different length compare unequal. The unsigned char parameters keep negative char
// values away from std::tolower, which is undefined for them.
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

void DeleteAndThrow(const std::string& path, const std::string& message, std::optional<util::Error> cause) {
  std::error_code ec;
  // remove also returns false when the file was already gone; only a set error code is logged, and
  // the caller's message is thrown either way.
  if (!fs::remove(util::FromUtf8(path), ec) && ec) logging::Error("Unable to delete file", {{"file", path}});
  fail(message, std::move(cause));
}

void VerifyChecksum(const std::string& path, const std::string& expected, const std::string& shownPath) {
  std::FILE* file = platform::OpenForReading(path);
  if (file == nullptr) {
    util::Error err = platform::OSError(errno);
    DeleteAndThrow(path, fmt::format("open file for checksum: {}", err.Text()), err);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr);
  std::vector<char> buffer(std::size_t{64} * 1024);
  // Hashes in blocks of 64 KiB, so memory use does not grow with the script. A count of zero means
  // end of file or an error, which ferror tells apart below.
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file)) {
    EVP_DigestUpdate(md.get(), buffer.data(), n);
  }
  if (std::ferror(file)) {
    // errno is captured before fclose, which may overwrite it.
    util::Error err = platform::OSError(errno);
    std::fclose(file);
    DeleteAndThrow(path, fmt::format("read file for checksum: {}", err.Text()), err);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string computed = lowerHex(digest, len);
  // The file has to be closed before a mismatch deletes it, for the sake of Windows.
  std::fclose(file);
  if (!equalFold(computed, expected)) {
    DeleteAndThrow(
        path, fmt::format("Calculated hash: {} does not match checksum: {} of downloaded command script: {}",
                          computed, expected, shownPath));
  }
}

void MakeExecutable(const std::string& path, const std::string& shownPath) {
  std::error_code ec;
  // The replace option sets exactly these bits, widening the owner-only mode that mkostemp gives a
  // new file.
  fs::permissions(util::FromUtf8(path),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  if (ec) {
    fs::remove(util::FromUtf8(path), ec);
    fail(fmt::format("Unable to make downloaded permission action script: {} executable.", shownPath),
         util::Error(ec.message()));
  }
}

void Retriever::Download(const std::string& destination, const std::string& url) const {
  auto request = httpclient::NewRequest("GET", url);
  if (!request)
    fail(fmt::format("build request for {}: {}", util::RedactURL(url), request.error().Text()),
         request.error());
  request->headers.emplace_back("Accept", "application/octet-stream");

  FileSink sink(destination);
  util::Status sent = client.Stream(*request, sink);
  const auto& head = sink.Head();
  // The outcomes are tested from the earliest stage to the latest: no head, wrong status, file not
  // created, body cut short. A refusal by OnHead is therefore reported by its own reason and not
  // as a failed stream.
  if (!head) {
    std::string cause = sent ? "no answer" : sent.error().Text();
    fail(
        fmt::format("Unable to download permission script: {}. Unexpected exception caught with message: {}.",
                    util::RedactURL(url), cause),
        sent ? util::Error(cause) : sent.error());
  }
  if (head->statusCode != 200) {
    fail(fmt::format("Unable to download permission script: {}. HTTP GET failed with status code: {}.",
                     util::RedactURL(url), head->statusCode));
  }
  if (const auto& createError = sink.CreateError()) {
    fail(fmt::format("create file {}: {}", destination, createError->Text()), createError);
  }
  if (!sent) {
    // The sink's destructor deletes the partial file.
    fail(fmt::format("write file {}: {}", destination, sent.error().Text()), sent.error());
  }
  // A 200 head and no creation error mean that the sink holds a file here.
  std::string temp = sink.Release();

  // Without a digest header, or with an empty one, the comparison is skipped. The destination is
  // passed along so that messages name the script and not its temporary file.
  if (std::string digest = head->Get(kDigestHeader); !digest.empty()) {
    VerifyChecksum(temp, digest, destination);
  }
  MakeExecutable(temp, destination);
  std::error_code ec;
  // Both names lie in the same directory, so the rename stays within one file system and needs no
  // copying.
  fs::rename(util::FromUtf8(temp), util::FromUtf8(destination), ec);
  if (ec)
    DeleteAndThrow(temp, fmt::format("write file {}: {}", destination, ec.message()),
                   util::Error(ec.message()));
}

}  // namespace halvern::script
