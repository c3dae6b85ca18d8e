#include "pdfx/document.h"

namespace nuvra::pdfx {

// Only an opening error reaches the user through here; the engine's other
// texts name neither word.
Error FriendlyError(const Error& err) {
  if (err.message().find("password") != std::string::npos) return Error("No password given");
  if (err.message().find("format") != std::string::npos) return Error("Invalid PDF structure.");
  return err;
}

}  // namespace nuvra::pdfx
