// Pollers: the api process's periodic safety net behind live change
// watching. Every 5 minutes they renew Google Drive push channels that are
// about to expire and fetch each Drive location's changes since its page
// token, and fetch each OneDrive location's changes since its delta link;
// every hour (and once 2 minutes after start) they queue a full scan of each
// active local and SSH location of the signed-in account that has no task
// waiting or running and no completed full scan in the last 12 hours; at
// local midnight they clean up the system log; after a switch from one
// account to another they queue full scans of the new account's local and
// SSH locations. Cloud changes go to the dirty-file tracker (record_change),
// which turns them into incremental tasks.
//
// Only locations with status 'active' are polled or rescanned: a cloud drive
// whose credentials stopped working is marked 'disconnected' (and its owner
// told through the system log) until it is connected again. Nothing a poll
// meets stops the pollers: failures are logged per location.
//
// The pollers run in the api process only (Start); ApplyDriveChanges is
// also called by the Drive push-notification handler. They keep no state of
// their own besides their tasks: page tokens, delta links, channel expiries,
// job rows and queued tasks are all in the database.
//
// Thread-safety: each loop runs on its own task, so polls of one kind never
// overlap; the one-cycle operations may also be called from any thread (a
// push notification and a poll may apply one location's Drive changes at
// once; both store a token and record the changes, which the tracker keeps
// once). Seams are set while the container is built, before Start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "core/clock.h"
#include "db/records.h"
#include "db/value.h"
#include "logx/logger.h"

namespace nuvra::core {

class App;

// A condition on storage_locations written in the source. Its constructor
// takes only compile-time text, so no outside text can become SQL; values
// go in as bound arguments.
class LocationCondition {
 public:
  consteval LocationCondition(const char* text) : text_(text) {}  // NOLINT: implicit from literals on purpose
  std::string_view text() const { return text_; }

 private:
  const char* text_;
};

// Every column of the storage_locations rows matching the condition, under
// the application context. A failed query gives an empty list (logged); a
// row that cannot be read is skipped.
std::vector<db::StorageLocation> LocationsWhere(App& app, LocationCondition where, const db::Params& args = {});

class Pollers {
 public:
  using TimePoint = LoopClock::TimePoint;

  // Period of the Drive and OneDrive polls, and the cycle time above which
  // a poll warns.
  static constexpr std::chrono::minutes kCloudPollInterval{5};
  // A Drive push channel expiring within this (or without a stored expiry)
  // is renewed.
  static constexpr std::chrono::hours kChannelRenewal{24};
  // Period of the local and SSH rescan check, and the delay of its one
  // extra run after start.
  static constexpr std::chrono::hours kLocalReindexInterval{1};
  static constexpr std::chrono::minutes kFirstLocalReindexDelay{2};
  // A location whose last completed full scan is older than this is rescanned.
  static constexpr std::chrono::hours kRescanAge{12};

  // What the pollers need of the change watcher and the dirty-file tracker.
  struct Seams {
    // Starts (or restarts) the live watch of a location; failures are
    // handled inside. Empty: channels are not renewed.
    std::function<void(const base::Context& ctx, const db::StorageLocation& location)> watch;
    // Adds a changed item (a cloud file id) to the location's pending set.
    // Empty: each poll's items are queued at once as one incremental task.
    std::function<void(const std::string& location_id, const std::string& item)> record_change;
  };

  explicit Pollers(App* app, std::shared_ptr<LoopClock> clock = SystemLoopClock());
  // Waits for the tasks, which end with the application context.
  ~Pollers();
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;

  Seams& seams() { return seams_; }

  // Starts the loops and subscribes the catch-up scans to account switches.
  // Returns at once; a second call does nothing.
  void Start();
  // Waits for the loops to end (call after cancelling the application
  // context).
  void Wait();

  // ---- one cycle of each poll ----
  void PollLocalReindex();
  void PollDrive();
  void PollOneDrive();

  // Queues a full scan of each of the user's active local and SSH locations.
  void CatchUpLocalScans(const std::string& user_id, const logx::Logger& log);
  // Fetches and applies the Drive changes since the location's page token.
  // A location without a token gets the current start page token stored, so
  // that the next call lists the changes from now on.
  void ApplyDriveChanges(const db::StorageLocation& location, const logx::Logger& log);
  // Marks the location 'disconnected' after an authentication failure and
  // tells its owner (label: "Google Drive", "OneDrive").
  void MarkDisconnected(const db::StorageLocation& location, std::string_view label, const Error& error,
                        const logx::Logger& log);

  // The start of the local day after the one holding t.
  static TimePoint NextLocalMidnight(TimePoint t);

 private:
  // Runs poll on every tick of the period, the first one period after start.
  void RunTicker(std::chrono::milliseconds period, const std::function<void()>& poll);
  void RunMidnightCleanup();
  // The active locations of the provider(s) that belong to the signed-in
  // account (all of them when no account is known yet).
  std::vector<db::StorageLocation> ActiveLocationsOf(LocationCondition where);
  void RecordChanges(const std::string& location_id, const std::vector<std::string>& changed,
                     const std::vector<std::string>& removed, const logx::Logger& log);
  void PollOneOneDrive(const db::StorageLocation& location);
  Status StoreColumn(std::string_view update, const std::string& value, const std::string& location_id);
  void WarnIfSlow(std::string_view kind, TimePoint started, size_t locations, const logx::Logger& log) const;

  App* app_;
  std::shared_ptr<LoopClock> clock_;
  Seams seams_;
  logx::Logger log_{"Pollers"};
  logx::Logger local_log_{"LocalReindexPollingService"};
  logx::Logger drive_log_{"DrivePollingService"};
  logx::Logger onedrive_log_{"OneDrivePollingService"};
  std::vector<std::jthread> tasks_;
};

}  // namespace nuvra::core
