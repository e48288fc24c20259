/*
 * Turns the outcome of an asset lookup into a complete reply: an error becomes a plain-text
 * message with its status, and a success takes over the asset's type and bytes.
 */
#include "vqr/shell/asset_response.hpp"

namespace vqr::shell {

AssetResponse asset_response(Expected<ServedAsset, AssetError> served, std::string_view policy) {
  AssetResponse out;
  if (!served) {
    switch (served.error().kind) {
      case AssetError::Kind::NotFound:
        out.status = 404;
        break;
      case AssetError::Kind::Corrupt:
        out.status = 500;
        break;
    }
    out.mime = "text/plain; charset=utf-8";
    out.headers.emplace_back("Cache-Control", "no-store");
    out.body = std::make_shared<const std::string>(served.error().display());
    return out;
  }
  out.mime = std::move(served->mime);
  if (served->document) out.headers.emplace_back("Content-Security-Policy", std::string(policy));
  out.headers.emplace_back("Cache-Control",
                           served->immutable ? "public, max-age=31536000, immutable" : "no-store");
  // Moves the shared pointer, not the text, so the reply refers to the same bytes as the table's
  // cache.
  out.body = std::move(served->bytes);
  return out;
}

}  // namespace vqr::shell
