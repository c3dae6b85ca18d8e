#include "core/app.h"

#include <fmt/format.h>

#include "config/env.h"
#include "core/auth/active_user.h"
#include "core/auth/auth.h"
#include "core/connect/drive_connect.h"
#include "core/connect/drive_webhook.h"
#include "core/connect/onedrive_connect.h"
#include "core/enrichment/enrichment.h"
#include "core/experimental.h"
#include "core/files/chunk_sketches.h"
#include "core/files/files.h"
#include "core/files/office_renderers.h"
#include "core/indexing/embedder.h"
#include "core/indexing/index_setup.h"
#include "core/indexing/indexing.h"
#include "core/managed_servers.h"
#include "core/previews.h"
#include "core/queue/local_queue.h"
#include "core/queue/pending_auto_index.h"
#include "core/queue/queue_consumer.h"
#include "core/queue/worker_bridge.h"
#include "core/search/ask_service.h"
#include "core/search/search_service.h"
#include "core/search/exact_text_index.h"
#include "core/search/experimental_search.h"
#include "core/search/semantic_index.h"
#include "core/settings.h"
#include "core/storage/onedrive_seams.h"
#include "core/storage/removable_volumes.h"
#include "core/storage/storage_service.h"
#include "core/system_logs.h"
#include "core/watch/change_watcher.h"
#include "core/watch/dirty_file_tracker.h"
#include "core/watch/pollers.h"
#include "core/team/team.h"
#include "helpers/helper_children.h"
#include "helpers/managed_server.h"
#include "helpers/process_stats.h"
#include "llm/client.h"
#include "llm/ollama.h"
#include "meili/client.h"
#include "storage/google_oauth.h"
#include "storage/records.h"

