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
#include <utility>

#include "vqr/ipc/args.hpp"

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

template <class S, class M>
struct Field {
  std::string_view key;
  M S::*member;
};
template <class S, class M>
constexpr Field<S, M> field(std::string_view key, M S::*member) {
  return {key, member};
}

struct CheckArgs {
  Headers headers;
  Timeout timeout;
  NoProxy proxy;
  Target target;
  static constexpr auto fields() {
    return std::tuple{field("headers", &CheckArgs::headers), field("timeout", &CheckArgs::timeout),
                      field("proxy", &CheckArgs::proxy), field("target", &CheckArgs::target)};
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
    return std::tuple{field("rid", &DownloadArgs::rid), field("onEvent", &DownloadArgs::on_event),
                      field("headers", &DownloadArgs::headers),
                      field("timeout", &DownloadArgs::timeout),
                      field("proxy", &DownloadArgs::proxy)};
  }
};

struct InstallArgs {
  std::uint32_t update_rid = 0;
  std::uint32_t bytes_rid = 0;
  static constexpr auto fields() {
    return std::tuple{field("updateRid", &InstallArgs::update_rid),
                      field("bytesRid", &InstallArgs::bytes_rid)};
  }
};

// One reader per member type.
ipc::ArgResult<std::uint32_t> read_field(const ipc::ArgReader& in, std::string_view key,
                                         std::type_identity<std::uint32_t>);
ipc::ArgResult<EventChannel> read_field(const ipc::ArgReader& in, std::string_view key,
                                        std::type_identity<EventChannel>);
ipc::ArgResult<Headers> read_field(const ipc::ArgReader& in, std::string_view key,
                                   std::type_identity<Headers>);
ipc::ArgResult<Timeout> read_field(const ipc::ArgReader& in, std::string_view key,
                                   std::type_identity<Timeout>);
ipc::ArgResult<NoProxy> read_field(const ipc::ArgReader& in, std::string_view key,
                                   std::type_identity<NoProxy>);
ipc::ArgResult<Target> read_field(const ipc::ArgReader& in, std::string_view key,
                                  std::type_identity<Target>);

// Reads every field of `Args` in order; fails with the first field's error.
// Arguments that are neither an object nor null fail as a whole.
template <class Args>
ipc::ArgResult<Args> read_args(const ipc::ArgReader& in) {
  if (!in.is_object() && !in.is_null())
    return vqr::Unexpected(ipc::ArgError{in.command(), {}, "arguments are not a JSON object"});
  Args out{};
  std::optional<ipc::ArgError> failure;
  auto fill = [&](const auto& f) {
    using Member = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto value = read_field(in, f.key, std::type_identity<Member>{});
    if (!value) {
      failure = std::move(value).error();
      return false;
    }
    out.*(f.member) = std::move(value).value();
    return true;
  };
  static_cast<void>(std::apply([&](const auto&... f) { return (fill(f) && ...); }, Args::fields()));
  if (failure) return vqr::Unexpected(std::move(*failure));
  return out;
}

}  // namespace vqr::updater
