#pragma once

// A plug-in service's command table: every command's name and its handler,
// bound to the argument struct it reads (vqr/ipc/arg_struct.hpp). The table is
// the one list of a service's commands: the service routes by it, and the
// capability grants what it names.
//
//   constexpr std::array kCommands{
//       PluginCommand<Bound>{"fetch", &bound_plugin<&HttpService::fetch>}, …};

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vqr/ipc/arg_struct.hpp"
#include "vqr/ipc/args.hpp"
#include "vqr/ipc/reply.hpp"

namespace vqr::ipc {

template <class Run>
struct PluginCommand {
  std::string_view name;
  Run run;
};

// The entry named exactly `name`, or null.
template <class Run, std::size_t N>
const PluginCommand<Run>* find_plugin_command(const std::array<PluginCommand<Run>, N>& table,
                                              std::string_view name) {
  for (const auto& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

template <class Run, std::size_t N>
std::vector<std::string> plugin_command_names(const std::array<PluginCommand<Run>, N>& table) {
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& command : table) names.emplace_back(command.name);
  return names;
}

namespace plugin_detail {

template <class H>
struct ReplyHandlerOf;
template <class S, class A>
struct ReplyHandlerOf<void (S::*)(A, ReplyHandle&)> {
  using Service = S;
  using Args = std::remove_cvref_t<A>;
};

// The argument struct of a handler that takes it by reference and answers
// with a value; only named in decltype.
template <class S, class R, class A>
A first_arg(R (S::*)(const A&));

}  // namespace plugin_detail

// The table entry for `Handler`, a member function
//   void Service::handler(Args args, ReplyHandle& reply)
// that owns the reply and answers it exactly once. Arguments that cannot be
// read are answered with the reader's text and the handler does not run.
template <auto Handler>
void bound_plugin(typename plugin_detail::ReplyHandlerOf<decltype(Handler)>::Service& service,
                  const ArgReader& in, ReplyHandle& reply) {
  using Args = typename plugin_detail::ReplyHandlerOf<decltype(Handler)>::Args;
  auto args = read_args<Args>(in);
  if (!args) {
    reply.reject(args.error().display());
    return;
  }
  (service.*Handler)(std::move(*args), reply);
}

// A table of entries made by bound_plugin.
template <class Service>
using ReplyCommand = PluginCommand<void (*)(Service&, const ArgReader&, ReplyHandle&)>;

// Routes one call of `service` by its table: false, leaving `reply` untouched,
// when no entry has that name; otherwise the argument text (none reads as
// null) is parsed and the entry answers.
template <class Service, std::size_t N>
bool route_plugin_call(Service& service, const std::array<ReplyCommand<Service>, N>& table,
                       std::string_view command, std::string_view args_json, ReplyHandle& reply) {
  const auto* entry = find_plugin_command(table, command);
  if (!entry) return false;
  ReplyHandle mine = std::move(reply);
  auto args = ArgReader::parse(command, args_json.empty() ? "null" : args_json);
  if (!args) {
    mine.reject(args.error().display());
    return true;
  }
  entry->run(service, *args, mine);
  return true;
}

}  // namespace vqr::ipc
