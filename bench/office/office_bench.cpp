// Extracts the text of a 20 MB DOCX (written to a temporary folder by
// make_docx.py beside this file) with DocxRawText, and converts the same
// file with Debian's docx2txt in the same run. Our time covers opening the
// package, inflating the main part and walking its XML; docx2txt's covers
// its whole run (unzip, its text rules, writing the text file).
//
//   bench_office [rounds, default 3]
//
// Last line: "office: docx_mb_per_s=X docx2txt_ratio=R" with X the package
// size in MB (10^6 bytes) over our time and R = docx2txt's time over ours
// (above 1: we are faster). Each figure is the best of its rounds; rounds
// alternate tools.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../common/outside_tools.h"
#include "office/ooxml_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using nuvra::bench::ReadFile;
using nuvra::bench::RunTool;
using nuvra::bench::Seconds;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = nuvra::bench::Rounds(argc, argv);
  const std::filesystem::path dir = nuvra::bench::MakeWorkDir("office");
  if (dir.empty()) return 1;
  const std::string docx = (dir / "bench.docx").string();
  const std::string txt = (dir / "bench.txt").string();
  const std::string script = std::string(NUVRA_SOURCE_DIR) + "/bench/office/make_docx.py";
  if (RunTool({"python3", script, docx, "20"}) != 0) {
    std::fprintf(stderr, "office: cannot generate the DOCX with %s\n", script.c_str());
    return 1;
  }
  const std::string bytes = ReadFile(docx);
  const double mb = static_cast<double>(bytes.size()) / 1e6;

  double ours = 1e300, theirs = 1e300;
  size_t text_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    auto text = nuvra::office::DocxRawText(bytes);
    const auto t1 = Clock::now();
    if (!text) {
      std::fprintf(stderr, "office: DocxRawText failed: %s\n", text.error().message().c_str());
      return 1;
    }
    text_bytes = text->size();
    ours = std::min(ours, Seconds(t1 - t0));

    const auto t2 = Clock::now();
    const int status = RunTool({"docx2txt", docx, txt});
    const auto t3 = Clock::now();
    if (status != 0) {
      std::fprintf(stderr, "office: docx2txt failed (status %d); is the docx2txt package installed?\n", status);
      return 1;
    }
    theirs = std::min(theirs, Seconds(t3 - t2));
  }
  std::filesystem::remove_all(dir);
  std::printf("docx %.1f MB, text %.1f MB; best of %d: ours %.3f s, docx2txt %.3f s\n", mb, text_bytes / 1e6, rounds,
              ours, theirs);
  std::printf("office: docx_mb_per_s=%.1f docx2txt_ratio=%.2f\n", mb / ours, theirs / ours);
  return 0;
}
