#include "httpclient/uploader.h"

#include <filesystem>

#include "httpclient/file_read.h"
#include "logging/logger.h"

namespace halvern::httpclient {

UploadResult Uploader::Send(const model::PreSignedOutputData& target, const std::string& path) const {
  std::vector<FormPart> form;
  for (const auto& [name, value] : target.Fields) form.push_back(FormPart{.Name = name, .Data = value});

  auto content = ReadWholeFile(path);
  if (!content) return {false, content.error()};
  form.push_back(FormPart{.Name = "file",
                          .Data = std::move(*content),
                          .Filename = std::filesystem::path(path).filename().string(),
                          .ContentType = "application/octet-stream"});

  auto request = NewRequest("POST", target.URL);
  if (!request) return {false, util::Error::Wrap("build upload request", request.error())};
  request->Form = std::move(form);

  auto response = client_.Do(*request);
  if (!response) {
    logging::Error("Upload of scan output file failed", {{"file", path}, {"error", response.error()}});
    return {false, response.error()};
  }
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    logging::Error("Upload of scan output file failed",
                   {{"status", response->StatusCode}, {"response", response->Body}});
    return {false, std::nullopt};
  }
  return {true, std::nullopt};
}

}  // namespace halvern::httpclient
