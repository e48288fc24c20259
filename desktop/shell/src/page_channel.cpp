#include "page_channel.hpp"

#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "main_thread.hpp"
#include "origin.hpp"
#include "page_interface.js.hpp"
#include "probes.hpp"

namespace vqr::shell {

namespace {

// The page's string as it holds it: read through JSON text, so that a NUL
// stays in the string and a lone surrogate makes it unreadable instead of
// being replaced. nullopt when the property is no string or is not text.
std::optional<std::string> exact_string(JSCValue* object, const char* name) {
  const GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  if (!jsc_value_is_string(v.get())) return std::nullopt;
  const GCharPtr json(jsc_value_to_json(v.get(), 0));
  if (!json) return std::nullopt;
  auto parsed = nlohmann::json::parse(json.get(), nullptr, false);
  if (!parsed.is_string()) return std::nullopt;
  return parsed.get<std::string>();
}

std::string args_json(JSCValue* message) {
  const GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
  if (!jsc_value_is_object(args.get())) return "{}";
  const GCharPtr json(jsc_value_to_json(args.get(), 0));
  return json ? std::string(json.get()) : std::string("{}");
}

// JSC values belong to the GTK thread: the answer travels as JSON text and
// becomes a value there again.
ipc::ReplyHandle reply_handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  return ipc::ReplyHandle([reply, js](ipc::Reply r) {
    nlohmann::json wrapped = nlohmann::json::object();
    wrapped[r.ok ? "ok" : "err"] = std::move(r.value);
    std::string text = wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    main_thread::post_checked("a reply", [reply, js, text = std::move(text)] {
      const GObjectPtr<JSCValue> v(jsc_value_new_from_json(js, text.c_str()));
      webkit_script_message_reply_return_value(reply, v.get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
}

constexpr std::string_view kKeyPlaceholder = "__VQR_FRAME_KEY__";

std::string random_key() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(kHex[random() & 15]);
  return key;
}

bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    differ |= static_cast<unsigned char>(given[i] ^ key[i]);
  return differ == 0;
}

}  // namespace

PageChannel::PageChannel(std::string window_label, std::shared_ptr<Dispatcher> dispatcher)
    : window_label_(std::move(window_label)),
      dispatcher_(std::move(dispatcher)),
      frame_key_(random_key()) {}

Status<std::string> PageChannel::install(WebKitUserContentManager* content,
                                         SignalConnections& signals,
                                         const std::string& install_settings) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "vqr",
                                                                              nullptr)) {
    return Unexpected(std::string("cannot register the page's message handler"));
  }
  signals.connect(content, "script-message-with-reply-received::vqr",
                  G_CALLBACK(&PageChannel::on_message), this);
  const char* local_only[] = {"vqr://localhost/*", nullptr};
  std::string script(kPageInterfaceJs);
  const auto at = script.find(kKeyPlaceholder);
  if (at == std::string::npos) return Unexpected(std::string("the page interface holds no key"));
  script.replace(at, kKeyPlaceholder.size(), frame_key_);
  WebKitUserScript* page_interface =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, local_only, nullptr);
  webkit_user_content_manager_add_script(content, page_interface);
  webkit_user_script_unref(page_interface);
  if (!install_settings.empty()) {
    // The text is JSON the host wrote itself, so it reads as a script literal.
    const std::string script =
        "Object.defineProperty(window, \"__VQR_INSTALL__\", {value: "
        "Object.freeze(" +
        install_settings + ")});";
    WebKitUserScript* settings =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, local_only, nullptr);
    webkit_user_content_manager_add_script(content, settings);
    webkit_user_script_unref(settings);
  }
  return Unit{};
}

gboolean PageChannel::on_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  probes::command_arrived();
  const std::optional<std::string> command = exact_string(value, "cmd");
  std::string args = args_json(value);
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  const ipc::CallOrigin origin{self->window_label_, is_local(uri)};
  ipc::ReplyHandle handle = reply_handle(value, reply);
  const std::optional<std::string> key = exact_string(value, "key");
  if (!key || !same_key(*key, self->frame_key_)) {
    handle.reject(kNotMainFrameText);
    return TRUE;
  }
  if (!command) {
    handle.reject(kBadCommandNameText);
    return TRUE;
  }
  self->dispatcher_->dispatch(origin, *command, std::move(args), std::move(handle));
  return TRUE;
}

}  // namespace vqr::shell
