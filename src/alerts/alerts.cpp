#include "alerts/alerts.h"

namespace tolvrane {

namespace {

constexpr const char* kReconnectText =
    "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.";

// A name, or an error text that holds names, set apart for the bidirectional algorithm
// (FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE): a right-to-left override inside a name
// ("rapport\u202Efdp.exe") then reverses nothing beyond it, and the name takes its direction
// from its own first letter.
std::string isolated(const std::string& text) { return "\u2068" + text + "\u2069"; }

}  // namespace

std::vector<Alert> record_failed_pass(AlertState& state, const AppError& error, std::int64_t now) {
  if (!state.failing_since) state.failing_since = now;
  if (state.failure_notified) return {};
  const bool unauthorized = error.kind() == ErrorKind::Unauthorized;
  if (!unauthorized && now - *state.failing_since < kFailureAlertDelaySeconds) return {};
  state.failure_notified = true;
  return {FailureAlert{unauthorized ? std::string(kReconnectText) : error_message(error)}};
}

std::vector<Alert> record_successful_pass(AlertState& state, const std::vector<std::string>& conflicts) {
  std::vector<Alert> alerts;
  if (state.failure_notified) {
    state.failure_notified = false;
    alerts.emplace_back(ResumedAlert{});
  }
  state.failing_since.reset();
  if (!conflicts.empty()) alerts.emplace_back(ConflictsAlert{conflicts});
  return alerts;
}

NotificationText notification_text(const Alert& alert) {
  struct Texts {
    NotificationText operator()(const FailureAlert& a) const {
      return {"La synchronisation ne passe plus",
              isolated(a.text) + "\nVos fichiers restent sur cette machine ; rien n'est perdu."};
    }
    NotificationText operator()(const ResumedAlert&) const {
      return {"La synchronisation a repris", "Le drive est de nouveau à jour."};
    }
    NotificationText operator()(const ConflictsAlert& a) const {
      if (a.names.size() == 1) {
        return {"Conflit — rien n'a été perdu",
                "Ce fichier a changé des deux côtés. Votre version est à côté, sous « " +
                    isolated(a.names.front()) + " »."};
      }
      return {std::to_string(a.names.size()) + " conflits — rien n'a été perdu",
              "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) »."};
    }
  };
  return std::visit(Texts{}, alert);
}

}  // namespace tolvrane
