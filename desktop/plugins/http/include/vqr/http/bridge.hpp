#pragma once

// The HTTP bridge: a native HTTP client the page reaches through
// "plugin:http|…" commands, limited to an allow-list of origins.
//
// Commands and their JSON arguments (a key marked ? may also be null):
//   fetch             {method?, url, headers?: [[name, value], …], data?: base64,
//                      maxRedirections?: n, connectTimeout?: ms, inlineBody?: bool,
//                      send?: bool}                                -> request rid
//   fetch_send        {rid: request}  -> {status, statusText, url, headers, rid: body}
// With inlineBody a body declared small enough comes whole with the head
// (`body`: base64, `rid`: 0). With send the fetch itself answers as fetch_send
// does, in one command; such a request has no handle and cannot be cancelled.
//   fetch_read_body   {rid: body}     -> base64 of the next piece plus one flag byte
//                                        (0: data follows, 1: the body has ended)
//   fetch_cancel      {rid: request}  -> null
//   fetch_cancel_body {rid: body}     -> null
// A fetch that sets a header browsers keep from scripts (Host, Content-Length,
// Transfer-Encoding, Connection, Origin, Cookie, Proxy-*, Sec-*, …) or uses
// CONNECT, TRACE or TRACK is refused; the bridge sends its own User-Agent
// unless the page sets one, and always the document's Origin. Set-Cookie
// headers of responses go to the cookie store only, never to the page. Argument
// failures read like the host's ("command `fetch`: argument `url` is
// missing").
// A request handle is consumed by fetch_send; a body handle lives until it is
// read to the end, cancelled, closed through "plugin:resources|close" or left
// unread for longer than the settings allow.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vqr/base/expected.hpp"
#include "vqr/ipc/plugin.hpp"

namespace vqr::http {

struct BridgeSettings {
  std::vector<std::string> allow_list;  // origins such as "https://app.example:30333"
  std::string origin;                   // the document's origin, sent as Origin
  std::string user_agent;
  std::filesystem::path data_dir;  // holds the cookie file ".cookies"
  // At most this many of the page's requests are on the wire at once; the
  // others wait their turn in the order they were sent.
  std::size_t max_running = 8;
  // A body nobody reads for this long is dropped, and its connection closed:
  // a page that leaves bodies unread must not hold the host's descriptors.
  std::chrono::milliseconds unread_body_limit{60000};
  // The proxy every request goes through; empty: none. The environment's
  // *_proxy variables are never used: whoever can set them for the agent's
  // session must not be able to read the agent's traffic.
  std::string proxy = {};
};

// Creates the data folder and the cookie file when missing, then returns the
// service named "http". Fails with a display text when the folder or the file
// cannot be created. libcurl is loaded, and the allow-list read, on the first
// fetch: when libcurl cannot be loaded or an allow-list entry is not an
// http(s) origin, every fetch fails with that text.
Expected<std::unique_ptr<ipc::PluginService>, std::string> make_http_service(
    BridgeSettings settings, std::shared_ptr<ipc::ResourceTable> resources);

}  // namespace vqr::http
