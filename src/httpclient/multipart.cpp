#include "httpclient/multipart.h"

#include <fmt/format.h>

namespace halvern::httpclient {

util::Result<MimeBody> BuildForm(CURL* handle, const std::vector<FormPart>& parts) {
  MimeBody mime(curl_mime_init(handle), &curl_mime_free);
  for (const FormPart& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    CURLcode rc = curl_mime_name(p, part.name.c_str());
    if (rc == CURLE_OK) rc = curl_mime_data(p, part.data.data(), part.data.size());
    if (rc == CURLE_OK && part.filename) rc = curl_mime_filename(p, part.filename->c_str());
    if (rc == CURLE_OK && part.contentType) rc = curl_mime_type(p, part.contentType->c_str());
    if (rc != CURLE_OK) return util::Fail(fmt::format("form part {}: {}", part.name, curl_easy_strerror(rc)));
  }
  return mime;
}

}  // namespace halvern::httpclient
