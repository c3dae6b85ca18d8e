// Names of functions and types found in source code, summarised in front of
// the code's text so searches for a symbol find its file. Patterns exist for
// 26 file extensions (".py", ".go", ".c", ".sql", ...); they are compiled once
// and shared read-only, so all functions are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::extract {

// At most this many names are kept per list.
inline constexpr size_t kMaxSymbols = 200;

struct CodeSymbols {
  std::vector<std::string> functions;  // in order of first appearance, no repeats
  std::vector<std::string> types;
};

// How the patterns are run. kShortcuts runs them only where a match can
// start or end (found by cheap literal searches), kWholeText over the whole
// text; both find the same symbols, kShortcuts several times faster.
enum class SymbolScan { kShortcuts, kWholeText };

// The symbols of text for a file extension (compared lower-cased, with its
// dot); nullopt when the extension has no patterns.
std::optional<CodeSymbols> ExtractCodeSymbols(std::string_view text, std::string_view ext,
                                              SymbolScan scan = SymbolScan::kShortcuts);

// "Types: a, b" (when there are types), then "Functions: f, g" (when there
// are functions).
std::vector<std::string> SummarizeCodeSymbols(const CodeSymbols& symbols);

// Compiles the pattern table now instead of at the first use.
void WarmCodeSymbolPatterns();

}  // namespace nuvra::extract
