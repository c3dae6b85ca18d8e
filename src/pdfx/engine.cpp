#include "pdfx/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "helpers/child_process.h"
#include "imaging/memory_reserve.h"
#include "pdfx/document.h"
#include "pdfx/page_pictures.h"
#include "pdfx/wire.h"

namespace nuvra::pdfx {

using Clock = std::chrono::steady_clock;

namespace {

// A write to a pipe whose reader has died fails with EPIPE instead of
// raising SIGPIPE in this process.
ssize_t WriteNoSigpipe(int fd, const void* p, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t k = ::write(fd, p, n);
  int err = errno;
  if (k < 0 && err == EPIPE) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return k;
}

}  // namespace

int DefaultMaxInstances() {
  int n = static_cast<int>(std::thread::hardware_concurrency()) / 2;
  return std::clamp(n, 1, 6);
}

namespace {

bool IsPdfSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kDocumentCopies = 4;
// A page's words and lines as the text reader lays them out, and the font
// programs it reads for their character codes.
constexpr int64_t kReadRoom = 32 * kMiB;
// A page's drawing, or a picture on the page that its decoder holds whole
// beyond what the page's pictures are found to need.
constexpr int64_t kPictureRoom = 32 * kMiB;
// The renderer's bitmap, the picture it returns and our RGBA copy.
constexpr int64_t kPageCopies = 3;
// The page a first limit makes room for, as tall as this many times its
// width (A4 and Letter are 1.3 to 1.5, Legal 1.65).
constexpr int64_t kOrdinaryPageProportion = 2;
// The parser's table of objects: 40 bytes an entry, its capacity doubled
// from 1024 until the objects a document declares fit (so 1,048,577
// declared objects take 80 MiB); a render holds a second copy. A first
// limit counts at most kMostDeclaredObjects (a larger table is read under
// the ceiling).
constexpr int64_t kBytesPerTableEntry = 40;
constexpr int64_t kMostDeclaredObjects = int64_t{1} << 22;

int64_t ObjectTable(std::string_view document) {
  const int64_t declared = std::min(DeclaredObjects(document), kMostDeclaredObjects);
  int64_t capacity = 1024;
  while (capacity < declared) capacity *= 2;
  return capacity * kBytesPerTableEntry;
}

int64_t DocumentShare(std::string_view document) {
  return kInstanceRestBytes + kDocumentCopies * static_cast<int64_t>(document.size());
}

// What an instance holds now and its peak, read from /proc.
struct InstanceMemory {
  int64_t data = 0;           // VmData: private memory
  int64_t peak_resident = 0;  // VmHWM
};

std::optional<InstanceMemory> ReadInstanceMemory(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  InstanceMemory m;
  bool data = false, peak = false;
  for (std::string line; std::getline(in, line);) {
    const bool is_data = line.starts_with("VmData:");
    if (!is_data && !line.starts_with("VmHWM:")) continue;
    (is_data ? m.data : m.peak_resident) = std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10) * 1024;
    (is_data ? data : peak) = true;
  }
  // A process that has ended has no memory lines.
  if (!data || !peak) return std::nullopt;
  return m;
}

}  // namespace

int64_t DeclaredObjects(std::string_view document) {
  constexpr std::string_view kKey = "/Size";
  int64_t most = 0;
  for (std::size_t at = document.find(kKey); at != std::string_view::npos; at = document.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    // "/SizeX" is another name.
    if (i < document.size() && std::isalnum(static_cast<unsigned char>(document[i]))) continue;
    while (i < document.size() && IsPdfSpace(document[i])) ++i;
    int64_t n = 0;
    bool digits = false;
    for (; i < document.size() && document[i] >= '0' && document[i] <= '9'; ++i) {
      digits = true;
      n = std::min<int64_t>(n * 10 + (document[i] - '0'), INT32_MAX);
    }
    if (digits) most = std::max(most, n);
  }
  return most;
}

int64_t ExtractMemoryLimit(std::string_view document) {
  return DocumentShare(document) + ObjectTable(document) + kReadRoom;
}

namespace {

// A render's limit in two parts: what does not depend on the page's pictures,
// and the room for the decode of the largest of them.
struct RenderNeeds {
  int64_t fixed = 0;
  int64_t pictures = 0;
};

RenderNeeds NeedsOfRender(std::string_view document, int width) {
  const int64_t w = std::clamp(width, 0, kMaxRenderWidth);
  const int64_t page = w * std::min<int64_t>(kOrdinaryPageProportion * w, kMaxRenderHeight) * 4;
  return {DocumentShare(document) + 2 * ObjectTable(document) + kPageCopies * page,
          std::max(kPictureRoom, FirstPagePictureBytes(document))};
}

}  // namespace

