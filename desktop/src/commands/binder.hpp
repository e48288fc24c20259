#pragma once

// Binds typed handlers into the command table. A handler receives its
// arguments as a struct the binder has read and checked, and answers with a
// JSON value or a typed error; it never sees the argument text or the reply
// encoding. A handler that takes the store is only called while one is open:
// until then the binder answers kNotInitialised for it.
//
// An argument struct lists its members in `fields()`, in the order they are
// read; the first one that fails is the one the page is told about:
//
//   struct ResolveArgs {
//     std::int64_t seq = 0;
//     bool local = false;
//     static constexpr auto fields() {
//       return std::tuple{arg("seq", &ResolveArgs::seq), arg("local", &ResolveArgs::local)};
//     }
//   };

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vqr/desktop/app_context.hpp"
#include "vqr/desktop/sync_state.hpp"
#include "vqr/ipc/args.hpp"
#include "vqr/ipc/reply.hpp"

namespace vqr::desktop {

using ipc::ArgError;
using ipc::ArgReader;
using ipc::ArgResult;
using ipc::Reply;

// What a handler that does not take the store may reach.
struct CommandEnv {
  SyncState& state;
  const AppContext& app;
};

// The failure of every store command while no store is open.
inline constexpr const char* kNotInitialised = "sync 未初始化：先调 sync_init";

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

namespace binder_detail {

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
inline ArgResult<std::vector<std::int64_t>> read(const ArgReader& in, std::string_view key,
                                                 As<std::vector<std::int64_t>>, AsTyped) {
  return in.i64_list(key);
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
// A member type that reads itself: `static ArgResult<M> from_arg(const ArgReader&, key)`.
template <class M>
requires requires(const ArgReader& in, std::string_view key) {
  { M::from_arg(in, key) } -> std::same_as<ArgResult<M>>;
}
ArgResult<M> read(const ArgReader& in, std::string_view key, As<M>, AsTyped) {
  return M::from_arg(in, key);
}
template <std::size_t N>
ArgResult<std::string> read(const ArgReader& in, std::string_view key, As<std::string>,
                            const OneOf<N>& rule) {
  return in.one_of(key, std::span<const std::string_view>(rule.choices));
}

template <class H>
struct HandlerOf;
template <class R, class A, class Context>
struct HandlerOf<R (*)(const A&, Context&)> {
  using Args = A;
  using Env = Context;
};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class E>
std::string failure_text(const E& error) {
  if constexpr (IsVariant<E>::value) {
    return std::visit([](const auto& each) { return std::string(each.display()); }, error);
  } else {
    return error.display();
  }
}

inline Reply to_reply(nlohmann::json value) { return Reply::success(std::move(value)); }

template <class E>
Reply to_reply(vqr::Expected<nlohmann::json, E> result) {
  if (!result) return Reply::failure(failure_text(result.error()));
  return Reply::success(std::move(result).value());
}

}  // namespace binder_detail

// Reads every field of `Args` in order; fails with the first field's error.
template <class Args>
ArgResult<Args> read_args(const ArgReader& in) {
  Args out{};
  std::optional<ArgError> failure;
  auto fill = [&](const auto& field) {
    using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
    auto value = binder_detail::read(in, field.key, binder_detail::As<Member>{}, field.rule);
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

// The open store, or null while there is none. The handle is copied under
// the lock and the lock released at once, so the database work that follows
// never holds up other commands.
std::shared_ptr<sync::SyncEngine> open_store(SyncState& state);

using BoundHandler = Reply (*)(const ArgReader& in, CommandEnv& env);

// The table's entry for `Handler`, a function
//   Answer handler(const Args&, sync::SyncEngine&)   (a store command) or
//   Answer handler(const Args&, CommandEnv&)
// where Answer is nlohmann::json, or vqr::Expected<nlohmann::json, E> with E
// (or each alternative of a variant E) offering display().
template <auto Handler>
Reply bound(const ArgReader& in, CommandEnv& env) {
  using Signature = binder_detail::HandlerOf<decltype(Handler)>;
  auto args = read_args<typename Signature::Args>(in);
  if (!args) return Reply::failure(args.error().display());
  if constexpr (std::is_same_v<typename Signature::Env, sync::SyncEngine>) {
    auto engine = open_store(env.state);
    if (!engine) return Reply::failure(kNotInitialised);
    return binder_detail::to_reply(Handler(*args, *engine));
  } else {
    return binder_detail::to_reply(Handler(*args, env));
  }
}

// Runs one call on a worker: reads the argument text, runs the bound handler
// and checks that the reply can be encoded. Never throws: an exception from a
// handler becomes the internal-error failure, and a failure text that is not
// UTF-8 is made so.
Reply run_bound(std::string_view command, BoundHandler handler, std::string_view args_json,
                CommandEnv env);

}  // namespace vqr::desktop
