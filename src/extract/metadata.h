// The metadata object of one file and the small helpers every extractor uses
// to fill it: the key names, ErrorFields for a failure, and FieldsBuilder for
// values that are set only when they carry something.
//
// Metadata is jsonobj::Object: keys keep the place of their first writer and
// take the value of their last. Pure helpers, safe from any thread; a
// FieldsBuilder writes to one object owned by its caller.
#pragma once

#include <optional>
#include <string_view>

#include "jsonobj/object.h"
#include "jsutil/date.h"

namespace nuvra::extract {

using Metadata = jsonobj::Object;

inline constexpr std::string_view kFullTextContent = "fullTextContent";
inline constexpr std::string_view kAuthor = "author";
inline constexpr std::string_view kCreatedDate = "createdDate";
inline constexpr std::string_view kPartNumber = "partNumber";
inline constexpr std::string_view kRevision = "revision";
inline constexpr std::string_view kMaterial = "material";
inline constexpr std::string_view kExtractionError = "extractionError";
// A PDF whose text was read but for some pages: which, and why.
inline constexpr std::string_view kIncompleteText = "incompleteText";

// A new object holding only extractionError = message; an empty object when
// the message is empty.
Metadata ErrorFields(std::string_view message);

// Sets keys of one object only when their value is non-empty.
class FieldsBuilder {
 public:
  explicit FieldsBuilder(Metadata& metadata) : metadata_(metadata) {}

  // Sets the key to the text when it is not empty.
  void Text(std::string_view key, std::string_view value);
  // Sets the key to the time as ISO-8601 UTC text with milliseconds and "Z";
  // does nothing without a time.
  void Date(std::string_view key, std::optional<jsutil::Time> time);

 private:
  Metadata& metadata_;
};

}  // namespace nuvra::extract
