// Speed of the content-defined chunker and of chunk sketches against the
// buzhash chunker of Debian's borgbackup, and the recall of near-duplicate
// grouping from sketches.
//
//   bench_cdc [random MiB, default 1024] [header MiB, default 256]
//
// Speed: random bytes, then this machine's headers (/usr/include) joined,
// each held in memory for ours and written to a file for the peer
// (borg_peer.py, average chunk near ours). One core. Ours: Cuts, then
// SketchBytes (chunks, SHA-256 of each, bottom-k); the peer: its chunker,
// then its chunker plus SHA-256 of each chunk.
//
// Recall: 50 base files of 1 to 8 MiB cut from real files of this machine
// (shared libraries, documentation, fonts), three variants of each (an
// insertion, 5 to 20 % rewritten in the middle, an append) and 50 unrelated
// files. A pair of files is a near duplicate when at least 70 % of their
// distinct chunks are shared (Jaccard of the chunk sets); recall is the share
// of those pairs that NearDuplicateGroups puts in one group, and a false link
// is a grouped pair of files from different bases.
//
// Last line: "cdc: cuts_mb_per_s=A borg_ratio=R sketch_mb_per_s=S
// sketch_borg_ratio=Q neardup_recall=N false_links=F" (R and Q: the peer's
// time over ours).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "experimental/cdc/chunker.h"
#include "experimental/cdc/near_duplicates.h"
#include "experimental/cdc/sketch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1 << 20;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Regular files under root, sorted, whose name passes keep.
template <typename Keep>
std::vector<fs::path> FilesUnder(const fs::path& root, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && keep(it->path(), it->file_size(ec))) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Headers(std::size_t want) {
  std::string out;
  for (const auto& f : FilesUnder("/usr/include", [](const fs::path&, std::uintmax_t) { return true; })) {
    out += ReadAll(f);
    if (out.size() >= want) break;
  }
  out.resize(std::min(out.size(), want));
  return out;
}

struct PeerFigures {
  double chunk_s = 0, sketch_s = 0;
};

PeerFigures RunPeer(const std::vector<fs::path>& files) {
  std::string command = "/usr/bin/python3 " + std::string(NUVRA_BORG_SCRIPT);
  for (const auto& f : files) command += " " + f.string();
  std::string peer;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), p)) peer += buffer.data();
    pclose(p);
  }
  PeerFigures figures;
  long chunks = 0;
  if (std::sscanf(peer.c_str(), "{\"chunk_s\": %lf, \"sketch_s\": %lf, \"chunks\": %ld}", &figures.chunk_s,
                  &figures.sketch_s, &chunks) != 3) {
    std::fprintf(stderr, "borg peer gave no figures (is borgbackup installed?): %s\n", peer.c_str());
  }
  return figures;
}

// Pieces of 1 to 8 MiB cut from real files of this machine, each from a
// different place.
std::vector<std::string> RealPieces(std::size_t want, std::mt19937_64& rng) {
  std::vector<fs::path> sources;
  for (const char* root : {"/usr/lib/x86_64-linux-gnu", "/usr/share/doc", "/usr/share/fonts", "/usr/lib"}) {
    auto found = FilesUnder(root, [](const fs::path&, std::uintmax_t size) { return size >= kMiB; });
    sources.insert(sources.end(), found.begin(), found.end());
  }
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  std::shuffle(sources.begin(), sources.end(), rng);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& f : sources) {
    std::string bytes = ReadAll(f);
    // Several pieces of a big file, none overlapping.
    std::size_t at = 0;
    while (out.size() < want && bytes.size() - at >= kMiB) {
      const std::size_t size = std::min(bytes.size() - at, kMiB + rng() % (7 * kMiB));
      std::string piece = bytes.substr(at, size);
      at += size;
      if (seen.insert(piece.substr(0, 4096)).second) out.push_back(std::move(piece));
    }
    if (out.size() == want) break;
  }
  return out;
}

