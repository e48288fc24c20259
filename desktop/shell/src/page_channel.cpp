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

// One message of the page interface, as JSON text the page wrote: the frame
// key, the command name as a JSON string, and the argument value, each on a
// line of its own (JSON text holds no raw line break). Text crosses to this
// process more cheaply than an object, and the arguments stay text until a
// worker reads them.
struct PageMessage {
  std::string_view key;
  std::optional<std::string> command;  // nullopt: no string, or not exact text
  std::string_view args_json;
};

std::optional<PageMessage> read_message(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  PageMessage message{text.substr(0, first), std::nullopt, text.substr(second + 1)};
  // Parsed, not taken as it stands, so that a NUL stays in the name and a
  // lone surrogate makes it unreadable instead of being replaced.
  auto name = nlohmann::json::parse(text.substr(first + 1, second - first - 1), nullptr, false);
  if (name.is_string()) message.command = name.get<std::string>();
  return message;
}

// The text of a reply as the page interface reads it: {"ok": value} or
// {"err": text}. It crosses to the page as a string, which the page parses;
// JSC values belong to the GTK thread, so the text is made on the worker.
std::string reply_text(const ipc::Reply& r) {
  std::string text = r.ok ? "{\"ok\":" : "{\"err\":";
  text += r.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '}';
  return text;
}

ipc::ReplyHandle reply_handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  return ipc::ReplyHandle([reply, js](ipc::Reply r) {
    main_thread::post_checked("a reply", [reply, js, text = reply_text(r)] {
      const GObjectPtr<JSCValue> v(jsc_value_new_string(js, text.c_str()));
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
  ipc::ReplyHandle handle = reply_handle(value, reply);
  // Anything but a string is no message of the page interface.
  const GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  const std::optional<PageMessage> message =
      text ? read_message(text.get()) : std::optional<PageMessage>();
  if (!message || !same_key(message->key, self->frame_key_)) {
    handle.reject(kNotMainFrameText);
    return TRUE;
  }
  if (!message->command) {
    handle.reject(kBadCommandNameText);
    return TRUE;
  }
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  const ipc::CallOrigin origin{self->window_label_, is_local(uri)};
  self->dispatcher_->dispatch(origin, *message->command, std::string(message->args_json),
                              std::move(handle));
  return TRUE;
}

}  // namespace vqr::shell
