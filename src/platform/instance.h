#pragma once
// One agent per user. Two agents on one configuration folder would run two schedulers on one
// sync folder and one state database, so a second launch hands over to the first and ends:
// - on the session bus, the first owns the name "com.tolvrane.drive" (GApplication uniqueness),
//   and a second launch asks it to show its window;
// - without a session bus (or across two buses), an exclusive lock on a file of the configuration
//   folder keeps a second agent from running.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "error.h"

typedef struct _GApplication GApplication;

namespace tolvrane::platform {

// An exclusive lock on a file, held while the object lives (and released when the process ends).
class InstanceLock {
 public:
  // Takes the lock at once, without waiting; an error when another process holds it or the file
  // cannot be opened. `held_elsewhere` tells which.
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::filesystem::path& file, bool* held_elsewhere);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Lets the lock go now (before the program starts its successor).
  void release();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class SingleInstance {
 public:
  enum class Outcome {
    First,         // this process is the agent
    HandedOver,    // another agent runs and was asked to show its window: exit 0
    LockedElsewhere,  // another agent holds the configuration folder's lock: exit 0
  };

  // `on_activate`: what a later launch asks of this one (show the window); runs on the main thread.
  // `lock_file`: empty when the configuration folder is unknown (the setup reports that itself).
  static std::unique_ptr<SingleInstance> claim(const std::string& bus_name, const std::filesystem::path& lock_file,
                                               std::function<void()> on_activate, Outcome& outcome);
  ~SingleInstance();

  // Gives up the bus name and the lock, so that a successor started now becomes the agent.
  void release_for_successor();

 private:
  SingleInstance() = default;
  GApplication* app_ = nullptr;
  std::unique_ptr<InstanceLock> lock_;
  std::function<void()> on_activate_;
  std::string bus_name_;
  static void on_activate_signal(GApplication*, void* self);
};

}  // namespace tolvrane::platform
