#include "shell/webview.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/paths.h"
#include "common/process.h"
#include "shell/bridge.h"
#include "shell/channel.h"

namespace velquin::webview {
namespace {

// ---- The asset scheme ----

// The text as bytes that own it: handed on without a copy.
GBytes* bytes_of(std::string text) {
  auto* owner = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owner->data(), owner->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owner);
}

// `once`: the answer is never to be kept by any cache.
void answer_request(WebKitURISchemeRequest* request, guint status, std::string_view type, std::string body,
                    const std::string& csp, bool once = false) {
  const gsize length = body.size();
  GBytes* bytes = bytes_of(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type also goes into the headers: once a response carries headers of
  // its own, WebKit reads the type from them, and with "nosniff" a stylesheet
  // without one is refused (the page then shows unstyled).
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (once) soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The Origin header of a request, when it carries one.
std::string origin_header(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin != nullptr ? origin : "";
}

// A large reply the page fetches once from its answer address. Only the
// application's own page, asking from its own origin, is answered; the reply
// leaves the store as it is handed out, so a second read finds nothing.
void serve_answer(WebKitURISchemeRequest* request, std::string_view uri, const std::string& csp) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const std::string origin = origin_header(request);
  auto* channel = view != nullptr
                      ? static_cast<channel::CommandChannel*>(g_object_get_data(G_OBJECT(view), "velquin-channel"))
                      : nullptr;
  const bool own_page = page != nullptr && bridge::is_app_page(page) &&
                        (origin.empty() || origin == app_config::kPageOrigin);
  if (channel == nullptr || !own_page) {
    answer_request(request, 403, "text/plain", "Forbidden", csp, true);
    return;
  }
  auto answer = channel->answers().take(uri);
  if (!answer) {
    answer_request(request, 404, "text/plain", "Not found", csp, true);
    return;
  }
  // A packed body goes as the bytes it is: the page unpacks it itself, so
  // no "Content-Encoding" that a loader might act on as well.
  const bool packed = answer->encoding == channel::BodyEncoding::Gzip;
  answer_request(request, 200, packed ? "application/gzip" : "application/json", std::move(answer->body), csp, true);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const app_config::ApplicationContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri != nullptr && channel::AnswerStore::owns(uri)) {
    serve_answer(request, uri, context.csp);
    return;
  }
  const assets::AssetEntry* entry = assets::resolve(*context.assets, uri != nullptr ? uri : "");
  if (entry == nullptr) {
    answer_request(request, 404, "text/plain", "Not found", context.csp);
    return;
  }
  auto body = assets::decompress(*entry);
  if (!body) {
    answer_request(request, 500, "text/plain", body.error(), context.csp);
    return;
  }
  answer_request(request, 200, assets::content_type(entry->path), std::move(*body), context.csp);
}

// ---- The navigation guard ----

void open_externally(const char* uri) {
  // No shell: the address is one argument, and the child is reaped.
  (void)process::start_detached({"xdg-open", uri});
}

// Applies the guard to one request; true when the view may load it.
bool guard(const char* uri, bridge::Trigger trigger) {
  if (uri == nullptr) return false;
  switch (bridge::decide_navigation(uri, trigger)) {
    case bridge::Navigation::Allow: return true;
    case bridge::Navigation::External: open_externally(uri); return false;
    case bridge::Navigation::Drop: return false;
  }
  return false;
}

const char* action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  bridge::Trigger trigger = bridge::Trigger::Other;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    trigger = bridge::Trigger::NewWindow;
  } else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    trigger = bridge::Trigger::LinkClicked;
  }
  // A new window is never opened, whatever the guard says about the address.
  if (guard(action_uri(action), trigger) && trigger != bridge::Trigger::NewWindow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  (void)guard(action_uri(action), bridge::Trigger::NewWindow);
  return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// ---- The command channel ----

// The page's pending answer: the reply and the script context it belongs to.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto* channel = static_cast<channel::CommandChannel*>(g_object_get_data(G_OBJECT(view), "velquin-channel"));
  auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  auto answer = [pending](const std::string& text) {
    // The reply goes back as its UTF-8 bytes, an array of byte values, and
    // not as a string: WebKit atomizes a reply string while handing it to
    // the page, and under load that ended in a double free that took the
    // window down. A typed array or an ArrayBuffer would not do: the reply
    // reaches the page as a plain object (index keys, or none at all). The
    // bytes are copied into an array the script engine owns, so no destroy
    // callback of ours is left for a collector thread. Replies above the
    // large reply limit never come this way.
    JSCValue* bytes = jsc_value_new_typed_array(pending->context, JSC_TYPED_ARRAY_UINT8, text.size());
    if (!text.empty()) {
      gsize length = 0;
      auto* data = static_cast<char*>(jsc_value_typed_array_get_data(bytes, &length));
      // Bytes of a typed array, not a C string: no terminator belongs there.
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
      if (data != nullptr) std::memcpy(data, text.data(), std::min<gsize>(length, text.size()));
    }
    JSCValue* array_class = jsc_context_get_value(pending->context, "Array");
    JSCValue* values = jsc_value_object_invoke_method(array_class, "from", JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
    webkit_script_message_reply_return_value(pending->reply, values);
    g_object_unref(values);
    g_object_unref(array_class);
    g_object_unref(bytes);
  };
  const char* uri = webkit_web_view_get_uri(view);
  if (channel == nullptr || uri == nullptr || !bridge::is_app_page(uri)) {
    answer(bridge::err_reply("Commands are accepted only from the application's own page"));
    return TRUE;
  }
  gchar* text = jsc_value_to_json(value, 0);
  channel->handle(text != nullptr ? text : "", std::move(answer));
  g_free(text);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* channel = static_cast<channel::CommandChannel*>(g_object_get_data(G_OBJECT(view), "velquin-channel"));
  if (channel != nullptr) channel->page_loaded();
}

std::string folder(const std::filesystem::path& base) { return (base / "webview").string(); }

// A WebDriver session drives the one view there is: it never gets a second.
WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer view) {
  return static_cast<WebKitWebView*>(view);
}

