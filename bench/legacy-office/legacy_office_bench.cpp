// Extracts the text of 50 legacy Excel workbooks with XLSText and of 50
// Word 97 documents with DocBodyText, and runs Debian's catdoc xls2csv and
// antiword on the same files in the same run. The inputs are derived from
// the two LibreOffice-made seeds beside this file (make_seeds.sh): each
// variant shifts the letters of the seed's text, so the 50 files differ in
// content and share their structure. Our time covers reading each file and
// extracting its text; the tools' covers their whole runs.
//
//   bench_legacy-office [rounds, default 3]
//
// Last line: "legacy-office: xls2csv_ratio=A antiword_ratio=B", each the
// tool's time over ours for its 50 files (above 1: we are faster). Each
// figure is the best of its rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/outside_tools.h"
#include "office/doc.h"
#include "office/xls.h"

namespace {

using Clock = std::chrono::steady_clock;
using nuvra::bench::Discard;
using nuvra::bench::ReadFile;
using nuvra::bench::RunTool;
using nuvra::bench::Seconds;
constexpr int kFiles = 50;

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Shifts lower-case letters in runs of at least 8 text characters (8-bit,
// or 16-bit with zero high bytes), which in these files are document text
// and never structure.
std::string Variant(std::string bytes, int shift, bool wide) {
  const size_t step = wide ? 2 : 1;
  size_t i = 0;
  while (i + step <= bytes.size()) {
    size_t j = i;
    while (j + step <= bytes.size() && (IsLower(bytes[j]) || bytes[j] == ' ') && (!wide || bytes[j + 1] == 0)) j += step;
    if ((j - i) / step >= 8) {
      for (size_t k = i; k < j; k += step) {
        if (IsLower(bytes[k])) bytes[k] = static_cast<char>('a' + (bytes[k] - 'a' + shift) % 26);
      }
    }
    i = j == i ? i + 1 : j;
  }
  return bytes;
}

// Best time of the tool over the files, or a negative number when it fails.
double ToolTime(const std::string& tool, const std::vector<std::string>& files, int rounds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (const auto& f : files) {
      if (RunTool({tool, f}, Discard::kOutputAndErrors) != 0) {
        std::fprintf(stderr, "legacy-office: %s failed on %s\n", tool.c_str(), f.c_str());
        return -1;
      }
    }
    best = std::min(best, Seconds(Clock::now() - t0));
  }
  return best;
}

template <class Extract>
double OurTime(Extract extract, const std::vector<std::string>& files, int rounds, size_t& text_bytes) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    text_bytes = 0;
    const auto t0 = Clock::now();
    for (const auto& f : files) {
      const std::string bytes = ReadFile(f);
      auto text = extract(bytes);
      if (!text) {
        std::fprintf(stderr, "legacy-office: %s: %s\n", f.c_str(), text.error().message().c_str());
        return -1;
      }
      text_bytes += text->size();
    }
    best = std::min(best, Seconds(Clock::now() - t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = nuvra::bench::Rounds(argc, argv);
  const std::filesystem::path dir = nuvra::bench::MakeWorkDir("legacy-office");
  if (dir.empty()) return 1;
  const std::string seeds = std::string(NUVRA_SOURCE_DIR) + "/bench/legacy-office/";
  const std::string xls_seed = ReadFile(seeds + "seed.xls");
  const std::string doc_seed = ReadFile(seeds + "seed.doc");
  if (xls_seed.empty() || doc_seed.empty()) {
    std::fprintf(stderr, "legacy-office: missing seeds in %s\n", seeds.c_str());
    return 1;
  }
  std::vector<std::string> xls_files, doc_files;
  for (int i = 0; i < kFiles; ++i) {
    xls_files.push_back((dir / ("book" + std::to_string(i) + ".xls")).string());
    doc_files.push_back((dir / ("report" + std::to_string(i) + ".doc")).string());
    WriteAll(xls_files.back(), Variant(xls_seed, i % 26, false));
    WriteAll(doc_files.back(), Variant(doc_seed, i % 26, true));
  }

  size_t xls_text = 0, doc_text = 0;
  const double ours_xls = OurTime([](const std::string& b) { return nuvra::office::XLSText(b); }, xls_files, rounds, xls_text);
  const double ours_doc =
      OurTime([](const std::string& b) { return nuvra::office::DocBodyText(b); }, doc_files, rounds, doc_text);
  const double xls2csv = ToolTime("xls2csv", xls_files, rounds);
  const double antiword = ToolTime("antiword", doc_files, rounds);
  std::filesystem::remove_all(dir);
  if (ours_xls < 0 || ours_doc < 0 || xls2csv < 0 || antiword < 0) return 1;

  std::printf("XLSText: %d files (%zu KB each), %.1f ms, %zu bytes of text\n", kFiles, xls_seed.size() / 1024,
              ours_xls * 1e3, xls_text);
  std::printf("xls2csv: %.1f ms\n", xls2csv * 1e3);
  std::printf("DocBodyText: %d files (%zu KB each), %.1f ms, %zu bytes of text\n", kFiles, doc_seed.size() / 1024,
              ours_doc * 1e3, doc_text);
  std::printf("antiword: %.1f ms\n", antiword * 1e3);
  std::printf("legacy-office: xls2csv_ratio=%.2f antiword_ratio=%.2f\n", xls2csv / ours_xls, antiword / ours_doc);
  return 0;
}
