#include "ocr/engine.h"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <thread>

#include "config/env.h"
#include "imaging/codecs.h"
#include "imaging/decode.h"
#include "imaging/memory_reserve.h"
#include "imaging/rows.h"
#include "imaging/scale.h"

namespace nuvra::ocr {
namespace {

constexpr const char* kLanguage = "eng";
constexpr const char* kLibrary = "libtesseract.so.5";

// The part of tesseract's C interface used here, resolved at run time.
struct Tess {
  decltype(&TessBaseAPICreate) create = nullptr;
  decltype(&TessBaseAPIDelete) destroy = nullptr;
  decltype(&TessBaseAPISetVariable) set_variable = nullptr;
  decltype(&TessBaseAPIInit2) init = nullptr;
  decltype(&TessBaseAPISetPageSegMode) set_page_seg_mode = nullptr;
  decltype(&TessBaseAPISetImage) set_image = nullptr;
  decltype(&TessBaseAPISetSourceResolution) set_source_resolution = nullptr;
  decltype(&TessBaseAPIRecognize) recognize = nullptr;
  decltype(&TessBaseAPIGetUTF8Text) get_utf8_text = nullptr;
  decltype(&TessBaseAPIMeanTextConf) mean_text_conf = nullptr;
  decltype(&TessBaseAPIClear) clear = nullptr;
  decltype(&TessDeleteText) delete_text = nullptr;
  decltype(&TessMonitorCreate) monitor_create = nullptr;
  decltype(&TessMonitorDelete) monitor_delete = nullptr;
  decltype(&TessMonitorSetCancelFunc) monitor_set_cancel_func = nullptr;
  decltype(&TessMonitorSetCancelThis) monitor_set_cancel_this = nullptr;
  decltype(&TessMonitorSetDeadlineMSecs) monitor_set_deadline = nullptr;
};

template <class Fn>
bool Resolve(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

// Tesseract's OpenMP teams spin while they wait, so on a busy machine one
// small page takes minutes instead of a second. Recognitions already run
// side by side on the pool, so the OpenMP runtime that the library brings in
// is told to use one thread. It reads its settings when it is loaded: the
// library is opened at run time rather than linked, and the setting is made
// while the program starts, before any thread could read the environment.
const bool kOneOpenMPThread = [] { return ::setenv("OMP_THREAD_LIMIT", "1", 0) == 0; }();

// The library, opened once.
Result<const Tess*> Library() {
  static const Result<const Tess*> loaded = []() -> Result<const Tess*> {
    (void)kOneOpenMPThread;
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      return Fail(Error::Unavailable(why != nullptr ? why : std::string("cannot load ") + kLibrary));
    }
    auto* t = new Tess();
    const bool ok = Resolve(lib, "TessBaseAPICreate", t->create) && Resolve(lib, "TessBaseAPIDelete", t->destroy) &&
                    Resolve(lib, "TessBaseAPISetVariable", t->set_variable) &&
                    Resolve(lib, "TessBaseAPIInit2", t->init) &&
                    Resolve(lib, "TessBaseAPISetPageSegMode", t->set_page_seg_mode) &&
                    Resolve(lib, "TessBaseAPISetImage", t->set_image) &&
                    Resolve(lib, "TessBaseAPISetSourceResolution", t->set_source_resolution) &&
                    Resolve(lib, "TessBaseAPIRecognize", t->recognize) &&
                    Resolve(lib, "TessBaseAPIGetUTF8Text", t->get_utf8_text) &&
                    Resolve(lib, "TessBaseAPIMeanTextConf", t->mean_text_conf) &&
                    Resolve(lib, "TessBaseAPIClear", t->clear) && Resolve(lib, "TessDeleteText", t->delete_text) &&
                    Resolve(lib, "TessMonitorCreate", t->monitor_create) &&
                    Resolve(lib, "TessMonitorDelete", t->monitor_delete) &&
                    Resolve(lib, "TessMonitorSetCancelFunc", t->monitor_set_cancel_func) &&
                    Resolve(lib, "TessMonitorSetCancelThis", t->monitor_set_cancel_this) &&
                    Resolve(lib, "TessMonitorSetDeadlineMSecs", t->monitor_set_deadline);
    if (!ok) return Fail(Error::Unavailable(std::string(kLibrary) + " lacks a function of its C interface"));
    return t;
  }();
  return loaded;
}

}  // namespace

struct Engine::Worker {
  const Tess* tess = nullptr;
  TessBaseAPI* api = nullptr;
  ~Worker() {
    if (api != nullptr) tess->destroy(api);
  }
};

namespace {

// A recogniser that writes nothing to the process's standard error.
Result<std::unique_ptr<Engine::Worker>> StartWorker(const std::string& data_path) {
  auto tess = Library();
  if (!tess) return Fail(tess.error());
  auto w = std::make_unique<Engine::Worker>();
  w->tess = *tess;
  w->api = w->tess->create();
  if (w->api == nullptr) return Fail(Error::Unavailable("tesseract could not start"));
  // Tesseract's own diagnostics would land on the worker's standard error.
  w->tess->set_variable(w->api, "debug_file", "/dev/null");
  const char* path = data_path.empty() ? nullptr : data_path.c_str();
  if (w->tess->init(w->api, path, kLanguage, tesseract::OEM_LSTM_ONLY) != 0) {
    return Fail(Error::Unavailable(std::string("tesseract could not load the \"") + kLanguage +
                                   "\" language data" + (data_path.empty() ? "" : " from " + data_path)));
  }
  w->tess->set_page_seg_mode(w->api, tesseract::PSM_AUTO);
  return w;
}

// Opaque RGB over white from the decoders' premultiplied RGBA.
std::vector<uint8_t> OverWhite(const imaging::Image& img) {
  std::vector<uint8_t> rgb(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3);
  const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = img.pix.data() + 4 * i;
    const uint8_t back = static_cast<uint8_t>(255 - p[3]);
    for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(std::min(255, p[c] + back));
  }
  return rgb;
}

}  // namespace