// Automation sessions that still keep a web context; main thread only.
int contexts_held_by_sessions = 0;

gboolean release_context(gpointer context) {
  --contexts_held_by_sessions;
  g_object_unref(context);
  return G_SOURCE_REMOVE;
}

void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer view) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), view);
  // The driver closes the window before it ends its session, and WebKit
  // still answers that session's last commands through the context from the
  // loop: freed with the view, the context takes the session's dispatcher
  // with it and those answers reach freed memory. So the session keeps the
  // context until it ends; the release waits for a later turn of the loop,
  // as the session ends from inside the context's own code.
  ++contexts_held_by_sessions;
  g_object_weak_ref(
      G_OBJECT(session), [](gpointer held, GObject*) { g_idle_add(release_context, held); }, g_object_ref(context));
}

}  // namespace

WebKitWebView* create_view(const app_config::ApplicationContext& context, bool automation) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folder(paths::app_data_dir()).c_str(), "base-cache-directory",
      folder(paths::app_cache_dir()).c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(app_config::kScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset,
                                         const_cast<app_config::ApplicationContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW,
                                                                              nullptr);

  webkit_web_context_set_automation_allowed(web_context, automation);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, "website-policies", policies,
                                            "is-controlled-by-automation", automation, nullptr));
  if (automation) g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), view);
  // The view keeps what it needs; the context lives as long as the view.
  g_object_set_data_full(G_OBJECT(view), "velquin-web-context", web_context, g_object_unref);
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(policies);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(content, "script-message-with-reply-received::solvaret", G_CALLBACK(on_message), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return view;
}

bool automation_holds_context() { return contexts_held_by_sessions > 0; }

void attach_channel(WebKitWebView* view, channel::CommandChannel& channel) {
  g_object_set_data(G_OBJECT(view), "velquin-channel", &channel);
}

void send_event(WebKitWebView* view, const std::string& name, const std::string& payload_json) {
  static constexpr char kBody[] = "window.__solvaretEvent?.(name, JSON.parse(payload));";
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(view, kBody, -1, g_variant_builder_end(&arguments), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void load_start_page(WebKitWebView* view) {
  webkit_web_view_load_uri(view, std::string(app_config::kStartAddress).c_str());
}

}  // namespace velquin::webview
