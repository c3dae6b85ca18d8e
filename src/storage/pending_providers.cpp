// Stand-ins for the providers that are not built yet. Each definition here
// goes when its provider's own source file defines the maker instead.
#include <fmt/format.h>

#include "storage/provider_factories.h"

namespace nuvra::storage::internal {

namespace {

Error NotAvailable(std::string_view kind) {
  return Error::Unavailable(fmt::format("the {} storage provider is not available yet", kind));
}

}  // namespace

Result<std::unique_ptr<Provider>> NewOneDriveProvider(const Deps&) {
  return std::unexpected(NotAvailable(kKindOneDrive));
}

}  // namespace nuvra::storage::internal