std::vector<std::uint64_t> ChunkSet(std::string_view data) {
  std::vector<std::uint64_t> out;
  for (const auto& c : nuvra::cdc::kChunker.Chunks(data)) out.push_back(c.SketchValue());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

double Jaccard(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::vector<std::uint64_t> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  const double all = static_cast<double>(a.size() + b.size() - both.size());
  return all > 0 ? static_cast<double>(both.size()) / all : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t random_mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const std::size_t header_mib = argc > 2 ? std::stoul(argv[2]) : 256;
  std::mt19937_64 rng(20261214);

  // Speed.
  std::vector<std::string> sets(2);
  sets[0].resize(random_mib * kMiB);
  for (std::size_t i = 0; i + 8 <= sets[0].size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&sets[0][i], &v, 8);
  }
  sets[1] = Headers(header_mib * kMiB);
  const fs::path dir = fs::temp_directory_path() / ("bench_cdc." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<fs::path> files;
  double mb = 0, cuts_s = 0, sketch_s = 0;
  std::size_t cut_count = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    files.push_back(dir / ("set" + std::to_string(i)));
    WriteAll(files.back(), sets[i]);
    mb += static_cast<double>(sets[i].size()) / 1e6;
    auto start = Clock::now();
    cut_count += nuvra::cdc::kChunker.Cuts(sets[i]).size();
    cuts_s += Seconds(start);
    start = Clock::now();
    const auto sketch = nuvra::cdc::SketchBytes(sets[i]);
    sketch_s += Seconds(start);
    if (sketch.hashes.empty()) return 1;
  }
  sets.clear();
  const PeerFigures peer = RunPeer(files);
  fs::remove_all(dir);
  std::printf("%.0f MB: ours cut %.3f s (%zu chunks), sketched %.3f s; borg cut %.3f s, cut and hashed %.3f s\n", mb,
              cuts_s, cut_count, sketch_s, peer.chunk_s, peer.sketch_s);

  // Recall.
  constexpr std::size_t kBases = 50, kUnrelated = 50;
  std::vector<std::string> pieces = RealPieces(kBases + kUnrelated + kBases, rng);
  if (pieces.size() < kBases + kUnrelated + kBases) {
    std::fprintf(stderr, "only %zu pieces of real files found\n", pieces.size());
    return 1;
  }
  std::vector<std::string> corpus;
  std::vector<int> family;
  for (std::size_t b = 0; b < kBases; ++b) {
    const std::string& base = pieces[b];
    const std::string& other = pieces[kBases + kUnrelated + b];  // where new bytes come from
    corpus.push_back(base);
    family.push_back(static_cast<int>(b));
    // An insertion of 1 to 64 KiB in the first quarter.
    std::string inserted = base;
    const std::size_t at = rng() % (base.size() / 4), length = 1024 + rng() % (63 * 1024);
    inserted.insert(at, other.substr(0, length));
    // 5 to 20 % rewritten in the middle.
    std::string rewritten = base;
    const std::size_t span = base.size() * (5 + rng() % 16) / 100;
    const std::size_t from = (base.size() - span) / 2;
    rewritten.replace(from, span, other.substr(0, std::min(span, other.size())));
    // An append of up to a quarter more.
    std::string appended = base + other.substr(0, 1 + rng() % (base.size() / 4));
    for (auto* v : {&inserted, &rewritten, &appended}) {
      corpus.push_back(std::move(*v));
      family.push_back(static_cast<int>(b));
    }
  }
  for (std::size_t u = 0; u < kUnrelated; ++u) {
    corpus.push_back(pieces[kBases + u]);
    family.push_back(static_cast<int>(kBases + u));
  }
  pieces.clear();

  std::vector<nuvra::cdc::SketchedFile> sketched;
  std::vector<std::vector<std::uint64_t>> chunk_sets;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    nuvra::cdc::SketchedFile f;
    f.size = static_cast<std::int64_t>(corpus[i].size());
    f.content_key = "file" + std::to_string(i);
    f.sketch = nuvra::cdc::SketchBytes(corpus[i]).hashes;
    sketched.push_back(std::move(f));
    chunk_sets.push_back(ChunkSet(corpus[i]));
  }
  std::vector<int> group_of(corpus.size(), -1);
  const auto groups = nuvra::cdc::NearDuplicateGroups(sketched);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t f : groups[g].files) group_of[f] = static_cast<int>(g);
  }
  std::size_t near_pairs = 0, found = 0, false_links = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    for (std::size_t j = i + 1; j < corpus.size(); ++j) {
      const bool together = group_of[i] >= 0 && group_of[i] == group_of[j];
      if (together && family[i] != family[j]) ++false_links;
      if (Jaccard(chunk_sets[i], chunk_sets[j]) >= 0.7) {
        ++near_pairs;
        found += together;
      }
    }
  }
  const double recall = near_pairs ? static_cast<double>(found) / static_cast<double>(near_pairs) : 0;
  std::printf("%zu files, %zu groups; %zu of %zu near-duplicate pairs grouped, %zu false links\n", corpus.size(),
              groups.size(), found, near_pairs, false_links);
  std::printf("cdc: cuts_mb_per_s=%.0f borg_ratio=%.2f sketch_mb_per_s=%.0f sketch_borg_ratio=%.2f "
              "neardup_recall=%.3f false_links=%zu\n",
              mb / cuts_s, peer.chunk_s / cuts_s, mb / sketch_s, peer.sketch_s / sketch_s, recall, false_links);
  return 0;
}
