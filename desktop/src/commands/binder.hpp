#pragma once

// Binds typed handlers into the command table. A handler receives its
// arguments as a struct the binder has read and checked (vqr/ipc/arg_struct.hpp
// says how a struct lists its fields), and answers with a JSON value or a
// typed error; it never sees the argument text or the reply encoding. A
// handler that takes the store is only called while one is open: until then
// the binder answers kNotInitialised for it.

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
#include "vqr/ipc/arg_struct.hpp"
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

using ipc::arg;
using ipc::NoArgs;
using ipc::NonNegative;
using ipc::OneOf;
using ipc::read_args;

namespace binder_detail {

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
