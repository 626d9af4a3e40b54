/*
 * Keeps one agent per user by combining GApplication uniqueness on the session bus with an
 * exclusive flock on a file. SingleInstance::claim tries the bus first. A remote instance is
 * activated and the caller is told to hand over; otherwise this process takes the file lock
 * through InstanceLock::acquire, whose result picks the outcome. release_for_successor drops the
 * bus name and the lock while the objects stay alive, and the destructor frees the GApplication.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "files.h"
#include "log.h"

namespace tolvrane::platform {

namespace {

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::shell"); }

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& file, bool* held_elsewhere) {
  if (held_elsewhere != nullptr) *held_elsewhere = false;
  TOLVRANE_TRY(files::make_private_folder(file.parent_path()));
  // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps programs started
  // later from inheriting the descriptor and with it the lock.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return AppError::other(fmt::format("ouverture de {} : {}", file.string(), std::strerror(errno)));
  // The lock is tried without blocking and an interrupted call is retried. EWOULDBLOCK means
  // another process holds the lock. Every failure closes the descriptor before returning.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) {
      if (held_elsewhere != nullptr) *held_elsewhere = true;
      return AppError::other("Tolvrane Drive est déjà lancé pour cet utilisateur");
    }
    return AppError::other(fmt::format("verrouillage de {} : {}", file.string(), std::strerror(saved)));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor ends the lock
    // Resetting to -1 makes release idempotent, so the destructor after an explicit release does
    // nothing.
    fd_ = -1;
  }
}

void SingleInstance::on_activate_signal(GApplication*, void* self) {
  auto* me = static_cast<SingleInstance*>(self);
  if (me->on_activate_) me->on_activate_();
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& bus_name,
                                                      const std::filesystem::path& lock_file,
                                                      std::function<void()> on_activate, Outcome& outcome) {
  std::unique_ptr<SingleInstance> me(new SingleInstance());
  me->on_activate_ = std::move(on_activate);
  me->bus_name_ = bus_name;
  outcome = Outcome::First;

  // An invalid bus name skips the bus entirely and relies on the lock alone.
  if (g_application_id_is_valid(bus_name.c_str())) {
    me->app_ = g_application_new(bus_name.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(me->app_, "activate", G_CALLBACK(on_activate_signal), me.get());
    GError* error = nullptr;
    if (!g_application_register(me->app_, nullptr, &error)) {
      // No session bus: the lock alone keeps a second agent away.
      log().info("bus de session indisponible, instance unique par verrou seulement : {}",
                 error != nullptr ? error->message : "?");
      g_clear_error(&error);
    } else if (g_application_get_is_remote(me->app_)) {
      g_application_activate(me->app_);  // the first agent shows its window
      // The call is sent before the process ends.
      GDBusConnection* bus = g_application_get_dbus_connection(me->app_);
      if (bus != nullptr) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      // Handing over returns before the lock is tried, so this process never opens the lock file.
      outcome = Outcome::HandedOver;
      return me;
    }
  }

  if (!lock_file.empty()) {
    bool elsewhere = false;
    auto lock = InstanceLock::acquire(lock_file, &elsewhere);
    if (lock.ok()) {
      me->lock_ = std::move(*lock);
    } else if (elsewhere) {
      outcome = Outcome::LockedElsewhere;
    } else {
      // The folder itself is unusable: start-up's own steps report it.
      log().warn("verrou d'instance indisponible : {}", lock.error().message());
    }
  }
  return me;
}

void SingleInstance::release_for_successor() {
  if (app_ != nullptr) {
    GDBusConnection* bus = g_application_get_dbus_connection(app_);
    // Only the primary instance owns the name. ReleaseName is sent to the bus daemon with a 2000
    // ms limit, and its reply is discarded.
    if (bus != nullptr && !g_application_get_is_remote(app_)) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", bus_name_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
          nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
  }
  if (lock_) lock_->release();
}

SingleInstance::~SingleInstance() {
  if (app_ != nullptr) g_object_unref(app_);
}

}  // namespace tolvrane::platform