namespace nuvra::core {

// A container dropped without Shutdown still ends its background work.
// Services are destroyed in reverse order of their members, so tasks that
// reach other services (a search re-own started by the session keys uses the
// indexing service) must end before the first of them goes.
App::~App() {
  if (!shut_down_) EndBackgroundWork();
}

Result<std::unique_ptr<App>> App::New(std::string role) {
  // 1. Database.
  const std::string db_path = config::Get("DATABASE_PATH", "./data/tovk.sqlite");
  auto db = db::Open(db_path);
  if (!db) return Fail(Error::Wrap(db.error(), fmt::format("opening database {}", db_path)));

  // 2-3. Application context and the container itself.
  std::unique_ptr<App> app(new App());
  app->role = std::move(role);
  app->db = std::move(*db);
  app->ctx = base::Context::Background().WithCancel();

  // 4. Previews directory; a failure shows later, when a preview is written.
  app->previews_dir = config::Get("PREVIEWS_PATH", "./data/previews");
  std::error_code ec;
  std::filesystem::create_directories(app->previews_dir, ec);

  // 5-8. The active account, the system log, the session keys (role "api"
  // only; without them the api process cannot serve anyone), settings and
  // the experimental flags.
  app->active_user = std::make_unique<auth::ActiveUser>(app.get());
  app->system_logs = std::make_unique<SystemLogs>(app.get());
  if (app->IsAPI()) {
    auto keyed = auth::Auth::New(app.get());
    if (!keyed) {
      app->db.Close();
      return Fail(keyed.error());
    }
    app->auth = std::move(*keyed);
  } else {
    app->auth = std::make_unique<auth::Auth>(app.get());
  }
  app->settings = std::make_unique<Settings>(app.get());
  app->experimental = std::make_unique<Experimental>(app.get());

  // 10-11. The search-engine client with its index "files", and the
  // embedding client.
  app->meili = std::make_unique<meili::Client>(SearchServerURL(), helpers::SearchServerKey());
  app->meili_index = std::make_unique<meili::Index>(app->meili->GetIndex(std::string(kFilesIndex), std::string(kFilesPrimaryKey)));
  // The query clock lives beside the database, which every process of the
  // backend shares; an in-memory database has no neighbour to share.
  app->embedder = db_path.empty() || db_path == ":memory:" ? std::make_unique<Embedder>()
                                                           : std::make_unique<Embedder>(db_path + ".query-clock");

  // 12-13. The language-model client and the local model manager; turning
  // the assistant context on warms the model up (a missing one starts
  // downloading).
  app->llm = std::make_unique<llm::Client>(logx::Logger("LlmService"));
  {
    llm::OllamaOptions o;
    o.log = logx::Logger("OllamaService");
    o.total_memory = helpers::TotalMemory;
    o.ctx = app->ctx;
    app->ollama = std::make_unique<llm::Ollama>(std::move(o));
    llm::Ollama* ollama = app->ollama.get();
    app->settings->SetModelWarmUp([ollama] { return ollama->EnsureReady(); });
  }

  // 14. The indexing service; it re-owns search documents after an account
  // merge.
  app->indexing = std::make_unique<Indexing>(app.get());
  {
    Indexing* indexing = app->indexing.get();
    app->auth->SetReownSearchDocuments([indexing](const base::Context& ctx, const std::string& user_id) {
      return indexing->ReownSearchDocuments(ctx, user_id);
    });
  }
  app->enrichment = std::make_unique<Enrichment>(app.get());

  // The task queue, the link to the worker process (spawned by role "api"
  // only) and the delayed first scans.
  app->queue = std::make_unique<LocalQueue>(app.get());
  app->worker = std::make_unique<WorkerBridge>(app.get());
  app->pending = std::make_unique<PendingAutoIndex>();
  // The changed files of live watching and cloud polls, and the watches.
  app->dirty = std::make_unique<DirtyFileTracker>(app.get());
  app->watcher = std::make_unique<ChangeWatcher>(app.get());

  // 19. Storage locations; the services it calls install their functions
  // into its seams as they are built.
  app->volumes = std::make_unique<RemovableVolumes>(app.get());
  app->storage = std::make_unique<StorageService>(app.get());
  {
    StorageSeams& seams = app->storage->seams();
    RemovableVolumes* volumes = app->volumes.get();
    seams.volume_for = [volumes](const std::string& path) { return volumes->VolumeFor(path); };
    LocalQueue* queue = app->queue.get();
    seams.enqueue = [queue](const base::Context& ctx, const std::string& location_id, std::string_view mode,
                            const std::vector<std::string>& file_paths, bool force) {
      return queue->Enqueue(ctx, location_id, mode, file_paths, force);
    };
    seams.find_waiting_task = [queue](const base::Context& ctx, const std::string& location_id,
                                      std::string_view mode) { return queue->FindWaitingTask(ctx, location_id, mode); };
    PendingAutoIndex* pending = app->pending.get();
    seams.cancel_auto_index = [pending](const std::string& location_id) { pending->Cancel(location_id); };
    ChangeWatcher* watcher = app->watcher.get();
    seams.watch = [watcher](const base::Context& ctx, const db::StorageLocation& location) {
      watcher->Watch(ctx, location);
    };
    seams.unwatch = [watcher](const std::string& location_id, std::chrono::milliseconds max_wait) {
      watcher->Unwatch(location_id, max_wait);
    };
    Indexing* indexing = app->indexing.get();
    seams.collect_file_ids = [indexing](const base::Context& ctx, const std::string& location_id) {
      return indexing->CollectFileIDsForLocation(ctx, location_id);
    };
    seams.cleanup_file_records = [indexing](const base::Context& ctx, const std::vector<std::string>& file_ids) {
      return indexing->CleanupOrphanedFileRecords(ctx, file_ids);
    };
    seams.refresh_microsoft_access_token = RefreshOneDriveToken;
    seams.list_onedrive_folders = ListOneDriveFolders;
    seams.google_access_token = storage::GoogleAccessToken;
  }

  // The cloud-drive connections and the Drive webhook. A new location's watch
  // goes through the storage service's, whichever watcher is installed there.
  app->drive = std::make_unique<DriveConnect>(app.get());
  app->onedrive = std::make_unique<OneDriveConnect>(app.get());
  app->webhook = std::make_unique<DriveWebhook>(app.get());
  {
    StorageService* storage = app->storage.get();
    WatchLocation watch = [storage](const base::Context& ctx, const db::StorageLocation& location) {
      storage->seams().watch(ctx, location);
    };
    app->drive->SetWatch(watch);
    app->onedrive->SetWatch(watch);
  }

  // 20. The file catalogue (its data-version reader has a connection of its
  // own, outside the pool).
  app->files = std::make_unique<Files>(app.get());
  InstallOfficeRenderers(*app->files);

  // 21. Search, then question answering (which searches through it).
  app->search = std::make_unique<SearchService>(app.get());
  app->ask = std::make_unique<AskService>(app.get(), logx::Logger("AskService"));
  app->semantic = std::make_unique<SemanticIndex>(app.get());
  {
    SemanticIndex* semantic = app->semantic.get();
    app->experimental->SetSemanticIndex({[semantic] { return semantic->Ready(); },
                                         [semantic] { return semantic->Stats(); }});
  }
  app->exact_text = std::make_unique<ExactTextIndex>(app.get());
  {
    ExactTextIndex* exact = app->exact_text.get();
    app->experimental->SetExactTextIndex({[exact] { return exact->Ready(); }, [exact] { return exact->Stats(); }});
  }
  InstallExperimentalSearch(*app);

  // 22. The preview files of the user's files, with their cache.
  app->previews = std::make_unique<Previews>(app.get());

  // 23. The team sharing client.
  app->team = std::make_unique<Team>(app.get());

  // The background polls reach the change watcher and the dirty-file
  // tracker; Drive push notifications apply their changes as a poll does.
  app->pollers = std::make_unique<Pollers>(app.get());
  {
    Pollers::Seams& seams = app->pollers->seams();
    ChangeWatcher* watcher = app->watcher.get();
    seams.watch = [watcher](const base::Context& ctx, const db::StorageLocation& location) {
      watcher->Watch(ctx, location);
    };
    DirtyFileTracker* dirty = app->dirty.get();
    seams.record_change = [dirty](const std::string& location_id, const std::string& item) {
      dirty->RecordChange(location_id, item);
    };
    Pollers* pollers = app->pollers.get();
    app->webhook->SetApplyChanges([pollers](const db::StorageLocation& location, const logx::Logger& log) {
      pollers->ApplyDriveChanges(location, log);
    });
  }

  // 24-25. The managed search and embedding servers (started by role "api").
  app->meili_mgr = NewSearchServerManager(*app);
  app->embed_mgr = NewEmbeddingServerManager(*app);

  return app;
}

void App::Start() {
  if (IsAPI()) {
    // Each starts or adopts its server in the background.
    meili_mgr->Start(ctx);
    embed_mgr->Start(ctx);
    semantic_task_ = std::jthread([this] { semantic->Run(ctx); });
    exact_text_task_ = std::jthread([this] { exact_text->Run(ctx); });
    watcher->Start();
    pollers->Start();
    volumes->Start();
    if (TeamAllowed()) {
      team_publish_task_ = std::jthread([this] { team->RunAutoPublish(ctx, Team::kAutoPublishPeriod); });
    }
  } else if (IsWorker()) {
    chunk_sketch_task_ =
        std::jthread([this] { files::RunChunkSketchBackfill(ctx, *this, helpers::ProcessBudget()); });
  }
}

void App::StartProcessLinks() {
  if (IsAPI()) {
    worker->Spawn();
  } else if (IsWorker() && !consumer) {
    consumer = StartQueueConsumer(*this);
  }
}

void App::EndBackgroundWork() {
  ctx.Cancel();
  // The running task ends with the context; the queue keeps its row.
  if (consumer) consumer->Stop();
  if (pending) pending->Close();
  // Clean-ups after removed locations end with the context.
  if (storage) storage->WaitForTasks();
  // Account-switch subscribers and search re-owning also end with it.
  if (active_user) active_user->WaitForSubscribers();
  if (auth) auth->WaitForTasks();
  // Model warm-ups end with it as well (their check is cancelled).
  if (settings) settings->WaitForTasks();
  // Back-fills and vector stages end with the context too.
  if (indexing) indexing->WaitForTasks();
  // The drive scans end at their next wait.
  if (volumes) volumes->Stop();
  // The polls end at their next wait (a poll under way is cancelled).
  if (pollers) pollers->Wait();
  // Watch set-ups and stops end with the context; pending changes stay
  // unqueued (the rescans cover them).
  if (watcher) watcher->WaitForTasks();
  if (dirty) dirty->Stop();
  // The semantic index's loop ends at its next wait.
  if (semantic_task_.joinable()) semantic_task_.join();
  // So does the exact text index's (a shard build in progress finishes first).
  if (exact_text_task_.joinable()) exact_text_task_.join();
  // The chunk-sketch back-fill stops before its next file.
  if (chunk_sketch_task_.joinable()) chunk_sketch_task_.join();
  // The auto-publisher and the publishes of changed shares end with the
  // context too (a request under way is cancelled).
  if (team_publish_task_.joinable()) team_publish_task_.join();
  if (team) team->WaitForTasks();
}

void App::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  EndBackgroundWork();
  if (IsAPI()) {
    watcher->StopAll();
    worker->Stop();
    meili_mgr->Stop();
    embed_mgr->Stop();
  }
  helpers::KillAllHelpers();
  db.Close();
}

storage::Deps App::ProviderDeps() const {
  storage::Deps d;
  d.GoogleClientID = config::Get("GOOGLE_CLIENT_ID");
  d.GoogleClientSecret = config::Get("GOOGLE_SECRET");
  d.GoogleCallbackURL = config::Get("GOOGLE_CALLBACK_URL");
  d.MicrosoftClientID = config::Get("MICROSOFT_CLIENT_ID");
  d.MicrosoftClientSecret = config::Get("MICROSOFT_CLIENT_SECRET");
  d.MicrosoftCallbackURL = config::Get("MICROSOFT_CALLBACK_URL");
  return d;
}

Status App::OnMeiliReady(const base::Context& ctx) { return SetUpSearchIndex(*this, ctx); }

}  // namespace nuvra::core
