#include "apperr/error.h"

namespace nuvra::apperr {

std::string MessageText(const Message& message) {
  if (const auto* text = std::get_if<std::string>(&message)) return *text;
  const auto& list = std::get<std::vector<std::string>>(message);
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

Error::Error(std::string message, Code code) : message_(std::move(message)), code_(code) {}

Error::Error(HTTPError http)
    : message_(http.Text()), http_(std::make_shared<const HTTPError>(std::move(http))) {}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause, Code code) {
  Error e(std::move(message), code);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithPeerStatus(std::string message, int status) {
  Error e(std::move(message));
  e.peer_status_ = status;
  return e;
}

bool Error::Is(Code code) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

const HTTPError* Error::FindHTTP() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->http_) return e->http_.get();
  }
  return nullptr;
}

}  // namespace nuvra::apperr
