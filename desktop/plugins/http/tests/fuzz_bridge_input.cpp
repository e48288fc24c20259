// The bridge's parsers of page input: URL admission, data URLs and the form
// of a URL the log shows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data_url.hpp"
#include "scope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vqr::lazy::Curl& curl = *vqr::lazy::libcurl().value();
  static const vqr::http::UrlScope scope(
      curl, {"http://127.0.0.1:8080", "http://localhost:8080", "https://app.m.example:30333"});
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vqr::http::loggable_url(curl, text);
  auto admitted = scope.admit(text);
  if (admitted && admitted->data) (void)vqr::http::decode_data_url(curl, text);
  return 0;
}
