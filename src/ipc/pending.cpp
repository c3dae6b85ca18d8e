#include "ipc/pending.h"

#include <fmt/format.h>

#include "apperr/http_error.h"

namespace nuvra::ipc {

Error ServiceNotAvailable(std::string_view service) {
  return apperr::ServiceUnavailable(fmt::format("The {} service is not available yet.", service));
}

}  // namespace nuvra::ipc
