// Body text of Word 97-2003 documents (.doc inside an OLE compound file):
// the main story from the piece table, without tracked deletions, with
// fields reduced to their results, a paragraph ending in a line feed, a
// table cell in a tab and a table row in a tab and a line feed.
//
// A pure function of the caller's bytes, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"

namespace nuvra::office {

// Errors: the compound-file reader's; "Unable to find stream WordDocument";
// "This does not seem to be a Word document: Invalid magic number: <hex>";
// "Document is encrypted"; "Unable to find stream <table stream>";
// "Internal error: ccorrupted Word file" for a piece table that is not one;
// "The value of \"offset\" is out of range." for a value that lies outside
// its stream.
Result<std::string> DocBodyText(std::string_view data);

// What one reading did, for tests that hold it to what the document holds.
struct DocTextWork {
  uint64_t pages_read = 0;        // formatting (FKP) pages read
  uint64_t units_rewritten = 0;   // text code units set by deletions and row ends
};

// The same, given up with the context's error once the context ends; counts
// its work into `work` when given.
Result<std::string> DocBodyText(std::string_view data, const base::Context& ctx, DocTextWork* work = nullptr);

}  // namespace nuvra::office
