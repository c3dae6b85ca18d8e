// Extracts the text of a 100,000-row XLSX workbook (written to a temporary
// folder by make_xlsx.py beside this file) with XlsxText, and converts the
// same file with Debian's xlsx2csv in the same run. Our time covers opening
// the package, inflating and reading its parts, building the cell model and
// writing the text; xlsx2csv's covers its whole run.
//
//   bench_xlsx [rounds, default 3]
//
// Last line: "xlsx: rows_per_s=X xlsx2csv_ratio=R" with X the sheet's rows
// over our time and R = xlsx2csv's time over ours (above 1: we are faster).
// Each figure is the best of its rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../common/outside_tools.h"
#include "office/xlsx.h"

namespace {

using Clock = std::chrono::steady_clock;
using nuvra::bench::Discard;
using nuvra::bench::ReadFile;
using nuvra::bench::RunTool;
using nuvra::bench::Seconds;
constexpr int kRows = 100000;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = nuvra::bench::Rounds(argc, argv);
  const std::filesystem::path dir = nuvra::bench::MakeWorkDir("xlsx");
  if (dir.empty()) return 1;
  const std::string xlsx = (dir / "bench.xlsx").string();
  const std::string script = std::string(NUVRA_SOURCE_DIR) + "/bench/xlsx/make_xlsx.py";
  if (RunTool({"python3", script, xlsx, std::to_string(kRows)}, Discard::kOutput) != 0) {
    std::fprintf(stderr, "xlsx: cannot generate the workbook with %s\n", script.c_str());
    return 1;
  }
  const std::string bytes = ReadFile(xlsx);

  double ours = 1e300, theirs = 1e300;
  size_t text_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    auto text = nuvra::office::XlsxText(bytes);
    const auto t1 = Clock::now();
    if (!text) {
      std::fprintf(stderr, "xlsx: XlsxText failed: %s\n", text.error().message().c_str());
      return 1;
    }
    text_bytes = text->size();
    ours = std::min(ours, Seconds(t1 - t0));

    const auto t2 = Clock::now();
    if (RunTool({"xlsx2csv", xlsx}, Discard::kOutput) != 0) {
      std::fprintf(stderr, "xlsx: xlsx2csv failed (install Debian's xlsx2csv)\n");
      return 1;
    }
    theirs = std::min(theirs, Seconds(Clock::now() - t2));
  }
  std::filesystem::remove_all(dir);
  std::printf("XlsxText: %d rows, %.1f MB package, %.1f ms, %zu bytes of text\n", kRows, bytes.size() / 1e6,
              ours * 1e3, text_bytes);
  std::printf("xlsx2csv: %.1f ms\n", theirs * 1e3);
  std::printf("xlsx: rows_per_s=%.0f xlsx2csv_ratio=%.2f\n", kRows / ours, theirs / ours);
  return 0;
}
