// The seams of services that have not joined the application container
// yet. A channel row of such a service converts and checks its arguments as
// it always will (so argument errors already come out as they will stay),
// then hands the converted values to NotAvailableYet, which answers
// 503 "The <service> service is not available yet." ("Service Unavailable").
// When the service lands, its row calls the service with those same values
// and the seam call goes.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "apperr/error.h"
#include "ipc/data.h"

namespace nuvra::ipc {

// 503 "The <service> service is not available yet.", "Service Unavailable".
Error ServiceNotAvailable(std::string_view service);

template <class... Converted>
Result<Data> NotAvailableYet(std::string_view service, const Converted&...) {
  return Fail(ServiceNotAvailable(service));
}

}  // namespace nuvra::ipc
