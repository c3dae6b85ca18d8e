// Recall, speed and size of the 4-bit RaBitQ codes of the compressed
// semantic index against exact search and against faiss, on passage vectors
// of real text: this machine's C and C++ headers, cut into passages and embedded by
// nuvra-embedd's model at 384 dimensions.
//
//   bench_rabitq [passages, default 100000] [queries, default 1000]
//
// Ours scans every packed code with the same estimate and 6n heap as the
// index's Candidates (n = 10 raw; n = 30 re-ranked by exact cosine, as the
// search path does). The peer (faiss_peer.py, Debian's python3-faiss) times
// IndexFlatIP and measures IndexScalarQuantizer at 4 bits, one thread each.
//
// Last line: "rabitq: raw_recall=A rerank_recall=B sq4_recall_ratio=Q
// query_ms=T flat_ratio=F bytes_per_passage=M" (Q = our raw recall over
// faiss's; F = faiss flat's median query time over ours; M = the growth of
// resident memory while the codes were stored, per passage).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "embedd/hashed_embedder.h"
#include "experimental/rabitq/quantizer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kDim = 384;

// Passages of about 600 bytes, cut at a line end, from the headers. Each
// text once: headers repeat licence blocks word for word, and identical
// vectors would make the exact top 10 a matter of tie order.
std::vector<std::string> Passages(std::size_t want) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back(it->path());  // C, C++ and other headers alike
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = std::min(text.size(), at + 600);
      if (const std::size_t nl = text.find('\n', end); nl != std::string::npos && nl < at + 900) end = nl + 1;
      std::string passage = text.substr(at, end - at);
      at = end;
      if (passage.find_first_not_of(" \t\r\n") == std::string::npos || !seen.insert(passage).second) continue;
      out.push_back(std::move(passage));
      if (out.size() == want) return out;
    }
  }
  return out;
}

long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

