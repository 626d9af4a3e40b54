/*
 * Shows GTK message boxes and file choosers and hands each result to a one-shot callback. Each
 * show function allocates a state object holding the callback and an optional scripted reply,
 * attaches it to the dialog, and connects a response handler. That handler destroys the dialog,
 * frees the state and only then calls the answer. When script_dialog_replies has queued replies,
 * each shown dialog takes the next one in order, and a timeout answers the dialog in place of the
 * user.
 */
#include "platform/dialogs.h"

#include <gtk/gtk.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "utf8.h"

namespace tolvrane::platform {

namespace {

using json = nlohmann::json;

// Process-wide queue of parsed replies, created on first use and guarded by no lock; each shown
// dialog pops at most one from the front.
std::deque<json>& scripted() {
  static std::deque<json> replies;
  return replies;
}

std::optional<json> next_scripted() {
  if (scripted().empty()) return std::nullopt;
  json reply = std::move(scripted().front());
  scripted().pop_front();
  return reply;
}

// Scripted replies come a moment after the dialog is shown, so that it is really on screen.
constexpr guint kScriptDelayMs = 400;

struct MessageState {
  MessageButtons buttons;
  MessageAnswer answer;
  std::optional<json> reply;
};

std::string refusal_of(MessageButtons b) {
  switch (b) {
    case MessageButtons::Ok:
      return "Ok";
    case MessageButtons::YesNo:
      return "No";
    default:
      return "Cancel";
  }
}

std::string button_of(gint response, MessageButtons buttons) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return "Ok";
    case GTK_RESPONSE_CANCEL:
      return "Cancel";
    case GTK_RESPONSE_YES:
      return "Yes";
    case GTK_RESPONSE_NO:
      return "No";
    default:
      return refusal_of(buttons);  // closed with Escape or the window's close button
  }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<MessageState*>(data);
  // The callback is moved out before the state is deleted and is called last, so nothing after it
  // reads the state or the dialog.
  MessageAnswer answer = std::move(state->answer);
  std::string button = button_of(response, state->buttons);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  delete state;
  if (answer) answer(std::move(button));
}

gboolean scripted_message(gpointer data) {
  auto* dialog = GTK_DIALOG(data);
  auto* state = static_cast<MessageState*>(g_object_get_data(G_OBJECT(dialog), "tolvrane-state"));
  // A reply that is not a string, or any string other than the four lowercase words, becomes a
  // delete event, which button_of turns into the set's refusal. For example, "close" or "OK" on a
  // YesNo box answers "No".
  std::string reply = state->reply && state->reply->is_string() ? state->reply->get<std::string>() : "close";
  gint response = GTK_RESPONSE_DELETE_EVENT;
  if (reply == "ok") response = GTK_RESPONSE_OK;
  if (reply == "cancel") response = GTK_RESPONSE_CANCEL;
  if (reply == "yes") response = GTK_RESPONSE_YES;
  if (reply == "no") response = GTK_RESPONSE_NO;
  // Emits the response signal as a click would, so on_message_response destroys the dialog and
  // frees the state.
  gtk_dialog_response(dialog, response);
  return G_SOURCE_REMOVE;
}

struct OpenState {
  OpenOptions options;
  OpenAnswer answer;
  std::optional<json> reply;
};

Result<std::optional<std::vector<std::string>>> checked_paths(std::vector<std::string> paths) {
  for (const auto& p : paths) {
    if (!utf8::valid(p)) {
      return AppError::other("chemin non représentable pour la page (UTF-8 attendu) : " + utf8::sanitized(p));
    }
  }
  return std::optional<std::vector<std::string>>(std::move(paths));
}

void finish_open(GtkWidget* dialog, OpenState* state, Result<std::optional<std::vector<std::string>>> result) {
  OpenAnswer answer = std::move(state->answer);
  gtk_widget_destroy(dialog);
  delete state;
  if (answer) answer(std::move(result));
}

