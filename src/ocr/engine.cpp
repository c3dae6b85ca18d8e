#include "ocr/engine.h"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "config/env.h"
#include "imaging/decode.h"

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
                    Resolve(lib, "TessBaseAPIClear", t->clear) && Resolve(lib, "TessDeleteText", t->delete_text);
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

std::unique_ptr<Engine::Worker> Engine::Borrow() {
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
      return nullptr;
    }
    cv_.wait(lock);
  }
}

void Engine::Return(std::unique_ptr<Worker> w) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(w));
  }
  cv_.notify_one();
}

Recognition Engine::Recognize(std::string_view bytes) {
  Recognition r;
  if (bytes.empty()) {
    r.error = Error("empty image");
    return r;
  }
  auto img = imaging::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!img) {
    r.error = img.error();
    return r;
  }
  if (img->width <= 0 || img->height <= 0) {
    r.error = Error("empty image");
    return r;
  }
  std::vector<uint8_t> rgb = OverWhite(*img);
  std::unique_ptr<Worker> w = Borrow();
  if (!w) {
    r.error = Error("the text recogniser could not start");
    return r;
  }
  // Tesseract's OpenMP teams spin while they wait: on a busy machine one
  // small page then takes minutes instead of a second. Recognitions already
  // run side by side on the pool, so each runs on its caller's thread alone.
  const Tess& t = *w->tess;
  t.set_image(w->api, rgb.data(), img->width, img->height, 3, img->width * 3);
  t.set_source_resolution(w->api, 300);
  if (t.recognize(w->api, nullptr) != 0) {
    t.clear(w->api);
    Return(std::move(w));
    r.error = Error("tesseract could not read the image");
    return r;
  }
  char* text = t.get_utf8_text(w->api);
  const int conf = t.mean_text_conf(w->api);
  std::string all = text != nullptr ? std::string(text) : std::string();
  if (text != nullptr) t.delete_text(text);
  t.clear(w->api);
  Return(std::move(w));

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

Recognition RecognizeImage(std::string_view bytes) {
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
  return loaded->engine->Recognize(bytes);
}

}  // namespace nuvra::ocr
