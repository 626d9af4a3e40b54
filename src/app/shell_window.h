#pragma once
// The one window "main" and its web view: the page's scheme, the command channel, the events to
// the page, the navigation rule, and the test-only automation hook.

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/channel.h"
#include "app/context.h"
#include "session/app_handle.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvrane::app {

struct WindowOptions {
  bool automation = false;  // lets WebKitWebDriver drive the view (tests only)
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

class MainWindow {
 public:
  // On the main thread, after GTK is initialised. The window lives for the whole process.
  static MainWindow& create(const AppContext& context, const WindowOptions& options);

  // Where the page's commands go; set before the loop runs (calls before it are refused).
  void set_channel(ChannelContext channel);
  // Events to the page: callable from any thread; delivered on the main thread, dropped when
  // the view shows no page of its own origin.
  std::shared_ptr<EventSink> event_sink();
  // One message to a channel the page opened (main thread); dropped when no page of ours is shown.
  void send_to_channel(std::uint64_t channel, const nlohmann::ordered_json& message);
  // Shows the window, takes it out of the minimized state and gives it the focus (main thread).
  void show();

  GtkWidget* widget() const;
  WebKitWebView* view() const;

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvrane::app