int64_t RenderMemoryLimit(std::string_view document, int width) {
  const RenderNeeds needs = NeedsOfRender(document, width);
  return needs.fixed + needs.pictures;
}

int64_t DefaultMemoryCeiling() {
  constexpr int64_t kCeiling = int64_t{1} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kCeiling;
  return std::min(kCeiling, int64_t{pages} * page_size / 8);
}

// One helper process with its two pipes.
class Instance {
 public:
  static Result<std::unique_ptr<Instance>> Start(const std::string& helper) {
    helpers::SpawnOptions spawn;
    spawn.program = helper;
    spawn.env = helpers::CurrentEnvironment();
    spawn.in = helpers::Stdio::kPipe;
    spawn.out = helpers::Stdio::kPipe;
    spawn.err = helpers::Stdio::kNull;
    auto child = helpers::ChildProcess::Spawn(std::move(spawn));
    if (!child) return Fail(Error::WithCause("start the PDF engine instance: " + child.error().message(), child.error()));
    auto inst = std::unique_ptr<Instance>(new Instance());
    inst->child_ = *child;
    inst->in_ = inst->child_->TakeStdin();
    inst->out_ = inst->child_->TakeStdout();
    ::fcntl(inst->in_.get(), F_SETFL, ::fcntl(inst->in_.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(inst->out_.get(), F_SETFL, ::fcntl(inst->out_.get(), F_GETFL) | O_NONBLOCK);
    return inst;
  }

  ~Instance() {
    in_.Reset();
    out_.Reset();
    if (child_) {
      (void)child_->Signal(SIGKILL);
      child_->Wait();
    }
  }

  // Failed in transport and ended.
  bool broken() const { return broken_; }
  // Whether it may serve another call.
  bool reusable() const { return !broken_ && !retired_; }
  // False once the process has ended (while idle, say, killed for memory).
  bool alive() const { return !child_->Exited(); }
  std::optional<InstanceMemory> Memory() const { return ReadInstanceMemory(child_->pid()); }
  // Not to be kept: it is ended when given back.
  void Retire() { retired_ = true; }

  // Sends one request and returns the payload of a success, the instance's
  // error text as an error, or a transport error (then the instance is
  // broken). Frames before the final answer go to frames; an error of
  // frames ends the call as a transport error. ran_out is set when the
  // instance ran out of memory (it is then retired).
  Result<std::string> Call(const Request& request, int64_t memory_limit, std::string_view data,
                           std::chrono::milliseconds timeout,
                           const std::function<Status(char, std::string_view)>& frames, bool& ran_out) {
    Clock::time_point deadline = Clock::now() + timeout;
    std::string head;
    head += request.op;
    PutU64(head, request.param);
    PutU64(head, request.first_page);
    PutU64(head, request.page_count);
    PutU64(head, static_cast<uint64_t>(memory_limit));
    PutU64(head, data.size());
    if (auto st = Send(head, deadline); !st) return Broken(st.error(), timeout);
    if (auto st = Send(data, deadline); !st) return Broken(st.error(), timeout);
    for (;;) {
      std::string reply_head(9, '\0');
      if (auto st = Receive(reply_head.data(), reply_head.size(), deadline); !st) return Broken(st.error(), timeout);
      uint64_t size = GetU64(reply_head.data() + 1);
      // A first-page PNG or a text budget's worth of text is far below this.
      if (size > (uint64_t{1} << 31)) return Broken(Error::Corruption("oversized answer"), timeout);
      std::string payload(size, '\0');
      if (auto st = Receive(payload.data(), payload.size(), deadline); !st) return Broken(st.error(), timeout);
      const char status = reply_head[0];
      if (!FinalStatus(status)) {
        if (auto st = frames ? frames(status, payload) : Status(Fail(Error::Corruption("unexpected frame"))); !st) {
          return Broken(st.error(), timeout);
        }
        continue;
      }
      if (status == kStatusOutOfMemory) {
        Retire();
        ran_out = true;
        return Fail(Error(fmt::format(
            "the PDF engine needed more than the {} MiB allowed for this file; its instance was replaced",
            memory_limit / kMiB)));
      }
      if (status != kStatusOk) return Fail(Error(payload));
      return payload;
    }
  }

 private:
  Instance() = default;

  // Waits for fd to be ready until the deadline.
  static Status Ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail(Error::Timeout("timed out"));
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::IO(std::strerror(errno)));
      if (r > 0) return {};
    }
  }

  Status Send(std::string_view s, Clock::time_point deadline) {
    while (!s.empty()) {
      if (auto st = Ready(in_.get(), POLLOUT, deadline); !st) return st;
      ssize_t k = WriteNoSigpipe(in_.get(), s.data(), s.size());
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k < 0) return Fail(Error::IO("the instance stopped reading"));
      s.remove_prefix(static_cast<std::size_t>(k));
    }
    return {};
  }

  Status Receive(char* p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
      if (auto st = Ready(out_.get(), POLLIN, deadline); !st) return st;
      ssize_t k = ::read(out_.get(), p, n);
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k <= 0) return Fail(Error::IO("the instance ended"));
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return {};
  }

  std::unexpected<Error> Broken(const Error& cause, std::chrono::milliseconds timeout) {
    broken_ = true;
    in_.Reset();
    out_.Reset();
    (void)child_->Signal(SIGKILL);
    helpers::ExitStatus status = child_->Wait();
    if (cause.code() == ErrorCode::kTimeout) {
      return Fail(Error::Timeout(fmt::format("the PDF engine did not finish within {:g} s; its instance was replaced",
                                             std::chrono::duration<double>(timeout).count())));
    }
    return Fail(Error::WithCause(
        fmt::format("the PDF engine instance failed on this file ({}); it was replaced", status.Text()), cause));
  }

  std::shared_ptr<helpers::ChildProcess> child_;
  helpers::UniqueFd in_, out_;
  bool broken_ = false;
  bool retired_ = false;
};

