#pragma once

#include <string>
#include <string_view>

#include "vqr/base/expected.hpp"
#include "vqr/lazy/curl.hpp"

namespace vqr::http {

struct DataUrl {
  std::string mime;  // "text/plain;charset=US-ASCII" when the URL names none
  std::string body;
};

// Decodes "data:[<mediatype>][;base64],<data>". Fails with a display text.
Expected<DataUrl, std::string> decode_data_url(const lazy::Curl& curl, std::string_view url);

}  // namespace vqr::http
