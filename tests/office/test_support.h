// Helpers of the office tests: the committed fixture files, a local time zone
// for a test's duration, and the namespaces of hand-written Word parts.
#pragma once

#include <ctime>
#include <string>

#include "testutil/testutil.h"

namespace nuvra::office::testing {

// A file of tests/fixtures/office.
inline std::string Fixture(const std::string& name) {
  return testutil::ReadFile(std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/office/" + name);
}

// Sets TZ for the life of the object.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) : env_("TZ", std::string(tz)) { tzset(); }
  ~LocalZone() { tzset(); }

 private:
  testutil::ScopedEnv env_;
};

// The namespace declarations a Word document part with pictures uses.
inline const std::string kWordNamespaces =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";

}  // namespace nuvra::office::testing
