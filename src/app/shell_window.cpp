/*
 * Builds the program's one window: a GTK top-level holding a WebKit view whose page comes from a
 * custom URI scheme, with navigation and new windows held to the local page. The page's script
 * messages go to the channel and are answered asynchronously through a held reply. Events and
 * channel messages travel back as JavaScript evaluated in the view. MainWindow::create wires every
 * handler with the raw Impl pointer as user data; that pointer stays valid because the MainWindow
 * owning it is never deleted. Until set_channel runs, each script message is answered with a
 * rejection.
 */
#include "app/shell_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "app/page_files.h"
#include "app/plugins.h"
#include "error.h"
#include "log.h"
#include "platform/main_thread.h"

namespace tolvrane::app {

namespace {

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::shell"); }

// The page is reached only under this address; nothing else may be shown in the view.
constexpr const char* kStartUri = "tolvrane://localhost/";

}  // namespace

// State shared by every signal handler and by ViewEvents through a raw pointer; it lives as long
// as the leaked MainWindow, so those pointers never dangle.
struct MainWindow::Impl {
  AppContext context;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Empty until set_channel; on_script_message checks channel_ready rather than this value.
  ChannelContext channel;
  bool channel_ready = false;
  std::shared_ptr<EventSink> events;
  // Set once, so the start-up timing is logged for the first local load only, not for reloads
  // after a crash.
  bool page_loaded_once = false;
  // Start of the one-minute window in which web process terminations are counted by restarts.
  std::chrono::steady_clock::time_point restarts_since{};
  int restarts = 0;
};

namespace {

using Impl = MainWindow::Impl;

// The close rule: a close request only hides the window; the program lives on.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  // Returning TRUE stops GTK's default handler, which would destroy the window.
  gtk_widget_hide(widget);
  return TRUE;
}

// A null address is refused; besides the local page only about:blank may be shown.
bool allowed_in_view(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return is_local_page(u) || u == "about:blank";
}

// TRUE tells WebKit the decision was taken here; other decision types, such as responses, return
// FALSE and get WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (allowed_in_view(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
      } else {
        log().warn("navigation hors de la page refusée");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The program has one window; the page opens addresses through the opener.
      log().warn("ouverture d'une nouvelle fenêtre refusée");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning null means no new view is created for window.open or a target link, which backs the
// refusal in the policy handler.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// One record per run when the page has first loaded: the start-up time users and the start-up
// benchmark read.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<MainWindow::Impl*>(data);
  // A new document starts with no subscriptions: the old page's ended with it.
  if (event == WEBKIT_LOAD_STARTED && self->channel.plugins != nullptr) self->channel.plugins->listeners.clear();
  // Later loads return here, so a reload after a crash does not add a second timing record.
  if (event != WEBKIT_LOAD_FINISHED || self->page_loaded_once) return;
  const char* uri = webkit_web_view_get_uri(view);
  // A finished load of about:blank or any non-local address does not count as the page having
  // loaded.
  if (uri == nullptr || !is_local_page(uri)) return;
  self->page_loaded_once = true;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       self->options.started);
  log().info("page chargée {} ms après le lancement", elapsed.count());
}

