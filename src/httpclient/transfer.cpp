#include "httpclient/transfer.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "httpclient/url.h"

namespace nuvra::httpclient::internal {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's handles for one thread: a multi handle (it owns the connection
// cache, so connections stay open between requests) and the easy handle
// reused for each request.
struct Handles {
  Handles() {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool busy = false;
};

// This thread's handles, or fresh ones when a callback of a running request
// makes a request of its own. Shared, so that a cancellation callback that
// runs late on another thread still finds the multi handle alive.
class HandleLease {
 public:
  HandleLease() {
    thread_local std::shared_ptr<Handles> mine = std::make_shared<Handles>();
    handles_ = mine->busy ? std::make_shared<Handles>() : mine;
    handles_->busy = true;
  }
  ~HandleLease() { handles_->busy = false; }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  const std::shared_ptr<Handles>& get() const { return handles_; }

 private:
  std::shared_ptr<Handles> handles_;
};

class SList {
 public:
  ~SList() {
    if (list_) curl_slist_free_all(list_);
  }
  void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The URL for messages, without a user name or password it may carry.
std::string RedactedUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start), url.substr(at));
}

// Checks the URL and tells whether its host is this machine.
Result<bool> CheckUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Fail(Error::IO("out of memory"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail(Error::InvalidArgument(fmt::format("invalid URL \"{}\"", RedactedUrl(url))));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u, CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s != "http" && s != "https") {
    return Fail(
        Error::InvalidArgument(fmt::format("invalid URL \"{}\": only http and https are supported", RedactedUrl(url))));
  }
  return IsLoopbackHost(h);
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  Transfer(const base::Context& c, Sink& s, CURL* e) : ctx(c), sink(s), easy(e) {}

  const base::Context& ctx;
  Sink& sink;
  CURL* easy;
  Response head;
  bool head_delivered = false;
  bool stopped = false;            // a sink asked to stop
  std::optional<Error> sink_error;  // a sink failed or threw

  // Returns false when the transfer must stop.
  bool Deliver(const Result<bool>& r) {
    if (!r) {
      sink_error = r.error();
      return false;
    }
    if (!*r) stopped = true;
    return *r;
  }

  bool DeliverHead() {
    if (head_delivered) return true;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    return Deliver(Guard([&] { return sink.OnResponse(head); }));
  }

  template <class Fn>
  Result<bool> Guard(Fn fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Fail(Error::IO(fmt::format("a callback failed: {}", e.what())));
    } catch (...) {
      return Fail(Error::IO("a callback failed with a non-standard exception"));
    }
  }
};

size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after 100 Continue, or a redirect being followed).
    t->head.headers.clear();
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->DeliverHead()) return 0;
  std::string_view piece(data, size * n);
  if (!t->Deliver(t->Guard([&] { return t->sink.OnData(piece); }))) return 0;
  return size * n;
}

// libcurl calls this often during a transfer, and at once after the
// cancellation wake-up below: a cancelled context aborts here.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.Done() ? 1 : 0;
}

void SetMethodAndBody(CURL* e, const Request& r) {
  const std::string& m = r.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  bool sends_body = !r.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

void SetHeaders(CURL* e, const Request& r, SList& list) {
  bool has_type = false;
  for (const auto& [name, value] : r.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    list.Add(value.empty() ? name + ";" : name + ": " + value);
    if (name.size() == 12 && strncasecmp(name.c_str(), "Content-Type", 12) == 0) has_type = true;
  }
  // libcurl would label a body as a form; send no type unless one is given.
  if (!has_type) list.Add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
}

// The time left for the transfer, from the request's time-out and the
// context's deadline; nullopt when there is no limit.
std::optional<Clock::duration> TimeLeft(const base::Context& ctx, const Request& r) {
  std::optional<Clock::duration> left;
  if (r.timeout.count() > 0) left = r.timeout;
  if (auto d = ctx.Deadline()) {
    auto until = *d - Clock::now();
    if (!left || until < *left) left = until;
  }
  return left;
}

Error TransferError(const base::Context& ctx, const Request& r, CURLcode code, const char* detail, std::uint64_t cap) {
  std::string what = Describe(r);
  if (ctx.Done()) {
    Error cause = ctx.Err();
    return Error::WithCause(fmt::format("{}: {}", what, cause.message()), cause, cause.code());
  }
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text = fmt::format("{} ({})", text, detail);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Timeout(fmt::format("{}: timed out after {} ms", what, r.timeout.count()));
    case CURLE_FILESIZE_EXCEEDED:
      return Error::IO(fmt::format("{}: the answer is larger than {} bytes", what, cap));
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
      return Error::Unavailable(fmt::format("{}: {}", what, text));
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::InvalidArgument(fmt::format("{}: {}", what, text));
    default:
      return Error::IO(fmt::format("{}: {}", what, text));
  }
}

}  // namespace

std::string Describe(const Request& r) { return fmt::format("{} {}", r.method, RedactedUrl(r.url)); }

Result<Response> Perform(const base::Context& ctx, const Request& request, Sink& sink, std::uint64_t cap_hint) {
  auto loopback = CheckUrl(request.url);
  if (!loopback) return Fail(loopback.error());
  if (ctx.Done()) return Fail(TransferError(ctx, request, CURLE_OK, nullptr, cap_hint));
  auto left = TimeLeft(ctx, request);
  if (left && *left <= Clock::duration::zero()) {
    return Fail(Error::Timeout(fmt::format("{}: timed out after {} ms", Describe(request), request.timeout.count())));
  }

  HandleLease lease;
  const std::shared_ptr<Handles>& h = lease.get();
  CURL* e = h->easy;
  if (!e || !h->multi) return Fail(Error::IO(fmt::format("{}: libcurl could not be initialised", Describe(request))));
  curl_easy_reset(e);

  Transfer t(ctx, sink, e);
  SList header_list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (*loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");  // this machine is never reached through a proxy
  if (request.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  SetMethodAndBody(e, request);
  SetHeaders(e, request, header_list);
  if (left) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, ms)));
  }
  if (cap_hint > 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap_hint));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (curl_multi_add_handle(h->multi, e) != CURLM_OK) {
    return Fail(Error::IO(fmt::format("{}: libcurl refused the request", Describe(request))));
  }
  // Cancellation wakes the wait below at once instead of at its next tick.
  auto wake = ctx.OnDone([h] { curl_multi_wakeup(h->multi); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h->multi, &running); mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // The deadline fires no wake-up; wake at least once a second to see it.
    int wait_ms = 1000;
    if (auto d = ctx.Deadline()) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(until, 0, wait_ms));
    }
    curl_multi_poll(h->multi, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(h->multi, e);

  if (t.sink_error) return Fail(*t.sink_error);
  if (t.stopped) return std::move(t.head);
  if (result != CURLE_OK) return Fail(TransferError(ctx, request, result, errbuf, cap_hint));
  // An answer without body has not been shown to the sink yet.
  if (!t.DeliverHead()) {
    if (t.sink_error) return Fail(*t.sink_error);
    return std::move(t.head);
  }
  if (auto st = sink.OnEnd(); !st) return Fail(st.error());
  return std::move(t.head);
}

}  // namespace nuvra::httpclient::internal
