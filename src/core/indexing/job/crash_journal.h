// CrashJournal: remembers which files the worker was reading when it ended
// abnormally, so that a file that crashes the extractors does not crash the
// worker again at every restart.
//
// Before a file goes to the extractors, Begin writes a small entry (location,
// file id, size, modification time, number of attempts) into the journal
// folder next to the database; the entry goes away when the file is done,
// however it ended (Attempt does both), so only files in flight when the
// process died leave entries.
// Entries found when the journal is opened belong to files that were in
// flight when the previous worker ended. One interrupted attempt is forgiven
// (the worker may simply have been stopped or killed); a file that was in
// flight at two such ends in a row, with the same size and time, is
// quarantined: Quarantined answers true and the job catalogues it by name
// only, with an error entry, until its size or time changes.
//
// Thread-safe; entries are files of their own, so concurrent workers never
// share one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace nuvra::core::indexing {

class CrashJournal {
 public:
  // Attempts after which a file is quarantined.
  static constexpr int kQuarantineAfter = 2;

  // Opens (creating when missing) the journal folder and reads what an
  // earlier worker left there. An empty path makes a journal that does nothing.
  explicit CrashJournal(std::filesystem::path dir);

  // True when the file is quarantined at this size and time.
  bool Quarantined(const std::string& location_id, const std::string& file_id, int64_t size,
                   int64_t mtime_ms) const;
  // Records that the file is about to be read and extracted.
  void Begin(const std::string& location_id, const std::string& file_id, int64_t size, int64_t mtime_ms);
  // The file is done (any outcome); its entry is removed unless quarantined.
  void End(const std::string& location_id, const std::string& file_id);

  // One attempt at a file: Begin when made, End when it goes, whatever the
  // outcome, an exception included. Only a process that dies leaves the
  // entry behind.
  class Attempt {
   public:
    Attempt(CrashJournal& journal, std::string location_id, std::string file_id, int64_t size, int64_t mtime_ms)
        : journal_(journal), location_id_(std::move(location_id)), file_id_(std::move(file_id)) {
      journal_.Begin(location_id_, file_id_, size, mtime_ms);
    }
    ~Attempt() { journal_.End(location_id_, file_id_); }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

   private:
    CrashJournal& journal_;
    std::string location_id_;
    std::string file_id_;
  };

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Entry {
    int64_t size = 0;
    int64_t mtime_ms = 0;
    int attempts = 0;
  };
  std::filesystem::path EntryPath(const std::string& key) const;

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> left_;  // entries found at open, by key
};

}  // namespace nuvra::core::indexing
