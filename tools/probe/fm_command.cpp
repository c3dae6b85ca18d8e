// nuvra-probe fm PATTERN FILE...: builds one FM-index over the files (one
// document each, in argument order) and prints {"count": N, "docs": [...]}
// for the pattern, the way the exact text index would answer it.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "experimental/fmindex/fmindex.h"
#include "jsonobj/writer.h"
#include "probe.h"

namespace nuvra::probe {
namespace {

int Fm(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: nuvra-probe fm PATTERN FILE...\n");
    return 2;
  }
  std::vector<std::string> texts;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::ifstream in(args[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fm: cannot read %s\n", args[i].c_str());
      return 1;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    texts.push_back(std::move(buf).str());
  }
  std::vector<std::string_view> docs(texts.begin(), texts.end());
  auto ix = fmindex::Index::Build(docs, fmindex::kDefaultRate);
  if (!ix) {
    std::fprintf(stderr, "fm: %s\n", ix.error().message().c_str());
    return 1;
  }
  jsonobj::Writer w;
  w.BeginObject();
  w.Key("count").Int(ix->Count(args[0]));
  w.Key("docs").BeginArray();
  for (int64_t d : ix->Docs(args[0], 0)) w.Int(d);
  w.EndArray();
  w.EndObject();
  std::printf("%s\n", w.str().c_str());
  return 0;
}

NUVRA_PROBE_COMMAND("fm", "PATTERN FILE...", Fm);

}  // namespace
}  // namespace nuvra::probe
