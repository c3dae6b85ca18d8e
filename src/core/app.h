// App: the application container of one process.
//
// New builds it for a role ("api" in the line-protocol and HTTP modes,
// "worker" in the indexing worker; any other text builds a container like
// "worker" that starts nothing), in a fixed order: database first, then the
// application context, then every service and client. Start launches the
// role's background work; Shutdown stops it in order.
//
// Services keep a pointer back to the App and reach each other through its
// fields; there is no other registry. Fields are written only by New (and by
// the construction steps it calls), so after New returns any thread may read
// them without a lock; each service guards its own state.
//
// A service joins the container by adding its field here, its construction
// step to New (in the documented order) and, if it runs background work, its
// step to Start and Shutdown.
#pragma once

#include <filesystem>
#include <memory>
#include <thread>
#include <string>

#include "apperr/error.h"
#include "base/context.h"
#include "db/db.h"
#include "logx/logger.h"

namespace nuvra::core {

namespace auth {
class Auth;
class ActiveUser;
}  // namespace auth
class SystemLogs;
class Settings;
class Experimental;
class StorageService;
class Files;
class LocalQueue;
class WorkerBridge;
class PendingAutoIndex;
class DirtyFileTracker;
class ChangeWatcher;
class Pollers;
class RemovableVolumes;
class DriveConnect;
class OneDriveConnect;
class DriveWebhook;
class QueueConsumer;
class Embedder;
class Indexing;
class Enrichment;
class SearchService;
class AskService;
class SemanticIndex;
class ExactTextIndex;
class Previews;
class Team;
}  // namespace nuvra::core

namespace nuvra::db {
struct StorageLocation;
}  // namespace nuvra::db

namespace nuvra::helpers {
class ManagedServer;
}  // namespace nuvra::helpers

namespace nuvra::llm {
class Client;
class Ollama;
}  // namespace nuvra::llm

namespace nuvra::meili {
class Client;
class Index;
}  // namespace nuvra::meili

namespace nuvra::storage {
struct Deps;
class Provider;
}  // namespace nuvra::storage

namespace nuvra::core {

inline constexpr std::string_view kRoleAPI = "api";
inline constexpr std::string_view kRoleWorker = "worker";

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the container for the role. Fails with "opening database <path>:
  // <cause>" when the database cannot be opened or migrated, and in role
  // "api" with the session-key error of auth::Auth::New.
  static Result<std::unique_ptr<App>> New(std::string role);

  // Launches the role's background work; returns at once.
  void Start();
  // The parts bound to this process's executable and standard streams,
  // started by the process entry after Start (tests of the container leave
  // them out): role "api" spawns the indexing worker (worker->Spawn), role
  // "worker" starts the queue consumer on standard input and output. Call
  // once, before any signal can start Shutdown.
  void StartProcessLinks();
  // Cancels the application context, stops the role's work, closes the
  // database. Idempotent. The caller bounds it in time.
  void Shutdown();

  // The OAuth client settings handed to storage providers, read from the
  // environment at each call (unset gives empty texts).
  storage::Deps ProviderDeps() const;
  // The location's provider, authenticated with its stored credentials
  // (StorageService::AuthenticatedProvider).
  Result<std::unique_ptr<storage::Provider>> AuthenticatedProvider(const base::Context& ctx,
                                                                   const db::StorageLocation& row);
  // The search server's ready hook: its index set-up.
  Status OnMeiliReady(const base::Context& ctx);

  bool IsAPI() const { return role == kRoleAPI; }
  bool IsWorker() const { return role == kRoleWorker; }

  // Fields, in construction order.
  std::string role;
  db::DB db;
  base::Context ctx = base::Context::Background();  // cancelled by Shutdown; every background task ends with it
  logx::Logger log{"App"};
  std::unique_ptr<auth::Auth> auth;              // keys only in role "api"
  std::unique_ptr<auth::ActiveUser> active_user;  // the account background work follows
  std::unique_ptr<SystemLogs> system_logs;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Experimental> experimental;
  std::unique_ptr<meili::Client> meili;       // the search-engine client (MEILISEARCH_URL)
  std::unique_ptr<meili::Index> meili_index;  // its index "files"
  std::unique_ptr<Embedder> embedder;         // the embedding-server client
  std::unique_ptr<llm::Client> llm;           // the language-model client
  std::unique_ptr<llm::Ollama> ollama;        // the local model manager
  std::unique_ptr<Indexing> indexing;         // search documents, index maintenance, vector stages
  std::unique_ptr<Enrichment> enrichment;     // AI enrichment of files, run by the indexing work
  std::unique_ptr<LocalQueue> queue;          // the durable task queue
  std::unique_ptr<WorkerBridge> worker;       // the link to the worker process (spawned by role "api")
  std::unique_ptr<PendingAutoIndex> pending;  // delayed first scans of new OneDrive locations
  std::unique_ptr<DirtyFileTracker> dirty;    // changed files waiting to become incremental tasks
  std::unique_ptr<ChangeWatcher> watcher;     // live watches of the locations; started by role "api"
  std::unique_ptr<Pollers> pollers;           // cloud polls, rescans, log clean-up; started by role "api"
  std::unique_ptr<RemovableVolumes> volumes;  // removable drives; scanned by role "api"
  std::unique_ptr<StorageService> storage;  // the user's storage locations
  std::unique_ptr<DriveConnect> drive;        // connecting Google Drive: "storage.googleAuthUrl" and its callback
  std::unique_ptr<OneDriveConnect> onedrive;  // connecting OneDrive: "storage.oneDriveAuthUrl" and its callback
  std::unique_ptr<DriveWebhook> webhook;      // Google Drive's push notifications
  std::unique_ptr<Files> files;             // the file catalogue
  std::unique_ptr<SearchService> search;    // "search.query", "search.snippets"
  std::unique_ptr<AskService> ask;          // "search.ask"
  std::unique_ptr<SemanticIndex> semantic;  // compressed passage vectors; kept in step by role "api"
  std::unique_ptr<ExactTextIndex> exact_text;  // FM-indexes of the extracted text; kept in step by role "api"
  std::unique_ptr<helpers::ManagedServer> meili_mgr;  // the search server; started and stopped by role "api"
  std::unique_ptr<helpers::ManagedServer> embed_mgr;  // the embedding server; likewise
  std::filesystem::path previews_dir;
  std::unique_ptr<Previews> previews;  // "preview.thumbnail", "preview.model" and the /previews routes
  std::unique_ptr<Team> team;  // the team sharing client; its auto-publisher runs in role "api"
  // Role "worker", once StartProcessLinks ran: runs the queued tasks.
  std::unique_ptr<QueueConsumer> consumer;

 private:
  App() = default;
  // Cancels the context and waits for every service's background tasks.
  void EndBackgroundWork();
  bool shut_down_ = false;
  std::jthread semantic_task_;  // role "api": the semantic index's loop
  std::jthread exact_text_task_;  // role "api": the exact text index's loop
  std::jthread chunk_sketch_task_;  // role "worker": the chunk-sketch back-fill
  std::jthread team_publish_task_;  // role "api" with the team features on: the auto-publisher
};

}  // namespace nuvra::core