// When a recognition ends: when its context is cancelled, or past the
// context's deadline moved later by what the call's own decode waited for
// memory (waiting in the memory line is not reading).
struct Engine::Until {
  const base::Context& ctx;
  std::optional<base::Context::Clock::time_point> deadline;

  Until(const base::Context& c, base::Context::Clock::duration waited) : ctx(c), deadline(c.Deadline()) {
    if (deadline) *deadline += waited;
  }
  bool Ended() const {
    if (!ctx.Done()) return false;
    if (!deadline || ctx.Err().code() != apperr::Code::kDeadlineExceeded) return true;
    return base::Context::Clock::now() >= *deadline;
  }
};

namespace {

// Tesseract's monitor asks this between words; true stops the recognition.
bool ContextEnded(void* until, int /*words*/) { return static_cast<const Engine::Until*>(until)->Ended(); }

Error Stopped(const base::Context& ctx) { return Error("text recognition stopped: " + ctx.Err().message()); }

// The size within kMaxRecognitionPixels with the same proportions.
imaging::codecs::Size Fit(int64_t width, int64_t height) {
  if (width * height <= kMaxRecognitionPixels) return {width, height};
  const double s = std::sqrt(static_cast<double>(kMaxRecognitionPixels) / static_cast<double>(width * height));
  return {std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(width) * s)),
          std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(height) * s))};
}

// A decoded picture's rows made into the picture tesseract is given: kept
// when it fits, else scaled over white to fit as they come.
class RecognitionRows : public imaging::RowSink {
 public:
  Status Start(int width, int height) override {
    const auto fit = Fit(width, height);
    if (fit.width == width && fit.height == height) {
      whole_.emplace();
      return whole_->Start(width, height);
    }
    scaled_.emplace(static_cast<int>(fit.width), static_cast<int>(fit.height), imaging::kWhite);
    return scaled_->Start(width, height);
  }
  void Row(int y, const uint8_t* rgba) override {
    if (whole_) {
      whole_->Row(y, rgba);
    } else if (scaled_) {
      scaled_->Row(y, rgba);
    }
  }
  imaging::Image Take() { return whole_ ? whole_->Take() : scaled_ ? scaled_->Finish() : imaging::Image{}; }

 private:
  std::optional<imaging::ImageRows> whole_;
  std::optional<imaging::RowScaler> scaled_;
};

// The declared size of a picture's bytes, or nothing when unreadable.
std::optional<imaging::codecs::Size> DeclaredSize(std::span<const uint8_t> b) {
  if (const auto format = imaging::codecs::Sniff(b); format != imaging::codecs::Format::kNone) {
    if (auto size = imaging::codecs::ReadSize(format, b); size && size->width > 0 && size->height > 0) return *size;
  }
  return std::nullopt;
}

}  // namespace

Result<imaging::Image> PictureForRecognition(std::string_view bytes) {
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The declared size tells how far a JPEG may be reduced while decoding.
  int longest_side = 0;
  if (const auto size = DeclaredSize(b)) {
    const auto fit = Fit(size->width, size->height);
    if (fit.width < size->width) longest_side = static_cast<int>(std::max(fit.width, fit.height));
  }
  // Scaled as its rows are decoded, so a large picture never exists whole.
  RecognitionRows rows;
  if (auto st = imaging::DecodeRows(b, longest_side, rows); !st) return Fail(st.error());
  return rows.Take();
}

Engine::Engine(std::string data_path, int pool_size) : data_path_(std::move(data_path)), pool_size_(pool_size) {}
Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> Engine::Load(const std::string& data_path, int pool_size) {
  auto first = StartWorker(data_path);
  if (!first) return Fail(first.error());
  std::unique_ptr<Engine> e(new Engine(data_path, std::max(1, pool_size)));
  e->idle_.push_back(std::move(*first));
  e->created_ = 1;
  return e;
}

