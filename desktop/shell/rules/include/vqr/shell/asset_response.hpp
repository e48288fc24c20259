#pragma once

// What the private scheme answers for one request, decided without WebKit:
// the status, the content type, the headers and the body.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vqr/shell/assets.hpp"

namespace vqr::shell {

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;
};

// A served asset answers 200 with its bytes; the document also carries
// `policy` as its Content-Security-Policy. Content-hashed files may be kept
// by the web view for good; everything else, the document first, is fetched
// again each time, so a new build shows at once. A path nothing serves answers 404
// and an entry that does not decompress 500, each with the error's text.
AssetResponse asset_response(Expected<ServedAsset, AssetError> served, std::string_view policy);

}  // namespace vqr::shell
