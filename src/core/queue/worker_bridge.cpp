#include "core/queue/worker_bridge.h"

#include <signal.h>

#include <filesystem>
#include <system_error>

#include "core/queue/worker_message.h"
#include "jsonobj/writer.h"

namespace nuvra::core {

namespace {

// The absolute path of the running executable.
Result<std::string> OwnExecutable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::IO(ec.message()));
  return p.string();
}

}  // namespace

std::string SystemResourcesJSON(const WorkerResources& r) {
  if (!r.present) return R"({"workerCpuPercent":null,"workerMemoryMB":null})";
  jsonobj::Writer w;
  w.BeginObject().Key("workerCpuPercent").Number(r.cpu_percent).Key("workerMemoryMB").Number(r.memory_mb).EndObject();
  return w.Take();
}

void WorkerBridge::ExitSignal::Fire() {
  {
    std::lock_guard<std::mutex> lock(mu);
    fired = true;
  }
  cv.notify_all();
}

bool WorkerBridge::ExitSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, d, [this] { return fired; });
}

void WorkerBridge::ExitSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [this] { return fired; });
}

WorkerBridge::WorkerBridge(App* app, WorkerBridgeOptions options) : app_(app), options_(std::move(options)) {}

WorkerBridge::~WorkerBridge() {
  Stop();
  tasks_.Wait();
}

void WorkerBridge::Spawn() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || cmd_) return;
  }
  std::string program = options_.program;
  if (program.empty()) {
    auto own = OwnExecutable();
    if (!own) {
      log_.Error("Cannot locate own executable to fork the worker: {}", own.error().message());
      return;
    }
    program = std::move(*own);
  }

  helpers::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = {"worker"};
  spawn.env = helpers::CurrentEnvironment();
  helpers::SetEnvEntry(spawn.env, "IS_INDEXING_WORKER", "true");
  spawn.in = helpers::Stdio::kPipe;
  spawn.out = helpers::Stdio::kPipe;
  spawn.err = helpers::Stdio::kInherit;

  log_.Log("Forking worker process: {} worker", program);
  auto started = helpers::ChildProcess::Spawn(std::move(spawn));
  std::unique_lock<std::mutex> lock(mu_);
  if (!started) {
    log_.Error("Worker process error: {}", started.error().message());
    if (!stopping_) ScheduleRestartLocked();
    return;
  }
  std::shared_ptr<helpers::ChildProcess> child = std::move(*started);
  helpers::UniqueFd in = child->TakeStdin();
  helpers::UniqueFd out = child->TakeStdout();
  if (stopping_) {
    // Stop ran while the child started: it must not outlive the bridge.
    lock.unlock();
    in.Reset();
    (void)child->Signal(SIGKILL);
    child->Wait();
    return;
  }
  auto exited = std::make_shared<ExitSignal>();
  cmd_ = child;
  stdin_ = std::move(in);
  exited_ = exited;
  tasks_.Go([this, fd = out.Release()] { ReadOutput(helpers::UniqueFd(fd)); });
  lock.unlock();
  child->OnExit([this, child, exited](const helpers::ExitStatus& status) { OnExit(child, exited, status); });
}

void WorkerBridge::ReadOutput(helpers::UniqueFd out) {
  helpers::ReadLines(out.get(), kWorkerOutputLineLimit, [this](std::string_view line) {
    auto m = ParseWorkerMessage(line);
    if (m) Handle(*m);
  });
}

void WorkerBridge::Handle(const WorkerMessage& m) {
  if (m.type == kMsgJobFailed) {
    log_.Warn("Job for task {} failed: {}", m.task_id, m.message);
  } else if (m.type == kMsgResourceStat) {
    std::lock_guard<std::mutex> lock(mu_);
    stat_ = Sample{m.cpu_percent, m.memory_mb, options_.now()};
  }
  // The front end follows progress and outcomes in the indexing_jobs rows.
}

void WorkerBridge::OnExit(const std::shared_ptr<helpers::ChildProcess>& child,
                          const std::shared_ptr<ExitSignal>& exited, const helpers::ExitStatus& status) {
  std::unique_lock<std::mutex> lock(mu_);
  if (cmd_ == child) {
    cmd_.reset();
    stdin_.Reset();
    exited_.reset();
    stat_.reset();
  }
  if (!stopping_) {
    log_.Warn("Worker process exited (code {}, {}), restarting in {}ms", status.code, status.Text(),
              options_.restart_delay.count());
    ScheduleRestartLocked();
  }
  lock.unlock();
  exited->Fire();
}

void WorkerBridge::ScheduleRestartLocked() {
  tasks_.Go([this] {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_cv_.wait_for(lock, options_.restart_delay, [this] { return stopping_; })) return;
    lock.unlock();
    Spawn();
  });
}

void WorkerBridge::WriteLocked(const WorkerMessage& m) {
  if (!stdin_.valid()) return;
  std::string line = m.ToJSON();
  line.push_back('\n');
  (void)helpers::WriteAll(stdin_.get(), line);
}

void WorkerBridge::Notify(const std::string& task_id, const IndexJobData& data) {
  WorkerMessage m;
  m.type = std::string(kMsgJob);
  m.task_id = task_id;
  m.data = data;
  std::lock_guard<std::mutex> lock(mu_);
  WriteLocked(m);
}

void WorkerBridge::SetAppActive(bool active) {
  WorkerMessage m;
  m.type = std::string(kMsgActivity);
  m.active = active;
  std::lock_guard<std::mutex> lock(mu_);
  WriteLocked(m);
}

WorkerResources WorkerBridge::ResourceStat() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!stat_ || options_.now() - stat_->at > kResourceStatMaxAge) return {};
  return WorkerResources{true, stat_->cpu, stat_->mem};
}

void WorkerBridge::Stop() {
  std::shared_ptr<helpers::ChildProcess> child;
  std::shared_ptr<ExitSignal> exited;
  helpers::UniqueFd in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    child = cmd_;
    exited = exited_;
    in = std::move(stdin_);
  }
  stop_cv_.notify_all();
  // The end of its input tells the worker to exit with status 0.
  in.Reset();
  if (!child) return;
  if (exited->WaitFor(options_.stop_wait)) return;
  (void)child->Signal(SIGKILL);
  exited->Wait();
}

}  // namespace nuvra::core