float Dot(const float* a, const float* b) {
  float s = 0;
  for (int i = 0; i < kDim; ++i) s += a[i] * b[i];
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Overlap(const std::vector<int>& a, const std::vector<int>& truth) {
  int n = 0;
  for (int x : a) n += std::count(truth.begin(), truth.end(), x) > 0;
  return n;
}

template <class T>
void WriteFile(const fs::path& p, const std::vector<T>& v) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const auto texts = Passages(count + queries);
  if (texts.size() < count + queries) {
    std::fprintf(stderr, "only %zu passages in /usr/include\n", texts.size());
    return 1;
  }
  // Held-out queries: every k-th passage, the rest is the data.
  const nuvra::embedd::HashedEmbedder embedder(kDim);
  std::vector<float> data, query_vectors;
  data.reserve(count * kDim);
  const std::size_t step = (count + queries) / queries;
  std::vector<float> v;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    embedder.EmbedInto(texts[i], v);
    const bool held_out = i % step == 0 && query_vectors.size() < queries * kDim;
    (held_out ? query_vectors : data).insert((held_out ? query_vectors : data).end(), v.begin(), v.end());
  }
  const std::size_t n = data.size() / kDim, nq = query_vectors.size() / kDim;
  std::fprintf(stderr, "%zu passages, %zu queries\n", n, nq);

  // Exact top 10 by brute-force cosine (the vectors are unit length).
  std::vector<std::vector<int>> truth(nq);
  std::vector<float> scores(n);
  std::vector<int> order(n);
  for (std::size_t q = 0; q < nq; ++q) {
    for (std::size_t i = 0; i < n; ++i) scores[i] = Dot(&query_vectors[q * kDim], &data[i * kDim]);
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                      [&](int a, int b) { return scores[static_cast<std::size_t>(a)] > scores[static_cast<std::size_t>(b)]; });
    truth[q].assign(order.begin(), order.begin() + 10);
  }

  // The index's quantiser: trained on the first 2,000 vectors.
  std::vector<std::vector<float>> training;
  for (std::size_t i = 0; i < std::min<std::size_t>(2000, n); ++i)
    training.emplace_back(&data[i * kDim], &data[(i + 1) * kDim]);
  auto q = nuvra::rabitq::Quantizer::New(kDim, 4, training, 24301);
  if (!q) return 1;
  const long before = ResidentBytes();
  nuvra::rabitq::CodeBlocks codes(q->PackedBytes());
  codes.Reserve(n);
  for (std::size_t i = 0; i < n; ++i) codes.Append(q->Pack(q->Encode(std::span(&data[i * kDim], kDim))));
  const double bytes_per_passage = static_cast<double>(ResidentBytes() - before) / static_cast<double>(n);

  struct Hit {
    int slot;
    float dist;
  };
  auto nearest = [&](const nuvra::rabitq::Query& prepared, int want) {
    const std::size_t capacity = static_cast<std::size_t>(want) * 6;
    auto larger_first = [](const Hit& a, const Hit& b) { return a.dist < b.dist; };
    std::vector<Hit> heap;
    heap.reserve(capacity + 1);
    constexpr std::size_t kBlock = nuvra::rabitq::CodeBlocks::kLanes;
    std::array<float, kBlock> estimates;
    for (std::size_t s = 0; s < n; ++s) {
      if (s % kBlock == 0) q->EstimateDist2Block(codes, s / kBlock, prepared, estimates.data());
      const float d = estimates[s % kBlock];
      if (heap.size() < capacity) {
        heap.push_back({static_cast<int>(s), d});
        std::push_heap(heap.begin(), heap.end(), larger_first);
      } else if (d < heap.front().dist) {
        std::pop_heap(heap.begin(), heap.end(), larger_first);
        heap.back() = {static_cast<int>(s), d};
        std::push_heap(heap.begin(), heap.end(), larger_first);
      }
    }
    std::sort(heap.begin(), heap.end(), [](const Hit& a, const Hit& b) { return a.dist < b.dist; });
    std::vector<int> out;
    for (std::size_t i = 0; i < heap.size() && out.size() < static_cast<std::size_t>(want); ++i) out.push_back(heap[i].slot);
    return out;
  };

  int raw_hits = 0, rerank_hits = 0;
  std::vector<double> times;
  for (std::size_t t = 0; t < nq; ++t) {
    const float* query = &query_vectors[t * kDim];
    const auto start = Clock::now();
    const auto prepared = q->PrepareQuery(std::span(query, kDim));
    const auto raw = nearest(prepared, 10);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    raw_hits += Overlap(raw, truth[t]);
    auto wide = nearest(prepared, 30);
    std::sort(wide.begin(), wide.end(), [&](int a, int b) {
      return Dot(query, &data[static_cast<std::size_t>(a) * kDim]) > Dot(query, &data[static_cast<std::size_t>(b) * kDim]);
    });
    wide.resize(std::min<std::size_t>(10, wide.size()));
    rerank_hits += Overlap(wide, truth[t]);
  }
  const double raw_recall = raw_hits / (10.0 * static_cast<double>(nq));
  const double rerank_recall = rerank_hits / (10.0 * static_cast<double>(nq));
  const double query_ms = Median(times);

  // The peer, on the same vectors.
  const fs::path dir = fs::temp_directory_path() / ("bench_rabitq." + std::to_string(getpid()));
  fs::create_directories(dir);
  WriteFile(dir / "data.f32", data);
  WriteFile(dir / "queries.f32", query_vectors);
  std::vector<std::int32_t> flat_truth;
  for (const auto& t : truth) flat_truth.insert(flat_truth.end(), t.begin(), t.end());
  WriteFile(dir / "truth.i32", flat_truth);
  const std::string command =
      "/usr/bin/python3 " + std::string(NUVRA_FAISS_SCRIPT) + " " + dir.string() + " " + std::to_string(kDim);
  std::string peer;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), p)) peer += buffer.data();
    pclose(p);
  }
  fs::remove_all(dir);
  double flat_ms = 0, sq4_recall = 0;
  if (std::sscanf(peer.c_str(), "{\"flat_query_ms\": %lf, \"sq4_recall\": %lf}", &flat_ms, &sq4_recall) != 2) {
    std::fprintf(stderr, "faiss peer gave no figures (is python3-faiss installed?): %s\n", peer.c_str());
  }
  std::printf("ours: raw recall %.3f, re-ranked %.3f, %.3f ms a query; faiss: flat %.3f ms, sq4 recall %.3f\n",
              raw_recall, rerank_recall, query_ms, flat_ms, sq4_recall);
  std::printf("rabitq: raw_recall=%.3f rerank_recall=%.3f sq4_recall_ratio=%.2f query_ms=%.2f flat_ratio=%.2f "
              "bytes_per_passage=%.0f\n",
              raw_recall, rerank_recall, sq4_recall > 0 ? raw_recall / sq4_recall : 0.0, query_ms,
              query_ms > 0 ? flat_ms / query_ms : 0.0, bytes_per_passage);
  return 0;
}