Engine::Engine(EngineOptions options) : options_(std::move(options)) {}

Engine::~Engine() = default;

int Engine::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

int Engine::peak_busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_busy_;
}

int64_t Engine::peak_instance_resident() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_instance_resident_;
}

Result<std::unique_ptr<Instance>> Engine::Borrow() {
  std::unique_lock<std::mutex> lock(mu_);
  bool got = cv_.wait_for(lock, options_.borrow_timeout,
                          [&] { return !idle_.empty() || existing_ < options_.max_instances; });
  if (!got) {
    return Fail(Error::Timeout(fmt::format("no PDF engine instance became free within {:g} s",
                                           std::chrono::duration<double>(options_.borrow_timeout).count())));
  }
  ++busy_;
  peak_busy_ = std::max(peak_busy_, busy_);
  std::vector<std::unique_ptr<Instance>> dead;
  while (!idle_.empty()) {
    auto inst = std::move(idle_.back());
    idle_.pop_back();
    if (inst->alive()) {
      lock.unlock();
      return inst;
    }
    // An instance that died while idle is not this file's fault.
    --existing_;
    dead.push_back(std::move(inst));
  }
  ++existing_;
  ++started_;
  lock.unlock();
  auto inst = Instance::Start(options_.helper_path);
  if (!inst) {
    lock.lock();
    --existing_;
    --busy_;
    cv_.notify_one();
    return Fail(inst.error());
  }
  return inst;
}

void Engine::GiveBack(std::unique_ptr<Instance> instance) {
  std::unique_ptr<Instance> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    if (!instance->reusable() || static_cast<int>(idle_.size()) >= options_.max_idle) {
      --existing_;
      drop = std::move(instance);
    } else {
      idle_.push_back(std::move(instance));
    }
  }
  cv_.notify_one();
  // A dropped instance is stopped outside the lock.
  drop.reset();
}

Result<std::string> Engine::Call(const Request& request, int64_t memory_limit, bool at_ceiling, std::string_view data,
                                 const FrameFn& frames, bool& ran_out) {
  ran_out = false;
  // The parser takes at most 2 GiB; a larger file is not sent to it.
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) {
    return Fail(Error::InvalidArgument("PDF files of 2 GiB or more are not read"));
  }
  // Reserved before an instance is borrowed, so that no call holds an
  // instance while it waits for room; held until the instance is given back.
  auto hold = imaging::ReserveMemory(memory_limit);
  if (!hold) return Fail(hold.error());
  // Taken after the reservation: a call that waits for it holds no room
  // that the call at the ceiling may be waiting for.
  std::unique_lock<std::mutex> one_at_ceiling(ceiling_mu_, std::defer_lock);
  if (at_ceiling) one_at_ceiling.lock();
  auto inst = Borrow();
  if (!inst) return Fail(inst.error());
  auto result = (*inst)->Call(request, memory_limit, data, options_.call_timeout, frames, ran_out);
  if (!(*inst)->broken()) {
    if (auto memory = (*inst)->Memory()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        peak_instance_resident_ = std::max(peak_instance_resident_, memory->peak_resident);
      }
      // What the last document left behind would count against the next
      // one's limit without being reserved for it.
      if (kHelperMemoryLimited && memory->data > kInstanceRestBytes) (*inst)->Retire();
    }
  }
  GiveBack(std::move(*inst));
  return result;
}