std::unique_ptr<Engine::Worker> Engine::Borrow(const Until& until) {
  const base::Context& ctx = until.ctx;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto w = std::move(idle_.back());
      idle_.pop_back();
      return w;
    }
    if (created_ < pool_size_) {
      ++created_;
      lock.unlock();
      auto w = StartWorker(data_path_);
      if (w) return std::move(*w);
      // The data loaded once: a later start failing is a passing fault
      // (memory); let the next caller try again.
      lock.lock();
      --created_;
      lock.unlock();
      cv_.notify_one();
      return nullptr;
    }
    const auto free = [&] { return !idle_.empty() || created_ < pool_size_; };
    if (!ctx.Done()) {
      ctx.Wait(lock, cv_, free);
    } else if (until.Ended()) {
      return nullptr;
    } else {
      // Past the context's own deadline, within the time its decode waited.
      cv_.wait_until(lock, *until.deadline, free);
    }
    if (!free() && until.Ended()) return nullptr;
  }
}

void Engine::Return(std::unique_ptr<Worker> w) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(w));
  }
  cv_.notify_one();
}

Recognition Engine::Recognize(const base::Context& ctx, std::string_view bytes) {
  Recognition r;
  if (bytes.empty()) {
    r.error = Error("empty image");
    return r;
  }
  // The picture is decoded before a recogniser is borrowed: its decode may
  // wait in the memory budget's line, and a file holding bytes there may be
  // waiting for the very recogniser this call would hold. What waits for a
  // recogniser is the reduced picture's RGB (kMaxRecognitionPixels at most).
  // An ended context is not tested here: the monitor below stops the
  // recognition at its first word.
  std::vector<uint8_t> rgb;
  int width = 0, height = 0;
  const auto waited_before = imaging::MemoryWaited();
  {
    auto img = PictureForRecognition(bytes);
    if (!img) {
      r.error = img.error();
      return r;
    }
    if (img->width <= 0 || img->height <= 0) {
      r.error = Error("empty image");
      return r;
    }
    rgb = OverWhite(*img);
    width = img->width;
    height = img->height;
  }  // the RGBA pixels go before tesseract makes its own copy
  const Until until(ctx, imaging::MemoryWaited() - waited_before);
  std::unique_ptr<Worker> w = Borrow(until);
  if (!w) {
    r.error = until.Ended() ? Stopped(ctx) : Error("the text recogniser could not start");
    return r;
  }
  struct GiveBack {
    Engine* engine;
    std::unique_ptr<Worker>& worker;
    ~GiveBack() { engine->Return(std::move(worker)); }
  } give_back{this, w};

  const Tess& t = *w->tess;
  t.set_image(w->api, rgb.data(), width, height, 3, width * 3);
  std::vector<uint8_t>().swap(rgb);  // tesseract made its own copy
  t.set_source_resolution(w->api, 300);
  ETEXT_DESC* monitor = t.monitor_create();
  t.monitor_set_cancel_func(monitor, ContextEnded);
  t.monitor_set_cancel_this(monitor, const_cast<Until*>(&until));
  if (const auto deadline = until.deadline) {
    // Rounded up, so the monitor never gives up before the context has.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now()).count();
    t.monitor_set_deadline(monitor, static_cast<int>(std::clamp<int64_t>(left, 1, INT_MAX)));
  }
  const int status = t.recognize(w->api, monitor);
  t.monitor_delete(monitor);
  if (status != 0) {
    t.clear(w->api);
    r.error = until.Ended() ? Stopped(ctx) : Error("tesseract could not read the image");
    return r;
  }
  char* text = t.get_utf8_text(w->api);
  const int conf = t.mean_text_conf(w->api);
  std::string all = text != nullptr ? std::string(text) : std::string();
  if (text != nullptr) t.delete_text(text);
  t.clear(w->api);

  // Tesseract ends every line with "\n" and every block with an empty line.
  std::string joined;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    if (!line.empty()) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    start = end + 1;
  }
  r.text = std::move(joined);
  r.confidence = r.text.empty() ? 0 : std::clamp(static_cast<double>(conf), 0.0, 100.0);
  return r;
}

Recognition RecognizeImage(const base::Context& ctx, std::string_view bytes) {
  struct Loaded {
    std::unique_ptr<Engine> engine;
    std::optional<Error> error;
  };
  static Loaded* const loaded = [] {
    auto* l = new Loaded();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int pool = static_cast<int>(std::clamp(cores / 2, 1u, 4u));
    auto e = Engine::Load(config::Get("NUVRA_OCR_DATA_PATH", ""), pool);
    if (e) {
      l->engine = std::move(*e);
    } else {
      l->error = Error::WithCause("no OCR engine available: " + e.error().message(), e.error(),
                                  ErrorCode::kUnavailable);
    }
    return l;
  }();
  if (loaded->error) {
    Recognition r;
    r.unavailable = *loaded->error;
    return r;
  }
  return loaded->engine->Recognize(ctx, bytes);
}

}  // namespace nuvra::ocr