// The page's process ended (crash, memory): reload, unless it keeps ending at once, which would
// only spin.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<MainWindow::Impl*>(data);
  const auto now = std::chrono::steady_clock::now();
  // Example: five terminations within a minute of restarts_since each reload; the sixth, and any
  // further ones in the same window, only log an error. One that comes more than a minute after
  // restarts_since starts a new window with the count at zero.
  if (now - self->restarts_since > std::chrono::minutes(1)) {
    self->restarts_since = now;
    self->restarts = 0;
  }
  // The pre-increment counts this termination itself, so the limit is crossed on the sixth.
  if (++self->restarts > 5) {
    log().error("le processus de la page s'arrête sans cesse ({}) : plus de rechargement", static_cast<int>(reason));
    return;
  }
  log().warn("le processus de la page s'est arrêté ({}) : rechargement", static_cast<int>(reason));
  const char* uri = webkit_web_view_get_uri(view);
  // A local page is reloaded in place; anything else, including no address, goes back to the start
  // address.
  if (uri != nullptr && is_local_page(uri)) {
    webkit_web_view_reload(view);
  } else {
    webkit_web_view_load_uri(view, kStartUri);
  }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null or empty path is served as the root "/".
  ServedFile file = serve_page_file(path != nullptr && path[0] != '\0' ? path : "/");

  // The body moves to the heap and the GBytes free function deletes it, so the bytes stay valid
  // for as long as WebKit reads the stream, without a copy.
  auto* holder = new std::string(std::move(file.body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(file.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : file.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's own references once the request has been finished with the
  // response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Holds a reference to the reply and to its JavaScript context until the answer is sent, which may
// be long after the signal handler has returned.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

// Consumes the pending reply: it releases both references and deletes the struct, so it must run
// exactly once for each PendingReply.
void send_reply(PendingReply* pending, const std::string& text) {
  JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // The page's own origin is checked on every message: only the embedded page is answered.
  const char* uri = webkit_web_view_get_uri(self->view);
  // Checked against the view's current address on each message, so a message that arrives after a
  // navigation away is refused.
  if (uri == nullptr || !is_local_page(uri)) {
    webkit_script_message_reply_return_error_message(reply, "message refusé : page hors de l'application");
    return TRUE;
  }
  // The page must send a string holding JSON; any other value is refused before any reply
  // reference is taken.
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "invalid command message: expected a JSON text");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(message);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);

  // References are taken here because handle_page_message may answer after this handler returns,
  // for example after a dialog or a download.
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Messages that arrive before setup calls set_channel get an immediate rejection instead of
  // being queued.
  if (!self->channel_ready) {
    send_reply(pending, reply_json(CommandAnswer::reject("the application is still starting")));
    return TRUE;
  }
  // Copied because the view owns the returned string, which a later navigation may replace.
  std::string page_uri = uri;
  handle_page_message(self->channel, PageSource{self->context.window.label, "main", page_uri}, text,
                      [pending](std::string reply_text) { send_reply(pending, reply_text); });
  return TRUE;
}

// Test-only: WebKitWebDriver drives the program's own view.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The driver is handed the existing view, so automation runs against the real page and no second
  // view is made.
  return static_cast<Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tolvrane-drive");
  webkit_application_info_set_version(info, 0, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// The caller owns the returned reference; create drops it after building the view.
WebKitSettings* view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // It would open connections even for navigations that the policy then refuses.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "LinkPreconnect") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  return settings;
}

class ViewEvents final : public EventSink {
 public:
  explicit ViewEvents(Impl* impl) : impl_(impl) {}
  // The script is built on the calling thread. The listener and origin checks run on the main
  // thread at delivery, so an event whose subscription ends before then is dropped.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    try {
      std::string script = event_script(event, payload);
      Impl* impl = impl_;
      platform::post_to_main([impl, name = std::string(event), script = std::move(script)] {
        // Sent only while the page listens to it.
        if (impl->channel.plugins == nullptr || !impl->channel.plugins->listeners.listened(name)) return;
        const char* uri = webkit_web_view_get_uri(impl->view);
        if (uri == nullptr || !is_local_page(uri)) return;  // no page of ours: dropped
        webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
      });
    } catch (...) {
      // An event that cannot be built is dropped.
    }
  }

 private:
  Impl* impl_;
};

}  // namespace

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: the scheme and the message handler are registered and every signal is
// connected before the start address loads, so the first navigation and load are already seen. The
// returned reference is valid for the rest of the process.
MainWindow& MainWindow::create(const AppContext& context, const WindowOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->context = context;
  impl->options = options;
  Impl* self = impl.get();

  self->web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(self->web_context, std::string(kPageScheme).c_str(), on_scheme_request,
                                         self, nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(self->web_context, TRUE);
    g_signal_connect(self->web_context, "automation-started", G_CALLBACK(on_automation_started), self);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page posts to the handler named "tolvrane" and waits for the value given back through
  // send_reply.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolvrane", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tolvrane", G_CALLBACK(on_script_message), self);

  WebKitSettings* settings = view_settings();
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                            nullptr));
  // Only the references from creation are dropped here, after the view has been built with them.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), self);
  g_signal_connect(self->view, "create", G_CALLBACK(on_create), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(on_load_changed), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self);
  // Files dropped on the view would navigate it away: the view takes no drops.
  gtk_drag_dest_unset(GTK_WIDGET(self->view));

  const WindowConfig& wc = context.window;
  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window), std::string(wc.title).c_str());
  gtk_window_set_role(GTK_WINDOW(self->window), std::string(wc.label).c_str());
  gtk_window_set_default_size(GTK_WINDOW(self->window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (wc.centred) gtk_window_set_position(GTK_WINDOW(self->window), GTK_WIN_POS_CENTER);
  g_signal_connect(self->window, "delete-event", G_CALLBACK(on_delete_event), self);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));

  self->events = std::make_shared<ViewEvents>(self);
  // Loaded only after the handlers are connected; the policy check and the first-load timing
  // depend on that.
  webkit_web_view_load_uri(self->view, kStartUri);
  gtk_widget_show_all(self->window);

  // Never destroyed: the window is hidden, not closed, and lives until the process ends.
  auto* window = new MainWindow(std::move(impl));
  return *window;
}

// Called by setup on the main thread; from here on script messages reach handle_page_message.
void MainWindow::set_channel(ChannelContext channel) {
  impl_->channel = std::move(channel);
  impl_->channel_ready = true;
}

std::shared_ptr<EventSink> MainWindow::event_sink() { return impl_->events; }

// Unlike events, channel messages are not filtered by listeners; they are dropped only when the
// view shows no local page.
void MainWindow::send_to_channel(std::uint64_t channel, const nlohmann::ordered_json& message) {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  if (uri == nullptr || !is_local_page(uri)) return;
  std::string script = channel_script(channel, message);
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::show() {
  // Each request is made even when the one before failed; failures are not looked at.
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_window_present(GTK_WINDOW(impl_->window));
}
GtkWidget* MainWindow::widget() const { return impl_->window; }
WebKitWebView* MainWindow::view() const { return impl_->view; }

}  // namespace tolvrane::app
