// Error values shared by the whole backend.
//
// An Error carries a message, an optional code that names a well-known
// condition (not found, cancelled, deadline exceeded), an optional cause (the
// error it wraps), an optional HTTPError, the answer meant for a caller, and
// an optional peer status, the HTTP status that another service answered.
// A peer status is for the code that handles the failure (retries, "not
// found"); callers never see it: to them such an error is an unexpected one.
// Result<T> is std::expected<T, Error>: functions return errors as values and
// no exception crosses a service boundary.
//
// Errors are immutable after construction and cheap to copy (the cause is
// shared), so they may be passed between threads freely.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuvra::apperr {

// Well-known conditions that callers test for through a chain of wraps.
enum class Code {
  kNone,
  kNotFound,          // a row, file or record does not exist
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kTimeout,           // an operation ran out of its own time limit
  kInvalidArgument,
  kIO,
  kCorruption,        // input that does not parse
  kUnavailable,       // a peer or a platform service is not there
};

// The message of an HTTPError: a text, or at times a list of texts.
using Message = std::variant<std::string, std::vector<std::string>>;

// Plain-text form of a message: a text as it is, a list as "[a b c]".
std::string MessageText(const Message& message);

// The application error: the answer a caller receives.
struct HTTPError {
  int status = 500;
  Message message;
  std::string name;

  std::string Text() const { return MessageText(message); }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Code code = Code::kNone);
  explicit Error(HTTPError http);  // message is the HTTPError's text

  // Named constructors for the common conditions.
  static Error NotFound(std::string message) { return Error(std::move(message), Code::kNotFound); }
  static Error Canceled() { return Error("context canceled", Code::kCanceled); }
  static Error DeadlineExceeded() { return Error("context deadline exceeded", Code::kDeadlineExceeded); }
  static Error Timeout(std::string message) { return Error(std::move(message), Code::kTimeout); }
  static Error InvalidArgument(std::string message) { return Error(std::move(message), Code::kInvalidArgument); }
  static Error IO(std::string message) { return Error(std::move(message), Code::kIO); }
  static Error Corruption(std::string message) { return Error(std::move(message), Code::kCorruption); }
  static Error Unavailable(std::string message) { return Error(std::move(message), Code::kUnavailable); }

  // Wraps cause: the text becomes "prefix: cause text", the cause stays
  // reachable through Cause(), Is() and As().
  static Error Wrap(const Error& cause, std::string_view prefix);
  // Wraps cause under a text that the caller has already composed.
  static Error WithCause(std::string message, const Error& cause, Code code = Code::kNone);
  // An error that carries the status of another service's answer.
  static Error WithPeerStatus(std::string message, int status);

  const std::string& message() const { return message_; }
  Code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  const HTTPError* http() const { return http_ ? http_.get() : nullptr; }
  // This error's own peer status (not its causes'); nullopt when it has none.
  std::optional<int> peer_status() const { return peer_status_; }

  // True when this error or any error it wraps has the code.
  bool Is(Code code) const;
  // The first HTTPError in this error or the errors it wraps, or nullptr.
  const HTTPError* FindHTTP() const;

 private:
  std::string message_;
  Code code_ = Code::kNone;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const HTTPError> http_;
  std::optional<int> peer_status_;
};

}  // namespace nuvra::apperr

namespace nuvra {
using Error = apperr::Error;
using ErrorCode = apperr::Code;
template <class T>
using Result = std::expected<T, Error>;
// Result of an operation that has no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
}  // namespace nuvra
