#pragma once

// Reads a command's arguments into a struct, for the host's commands and the
// plug-ins alike, so that every argument failure is worded one way
// (ArgError::display()). An argument struct lists its members in `fields()`,
// in the order they are read; the first one that fails is the one the page is
// told about:
//
//   struct ResolveArgs {
//     std::int64_t seq = 0;
//     bool local = false;
//     static constexpr auto fields() {
//       return std::tuple{arg("seq", &ResolveArgs::seq), arg("local", &ResolveArgs::local)};
//     }
//   };
//
// A std::optional member is empty when its key is missing or null; otherwise
// its value must have the type inside.
//
// A member of a type of a plug-in's own is read by a function declared beside
// that type, found by argument-dependent lookup:
//
//   ArgResult<Headers> read_arg(const ArgReader& in, std::string_view key,
//                               std::type_identity<Headers>);

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vqr/ipc/args.hpp"

namespace vqr::ipc {

// How a member whose type alone does not say it is read.
struct AsTyped {};
// An int64 member that must not be negative (ArgReader::count).
struct NonNegative {};
// A string member that must be one of the choices (ArgReader::one_of).
template <std::size_t N>
struct OneOf {
  std::array<std::string_view, N> choices;
};
template <class... T>
OneOf(T...) -> OneOf<sizeof...(T)>;

template <class S, class M, class Rule = AsTyped>
struct ArgField {
  std::string_view key;
  M S::*member;
  Rule rule{};
};

template <class S, class M>
constexpr ArgField<S, M> arg(std::string_view key, M S::*member) {
  return {key, member};
}
template <class S, class M, class Rule>
constexpr ArgField<S, M, Rule> arg(std::string_view key, M S::*member, Rule rule) {
  return {key, member, rule};
}

// For commands that read no argument; their text must still be readable.
struct NoArgs {
  static constexpr auto fields() { return std::tuple<>{}; }
};

namespace arg_detail {

template <class M>
using As = std::type_identity<M>;

inline ArgResult<std::string> read(const ArgReader& in, std::string_view key, As<std::string>,
                                   AsTyped) {
  return in.string(key);
}
inline ArgResult<bool> read(const ArgReader& in, std::string_view key, As<bool>, AsTyped) {
  return in.boolean(key);
}
inline ArgResult<std::int64_t> read(const ArgReader& in, std::string_view key, As<std::int64_t>,
                                    AsTyped) {
  return in.i64(key);
}
inline ArgResult<std::int64_t> read(const ArgReader& in, std::string_view key, As<std::int64_t>,
                                    NonNegative) {
  return in.count(key);
}
inline ArgResult<std::uint64_t> read(const ArgReader& in, std::string_view key, As<std::uint64_t>,
                                     AsTyped) {
  return in.u64(key);
}
inline ArgResult<std::uint32_t> read(const ArgReader& in, std::string_view key, As<std::uint32_t>,
                                     AsTyped) {
  return in.u32(key);
}
inline ArgResult<std::vector<std::int64_t>> read(const ArgReader& in, std::string_view key,
                                                 As<std::vector<std::int64_t>>, AsTyped) {
  return in.i64_list(key);
}
inline ArgResult<StringPairs> read(const ArgReader& in, std::string_view key, As<StringPairs>,
                                   AsTyped) {
  return in.string_pairs(key);
}
inline ArgResult<nlohmann::json> read(const ArgReader& in, std::string_view key, As<nlohmann::json>,
                                      AsTyped) {
  return in.value(key);
}
inline ArgResult<std::optional<std::string>> read(const ArgReader& in, std::string_view key,
                                                  As<std::optional<std::string>>, AsTyped) {
  return in.optional_string(key);
}
inline ArgResult<std::optional<nlohmann::json>> read(const ArgReader& in, std::string_view key,
                                                     As<std::optional<nlohmann::json>>, AsTyped) {
  return in.optional_value(key);
}
template <class M>
concept OwnArg = requires(const ArgReader& in, std::string_view key) {
  { read_arg(in, key, As<M>{}) } -> std::same_as<ArgResult<M>>;
};
template <OwnArg M>
ArgResult<M> read(const ArgReader& in, std::string_view key, As<M>, AsTyped) {
  return read_arg(in, key, As<M>{});
}
template <std::size_t N>
ArgResult<std::string> read(const ArgReader& in, std::string_view key, As<std::string>,
                            const OneOf<N>& rule) {
  return in.one_of(key, std::span<const std::string_view>(rule.choices));
}
template <class T, class Rule>
ArgResult<std::optional<T>> read(const ArgReader& in, std::string_view key, As<std::optional<T>>,
                                 const Rule& rule) {
  if (!in.given(key)) return std::optional<T>();
  auto value = read(in, key, As<T>{}, rule);
  if (!value) return vqr::Unexpected(std::move(value).error());
  return std::optional<T>(std::move(value).value());
}

}  // namespace arg_detail

// Reads every field of `Args` in order; fails with the first field's error.
template <class Args>
ArgResult<Args> read_args(const ArgReader& in) {
  Args out{};
  std::optional<ArgError> failure;
  auto fill = [&](const auto& field) {
    using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
    auto value = arg_detail::read(in, field.key, arg_detail::As<Member>{}, field.rule);
    if (!value) {
      failure = std::move(value).error();
      return false;
    }
    out.*(field.member) = std::move(value).value();
    return true;
  };
  // Stops at the first field that fails; `failure` then says which.
  static_cast<void>(
      std::apply([&](const auto&... field) { return (fill(field) && ...); }, Args::fields()));
  if (failure) return vqr::Unexpected(std::move(*failure));
  return out;
}

// Parses the argument text of `command` and reads it into `Args`: the one
// way a command's arguments are read. Text that is not a readable JSON text
// fails like ArgReader::parse.
template <class Args>
ArgResult<Args> parse_args(std::string_view command, std::string_view args_json) {
  auto reader = ArgReader::parse(command, args_json);
  if (!reader) return vqr::Unexpected(std::move(reader).error());
  return read_args<Args>(*reader);
}

}  // namespace vqr::ipc
