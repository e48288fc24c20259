// libFuzzer target: the log's filter of outside text.
//
// Any input: the filtered line is one line without control characters and
// at most four times as long; masking alone reads each byte a bounded number
// of times, is at most twice as long and changes nothing when run again on
// its own output.
//
// The input also places a credential in one of the forms the bridge, the
// updater and the servers write (the first byte picks the form, the second
// how many of the following bytes vary the credential), between a line of
// the remaining text before it and the rest after it. The line before has
// its quotes, backslashes and brackets blanked, so that it cannot leave a
// string or an object open into the credential's line. The credential must
// not survive: every copy in the output is one the text around it brought.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/safe_text.hpp"
#include "logging/secret_mask.hpp"

namespace {

using vqr::desktop::logging::mask_secrets;
using vqr::desktop::logging::safe_log_text;

// Starts every credential: no key ends in it and no escape writes it.
constexpr std::string_view kMarker = "Zq7Mk9";
constexpr std::string_view kCredentialBytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-";

// "$" stands for the credential.
constexpr std::string_view kForms[] = {
    "Authorization: Bearer $",
    "Authorization=Basic $ and more",
    R"([["Authorization","Basic $"],["Cookie","sid=$"]])",
    R"(Cookie: sid="$"; theme=dark)",
    R"(Proxy-Authorization: Digest username="u", response="$", nonce="n")",
    "password = $",
    R"({"refresh_token":"$","id_token":"$","api_token":"$","client_secret":"$"})",
    R"({"newPassword":"$","oldPassword" : "$"})",
    "X-Auth-Token: $\r\nX-Api-Key: $",
    R"({"token":{"v":"$","w":["$"]},"apiKey":["$"]})",
    "GET https://agent:$@api.example:30333/x failed",
    R"({"payload":"{\"password\":\"$\",\"n\":1}"})",
    "{'password': '$'}",
    "GET /x?access_token=$&page=2",
    "sent bearer $ and more",
    "Set-Cookie: sid=$; Path=/",
};

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

std::string placed(std::string_view form, std::string_view credential) {
  std::string out;
  for (const char c : form) {
    if (c == '$') {
      out += credential;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void check_any_text(std::string_view text) {
  const std::string shown = safe_log_text(text);
  if (shown.size() > 4 * text.size()) std::abort();
  for (const char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) std::abort();
  }
  std::size_t reads = 0;
  const std::string masked = mask_secrets(text, &reads);
  if (reads > vqr::desktop::logging::kMaxReadsPerByte * text.size()) std::abort();
  if (masked.size() > 2 * text.size()) std::abort();
  if (mask_secrets(masked) != masked) std::abort();
}

void check_credential(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::string_view form = kForms[data[0] % std::size(kForms)];
  const std::size_t varied = std::min<std::size_t>(data[1] % 17, size - 2);
  std::string credential(kMarker);
  for (std::size_t i = 0; i < varied; ++i) {
    credential.push_back(kCredentialBytes[data[2 + i] % kCredentialBytes.size()]);
  }
  const std::string_view rest(reinterpret_cast<const char*>(data + 2 + varied), size - 2 - varied);
  std::string before(rest.substr(0, rest.size() / 2));
  std::replace_if(
      before.begin(), before.end(),
      [](char c) { return std::string_view("\"'\\{[").find(c) != std::string_view::npos; }, '.');
  const std::string_view after = rest.substr(rest.size() / 2);
  const std::string text = before + "\n " + placed(form, credential) + " " + std::string(after);
  const std::string shown = safe_log_text(text);
  if (count(shown, kMarker) > count(before, kMarker) + count(after, kMarker)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_any_text(std::string_view(reinterpret_cast<const char*>(data), size));
  check_credential(data, size);
  return 0;
}
