#pragma once

// The updater's commands take their arguments as structs, read the way the
// host's commands read theirs: each struct lists its fields in the order
// they are read, and the first one that fails is the one the page is told
// about, in the argument reader's words (ipc::ArgError::display()).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "vqr/ipc/arg_struct.hpp"

namespace vqr::updater {

// The page's event channel: its number, bare or as {"id": n}.
struct EventChannel {
  std::uint64_t id = 0;
};
// Extra request headers: an object of strings or a list of [name, value].
struct Headers {
  ipc::StringPairs pairs;
};
// A whole-request time limit in milliseconds, at most a day.
struct Timeout {
  std::optional<std::chrono::milliseconds> limit;
};
// Refused whenever given: the page does not choose where requests go.
struct NoProxy {};
// One of this machine's own targets (known_targets()), or none.
struct Target {
  std::string name;
};

struct CheckArgs {
  Headers headers;
  Timeout timeout;
  NoProxy proxy;
  Target target;
  static constexpr auto fields() {
    return std::tuple{ipc::arg("headers", &CheckArgs::headers),
                      ipc::arg("timeout", &CheckArgs::timeout),
                      ipc::arg("proxy", &CheckArgs::proxy), ipc::arg("target", &CheckArgs::target)};
  }
};

// "download" and "download_and_install".
struct DownloadArgs {
  std::uint32_t rid = 0;
  EventChannel on_event;
  Headers headers;
  Timeout timeout;
  NoProxy proxy;
  static constexpr auto fields() {
    return std::tuple{
        ipc::arg("rid", &DownloadArgs::rid), ipc::arg("onEvent", &DownloadArgs::on_event),
        ipc::arg("headers", &DownloadArgs::headers), ipc::arg("timeout", &DownloadArgs::timeout),
        ipc::arg("proxy", &DownloadArgs::proxy)};
  }
};

struct InstallArgs {
  std::uint32_t update_rid = 0;
  std::uint32_t bytes_rid = 0;
  static constexpr auto fields() {
    return std::tuple{ipc::arg("updateRid", &InstallArgs::update_rid),
                      ipc::arg("bytesRid", &InstallArgs::bytes_rid)};
  }
};

// One reader per member type of the updater's own, found by ipc::read_args.
ipc::ArgResult<EventChannel> read_arg(const ipc::ArgReader& in, std::string_view key,
                                      std::type_identity<EventChannel>);
ipc::ArgResult<Headers> read_arg(const ipc::ArgReader& in, std::string_view key,
                                 std::type_identity<Headers>);
ipc::ArgResult<Timeout> read_arg(const ipc::ArgReader& in, std::string_view key,
                                 std::type_identity<Timeout>);
ipc::ArgResult<NoProxy> read_arg(const ipc::ArgReader& in, std::string_view key,
                                 std::type_identity<NoProxy>);
ipc::ArgResult<Target> read_arg(const ipc::ArgReader& in, std::string_view key,
                                std::type_identity<Target>);

}  // namespace vqr::updater
