/*
 * Splits a data URL at its first comma into a media type and a payload, percent-decodes the
 * payload through libcurl, then base64-decodes it if the type ends in the marker. For
 * "data:;base64,SGk=" the comma is at 12, the type part is ";base64", and the result is
 * "text/plain;charset=US-ASCII" with the body "Hi".
 */
#include "data_url.hpp"

#include <algorithm>
#include <limits>

#include "base64.hpp"

namespace vqr::http {

Expected<DataUrl, std::string> decode_data_url(const lazy::Curl& curl, std::string_view url) {
  const auto comma = url.find(',');
  if (url.size() < 5 || comma == std::string_view::npos) {
    return Unexpected(std::string("invalid data url"));
  }
  std::string meta(url.substr(5, comma - 5));
  std::string_view payload = url.substr(comma + 1);
  // The fragment is cut before unescaping, so an escaped "%23" stays part of the data.
  const auto hash = payload.find('#');
  if (hash != std::string_view::npos) payload = payload.substr(0, hash);

  bool is_base64 = false;
  std::string lowered = meta;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The marker is matched on the lowered copy but cut from meta, which keeps the type's own letter
  // case.
  if (lowered.size() >= 7 && lowered.compare(lowered.size() - 7, 7, ";base64") == 0) {
    is_base64 = true;
    meta.resize(meta.size() - 7);
  }
  while (!meta.empty() && meta.front() == ' ') meta.erase(0, 1);
  // Parameters without a type keep their text: ";charset=utf-8" becomes
  // "text/plain;charset=utf-8".
  if (meta.empty() || meta.front() == ';')
    meta = "text/plain" + (meta.empty() ? ";charset=US-ASCII" : meta);

  // curl_easy_unescape reads a length of 0 as "up to the first NUL", which
  // would run past an empty payload into whatever follows it.
  std::string decoded;
  if (!payload.empty()) {
    if (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return Unexpected(std::string("invalid data url"));
    int len = 0;
    char* raw = curl.easy_unescape(nullptr, payload.data(), static_cast<int>(payload.size()), &len);
    if (!raw) return Unexpected(std::string("invalid data url"));
    decoded.assign(raw, static_cast<std::size_t>(len));
    curl.free(raw);
  }
  if (!is_base64) return DataUrl{std::move(meta), std::move(decoded)};
  auto bytes = base64_decode(decoded);
  if (!bytes) return Unexpected(std::string("invalid base64 in data url"));
  return DataUrl{std::move(meta), std::move(*bytes)};
}

}  // namespace vqr::http
