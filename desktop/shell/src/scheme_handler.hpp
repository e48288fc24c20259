#pragma once

// The private scheme: answers the web view's requests for vqr://localhost/…
// from the embedded asset table.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "vqr/shell/assets.hpp"

namespace spdlog {
class logger;
}

namespace vqr::shell {

class SchemeHandler {
 public:
  SchemeHandler(AssetTable assets, std::string policy);

  // Registers the scheme on `context`, secure and CORS-enabled. The handler
  // must outlive every request the context hands it, so it is installed on a
  // context its owner releases first.
  void install(WebKitWebContext* context);

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer data);
  void answer(WebKitURISchemeRequest* request) const;

  AssetTable assets_;
  std::string policy_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace vqr::shell
