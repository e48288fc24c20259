/*
 * Runs the updater's four commands: it turns JSON arguments into structs, calls UpdaterCore and
 * turns the outcome into a JSON reply. A command is looked up in one static table, whether it
 * arrives through handle, which answers from a detached thread, or through run, which returns the
 * result to its caller. The commands build on each other through handles in the resource table:
 * check stores an offer and replies with its rid, download needs that rid and stores a package
 * under a second one, and install needs both. Downloads also share one flag that admits a single
 * transfer at a time.
 */
#include "service.hpp"

#include <system_error>
#include <thread>

#include "command_args.hpp"
#include "vqr/ipc/args.hpp"

namespace vqr::updater {
namespace {

using nlohmann::json;

// A type of its own, so that the resource table can count open packages and look them up apart
// from offers.
struct DownloadedPackage {
  PackageFile file;
};

// Each package is a file of up to max_package_bytes; a page that keeps
// downloading must not fill the disk.
constexpr std::size_t kMaxPackages = 2;

Error argument_error(const ipc::ArgError& error) {
  return make_error(ErrorKind::kArgument, error.display());
}

// Arguments that are neither an object nor null fail as a whole.
template <class Args>
Result<Args> read(const ipc::ArgReader& in) {
  // Null passes here and goes on to read_args like an object; an array, a string or a number is
  // refused with an empty argument name, since no single field is at fault.
  if (!in.is_object() && !in.is_null())
    return argument_error(ipc::ArgError{in.command(), {}, "arguments are not a JSON object"});
  auto args = ipc::read_args<Args>(in);
  if (!args) return argument_error(args.error());
  return std::move(args).value();
}

RequestOptions request_options(const Headers& headers, const Timeout& timeout) {
  return RequestOptions{headers.pairs, timeout.limit};
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

UpdaterService::UpdaterService(std::shared_ptr<const UpdaterCore> core,
                               std::shared_ptr<ipc::ResourceTable> resources,
                               std::shared_ptr<ipc::EventSink> events)
    : core_(std::move(core)), resources_(std::move(resources)), events_(std::move(events)) {}

// The handler is a template parameter, so each instantiation is a plain function that fits the
// table's Run pointer. Args comes from the handler's own signature: for check, `const CheckArgs&`
// is stripped to CheckArgs.
template <auto Handler>
Result<json> UpdaterService::bound(UpdaterService& self, const ipc::ArgReader& in) {
  using Args = std::remove_cvref_t<decltype(ipc::plugin_detail::first_arg(Handler))>;
  auto args = read<Args>(in);
  if (!args) return args.error();
  return (self.*Handler)(*args);
}

const std::array<ipc::PluginCommand<UpdaterService::Run>, 4> UpdaterService::kCommands{{
    {"check", &UpdaterService::bound<&UpdaterService::check>},
    {"download", &UpdaterService::bound<&UpdaterService::download>},
    {"install", &UpdaterService::bound<&UpdaterService::install>},
    {"download_and_install", &UpdaterService::bound<&UpdaterService::download_and_install>},
}};

std::vector<std::string> UpdaterService::commands() const {
  return ipc::plugin_command_names(kCommands);
}

bool UpdaterService::handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
                            ipc::ReplyHandle& reply) {
  const auto* entry = ipc::find_plugin_command(kCommands, command);
  // The reply has not been moved from yet, so the caller can still use it for a command that is
  // not in this table.
  if (!entry) return false;
  // Shared with the thread, so that the reply is still here to answer with
  // when no thread can be had: that fails the call, not the application.
  auto answer = std::make_shared<ipc::ReplyHandle>(std::move(reply));
  try {
    // The thread outlives this call, so it owns what it uses: the command name is copied out of
    // its view, and `self` keeps the service alive. `entry` may stay a raw pointer because the
    // table is static. shared_from_this needs the service to be held by a shared_ptr already.
    std::thread([self = shared_from_this(), entry, command = std::string(command),
                 args_json = std::move(args_json), answer] {
      // An exception that left the thread's function would end the whole process, so it becomes a
      // rejected call instead.
      try {
        // No text reads as no arguments, as null does.
        auto args = ipc::ArgReader::parse(command, args_json.empty() ? "null" : args_json);
        if (!args) {
          answer->reject(args.error().display());
          return;
        }
        auto result = entry->run(*self, *args);
        if (result)
          answer->resolve(std::move(*result));
        else
          answer->reject(result.error().message);
      } catch (const std::exception& e) {
        answer->reject(std::string("the updater failed unexpectedly: ") + e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    answer->reject(std::string("the updater cannot start the command: ") + e.what());
  }
  // True even when no thread could be started: the command was recognised and its reply already
  // rejected.
  return true;
}

Result<json> UpdaterService::run(std::string_view command, const json& args) {
  const auto* entry = ipc::find_plugin_command(kCommands, command);
  if (!entry)
    return make_error(ErrorKind::kArgument,
                      "Command plugin:updater|" + std::string(command) + " not found");
  return entry->run(*this, ipc::ArgReader(command, args));
}

Result<json> UpdaterService::check(const CheckArgs& args) {
  CheckOptions options;
  // Assigns only the RequestOptions base; the other members of CheckOptions keep their defaults,
  // apart from the target set next.
  static_cast<RequestOptions&>(options) = request_options(args.headers, args.timeout);
  options.target = args.target.name;
  auto offer = core_->check(options);
  if (!offer) return offer.error();
  // Success without an offer: the reply is a bare null and no handle is opened.
  if (!*offer) return json(nullptr);
  auto shared = std::make_shared<Offer>(std::move(**offer));
  json reply = {
      {"body", optional_text(shared->manifest.notes)},
      {"currentVersion", shared->current_version},
      {"date", optional_text(shared->manifest.pub_date)},
      {"rawJson", shared->manifest.raw},
      {"version", shared->manifest.version.to_string()},
  };
  reply["rid"] = resources_->add(shared);
  return reply;
}

Result<json> UpdaterService::download(const DownloadArgs& args) {
  return fetch_package(args, false);
}

Result<json> UpdaterService::download_and_install(const DownloadArgs& args) {
  return fetch_package(args, true);
}

Result<json> UpdaterService::fetch_package(const DownloadArgs& args, bool then_install) {
  const RequestOptions options = request_options(args.headers, args.timeout);
  auto offer = resources_->get<Offer>(args.rid);
  if (!offer)
    return make_error(ErrorKind::kArgument,
                      "the update handle " + std::to_string(args.rid) + " is not open");

  const std::uint64_t id = args.on_event.id;
  auto events = events_;
  DownloadObserver observer;
  if (events) {
    // The callbacks hold their own copies of the sink and the id, so they do not depend on this
    // call's locals. An unknown length is sent as a null contentLength.
    observer.started = [events, id](std::optional<std::uint64_t> length) {
      events->emit(id, {{"data", {{"contentLength", length ? json(*length) : json(nullptr)}}},
                        {"event", "Started"}});
    };
    observer.chunk = [events, id](std::size_t n) {
      events->emit(id, {{"data", {{"chunkLength", n}}}, {"event", "Progress"}});
    };
    observer.finished = [events, id] { events->emit(id, {{"event", "Finished"}}); };
  }

  const Error too_many = make_error(
      ErrorKind::kArgument, "at most " + std::to_string(kMaxPackages) +
                                " downloaded updates may be open; close one before downloading");
  // Refused before any transfer: with two packages open, a third download stops here.
  // download_and_install skips the check because it never puts its package in the table.
  if (!then_install && resources_->count<DownloadedPackage>() >= kMaxPackages) return too_many;
  // One download at a time: each may take max_package_bytes of disk and a
  // connection for as long as the transfer lasts.
  if (downloading_.exchange(true))
    return make_error(ErrorKind::kArgument,
                      "an update is already being downloaded; wait until it has finished");
  // Clears the flag on every way out, errors and exceptions included. It is declared after the
  // exchange, so a call refused there cannot clear the flag of the download still running. For
  // download_and_install the flag stays set until the install has ended too.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{downloading_};

  auto file = core_->download(*offer, options, observer);
  if (!file) return file.error();
  if (then_install) {
    auto installed = core_->install(*offer, *file);
    if (!installed) return installed.error();
    return json(nullptr);
  }
  auto package = std::make_shared<DownloadedPackage>(DownloadedPackage{std::move(*file)});
  // The limit is applied again on insertion, since the earlier count was taken before the
  // transfer; a rid of 0 means the package was not added.
  const std::uint32_t rid = resources_->add(package, kMaxPackages);
  if (rid == 0) return too_many;
  return json(rid);
}

Result<json> UpdaterService::install(const InstallArgs& args) {
  auto offer = resources_->get<Offer>(args.update_rid);
  if (!offer)
    return make_error(ErrorKind::kArgument,
                      "the update handle " + std::to_string(args.update_rid) + " is not open");
  auto package = resources_->get<DownloadedPackage>(args.bytes_rid);
  if (!package)
    return make_error(ErrorKind::kArgument,
                      "the download handle " + std::to_string(args.bytes_rid) + " is not open");
  // Neither handle is closed here, whether the install succeeds or fails.
  auto installed = core_->install(*offer, package->file);
  if (!installed) return installed.error();
  return json(nullptr);
}

}  // namespace vqr::updater