Result<Info> Engine::Extract(std::string_view data, int64_t max_chars) {
  const int64_t budget = std::max<int64_t>(max_chars, 0);
  const int64_t first_limit = ExtractMemoryLimit(data);
  const int64_t ceiling = Ceiling(first_limit);
  std::optional<RawInfo> head;
  Info info;
  std::vector<int64_t> unread;
  int64_t total = 0, next = 0;
  bool any_page = false;
  const FrameFn frames = [&](char status, std::string_view payload) -> Status {
    if (status == kStatusInfo) {
      auto raw = DecodeRawInfo(payload);
      if (!raw) return Fail(raw.error());
      // A later run's information is the same document's.
      if (!head) head = std::move(*raw);
      return {};
    }
    if (status != kStatusPage || payload.size() < 8) return Fail(Error::Corruption("malformed page of the PDF engine"));
    const auto index = static_cast<int64_t>(GetU64(payload.data()));
    if (index < next) return Fail(Error::Corruption("a page of the PDF engine out of order"));
    if (any_page) info.text += '\n';
    info.text += payload.substr(8);
    any_page = true;
    total += static_cast<int64_t>(payload.size() - 8);
    next = index + 1;
    return {};
  };
  // The pages run under the first limit; a page that needs more runs alone
  // under the ceiling, and the pages after it under the first limit again.
  // Every run but a first-limit run that ends well moves next past the page
  // it was asked for, whatever the instance answers, so the loop ends.
  bool at_ceiling = false;
  for (;;) {
    const int64_t asked = next;
    const Request request{kOpExtract, static_cast<uint64_t>(budget - total), static_cast<uint64_t>(asked),
                          at_ceiling ? uint64_t{1} : 0};
    bool ran_out = false;
    auto done = Call(request, at_ceiling ? ceiling : first_limit, at_ceiling, data, frames, ran_out);
    if (!done && !ran_out) return Fail(FriendlyError(done.error()));
    if (!done && !at_ceiling && ceiling > first_limit) {
      at_ceiling = true;
      continue;
    }
    if (!done) {
      // Not even the ceiling was enough: for the document itself, the
      // extract fails; for a page, that page is left out.
      if (!head) return Fail(done.error());
      if (next == asked) unread.push_back(asked);
    } else if (!at_ceiling) {
      break;
    }
    // A page the parser could not load comes back as no page at all: it
    // has no text, like a page without words.
    next = std::max(next, asked + 1);
    if (!head) return Fail(Error::Corruption("malformed answer of the PDF engine instance"));
    if (next >= head->page_count || total >= budget || static_cast<int>(unread.size()) >= kMaxUnreadPages) break;
    at_ceiling = false;
  }
  if (!head) return Fail(Error::Corruption("malformed answer of the PDF engine instance"));
  info.title = std::move(head->title);
  info.author = std::move(head->author);
  info.producer = std::move(head->producer);
  info.created = ParsePDFDate(head->creation_date);
  info.page_count = head->page_count;
  info.version = head->version_x10 > 0 ? static_cast<double>(head->version_x10) / 10 : 0;
  if (!unread.empty()) {
    std::string pages;
    for (int64_t p : unread) pages += fmt::format("{}{}", pages.empty() ? "" : ", ", p + 1);
    info.warning = fmt::format("the text of page{} {} needed more than the {} MiB allowed for this file{}",
                               unread.size() > 1 ? "s" : "", pages, ceiling / kMiB,
                               next < head->page_count && total < budget
                                   ? fmt::format("; the pages after {} were not read", unread.size() > 1 ? "them" : "it")
                                   : "");
  }
  return info;
}

Result<std::string> Engine::RenderFirstPage(std::string_view data, int width) {
  const uint64_t w = static_cast<uint64_t>(std::max(width, 0));
  const RenderNeeds needs = NeedsOfRender(data, width);
  // A document too large for the ceiling raises it to its own first limit
  // without pictures, and then runs once, as any call under that limit.
  const int64_t ceiling = Ceiling(needs.fixed + kPictureRoom);
  const int64_t first_limit = std::min(needs.fixed + needs.pictures, ceiling);
  // Pictures that say they need the ceiling or more (a lying header, say)
  // are rendered once, at the ceiling, one such call at a time.
  const bool alone = first_limit == ceiling && ceiling > needs.fixed + kPictureRoom;
  bool ran_out = false;
  const Request request{kOpRender, w};
  auto png = Call(request, first_limit, alone, data, nullptr, ran_out);
  if (!png && ran_out && first_limit < ceiling) png = Call(request, ceiling, true, data, nullptr, ran_out);
  if (!png) return Fail(FriendlyError(png.error()));
  return png;
}

}  // namespace nuvra::pdfx
