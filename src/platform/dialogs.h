#pragma once
// Native dialogs for the page: a message box and the file chooser (GTK). Each is shown modal
// to the main window and answers once, on the main thread, when the user has chosen.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

typedef struct _GtkWindow GtkWindow;

namespace tolvrane::platform {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };

struct MessageOptions {
  std::string message;  // shown as plain text, never as markup
  std::string title;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

// "Ok", "Cancel", "Yes" or "No"; closing the box answers the set's refusal ("Cancel" for
// OkCancel and YesNoCancel, "No" for YesNo, "Ok" for Ok).
using MessageAnswer = std::function<void(std::string button)>;
void show_message(GtkWindow* parent, const MessageOptions& options, MessageAnswer answer);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::optional<std::string> default_path;  // a folder to start in, or a file to preselect
  std::vector<FileFilter> filters;
};

// None when cancelled; otherwise the chosen paths (one unless `multiple`). Paths that are not
// valid UTF-8 cannot be handed to the page: the answer is then an error.
using OpenAnswer = std::function<void(Result<std::optional<std::vector<std::string>>>)>;
void show_open(GtkWindow* parent, const OpenOptions& options, OpenAnswer answer);

// Automation only (tests): answers dialogs without a person. Each dialog, once shown, takes the
// next scripted reply: for a message box "ok", "cancel", "yes", "no" or "close"; for the
// chooser a list of paths to select and accept, or null to cancel. Empty: real dialogs only.
void script_dialog_replies(std::vector<std::string> replies_json);

}  // namespace tolvrane::platform