void on_open_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<OpenState*>(data);
  // Any response other than Accept, such as Cancel, Escape or closing the window, answers an empty
  // optional, meaning cancelled.
  if (response != GTK_RESPONSE_ACCEPT) {
    finish_open(GTK_WIDGET(dialog), state, std::optional<std::vector<std::string>>{});
    return;
  }
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* it = files; it != nullptr; it = it->next) {
    paths.emplace_back(static_cast<const char*>(it->data));
  }
  // Each path was copied into a std::string above, because this frees both the list and the
  // strings it holds.
  g_slist_free_full(files, g_free);
  if (paths.empty()) {
    finish_open(GTK_WIDGET(dialog), state, std::optional<std::vector<std::string>>{});
    return;
  }
  // One non-UTF-8 path among several turns the whole answer into an error rather than dropping
  // that path.
  finish_open(GTK_WIDGET(dialog), state, checked_paths(std::move(paths)));
}

gboolean scripted_open(gpointer data) {
  auto* dialog = GTK_WIDGET(data);
  auto* state = static_cast<OpenState*>(g_object_get_data(G_OBJECT(dialog), "tolvrane-state"));
  // The scripted answer bypasses the response signal, so the handler is disconnected first and
  // cannot also run with the state that finish_open deletes.
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_open_response), state);
  if (!state->reply || !state->reply->is_array()) {
    finish_open(dialog, state, std::optional<std::vector<std::string>>{});
    return G_SOURCE_REMOVE;
  }
  std::vector<std::string> paths;
  for (const auto& p : *state->reply) {
    // Non-string elements are skipped. An empty array, or one without strings, answers an empty
    // list, not a cancellation as on_open_response would.
    if (p.is_string()) paths.push_back(p.get<std::string>());
  }
  finish_open(dialog, state, checked_paths(std::move(paths)));
  return G_SOURCE_REMOVE;
}

}  // namespace

void script_dialog_replies(std::vector<std::string> replies_json) {
  // Each call replaces the whole queue. Text that fails to parse (the non-throwing parse returns a
  // discarded value) is queued as null, which a message box reads as close and a chooser as
  // cancel.
  scripted().clear();
  for (const auto& text : replies_json) {
    json value = json::parse(text, nullptr, false);
    scripted().push_back(value.is_discarded() ? json() : value);
  }
}

void show_message(GtkWindow* parent, const MessageOptions& options, MessageAnswer answer) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (options.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (options.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
  // "%s": the text is a format argument, so neither markup nor a "%" in it is interpreted.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  // The default response, the one Enter picks, is the refusal (Cancel or No) in every set with a
  // choice, and OK only in the Ok set.
  switch (options.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      break;
    case MessageButtons::OkCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Annuler", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      break;
    case MessageButtons::YesNo:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Non", GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Oui", GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
      break;
    case MessageButtons::YesNoCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Annuler", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Non", GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Oui", GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      break;
  }
  // The state lives on the heap until the response handler deletes it. It is also stored on the
  // dialog under a key so the scripted timeout, which receives only the dialog, can find it.
  auto* state = new MessageState{options.buttons, std::move(answer), next_scripted()};
  g_object_set_data(G_OBJECT(dialog), "tolvrane-state", state);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  // The timeout is added only when a reply was taken; otherwise the dialog waits for the user.
  if (state->reply) g_timeout_add(kScriptDelayMs, scripted_message, dialog);
}

void show_open(GtkWindow* parent, const OpenOptions& options, OpenAnswer answer) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = options.title;
  if (title.empty()) title = options.directory ? "Choisir un dossier" : "Choisir un fichier";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Annuler", GTK_RESPONSE_CANCEL,
                                                  "_Ouvrir", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options.default_path && !options.default_path->empty()) {
    const std::string& start = *options.default_path;
    // An existing folder becomes the starting folder; anything else, even a path that does not
    // exist, is passed as a file name to preselect.
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, start.c_str());
    }
  }
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      // Case-insensitive on the extension: "*.[pP][dD][fF]".
      std::string pattern = "*.";
      // ASCII letters become bracket pairs of both cases, and glob characters are bracketed so
      // they match themselves: "pdf" gives "*.[pP][dD][fF]", "a?" gives "*.[aA][?]".
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
          pattern += '[';
          pattern += c;
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(f, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);  // takes the filter
  }
  auto* state = new OpenState{options, std::move(answer), next_scripted()};
  g_object_set_data(G_OBJECT(dialog), "tolvrane-state", state);
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), state);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  if (state->reply) g_timeout_add(kScriptDelayMs, scripted_open, dialog);
}

}  // namespace tolvrane::platform
