// nuvra-probe cdc FILE: the file streamed through the chunk sketcher, as one
// JSON line {"cuts": [end offset of each chunk], "chunks": N, "sketch":
// [the sketch's values]}. For comparing cuts and sketches with another tool.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "experimental/cdc/chunker.h"
#include "experimental/cdc/sketch.h"
#include "jsonobj/writer.h"
#include "probe.h"

namespace nuvra::probe {
namespace {

int Cdc(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: nuvra-probe cdc FILE\n");
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cdc: cannot read %s: %s\n", args[0].c_str(), std::strerror(errno));
    return 1;
  }
  const cdc::ReadFunc read = [&in](std::span<char> buffer) -> Result<std::size_t> {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return Fail(Error::IO("read failed"));
    return static_cast<std::size_t>(in.gcount());
  };
  // The same stream and the same chunks as the sketch reader, with each
  // chunk's end kept on the way.
  std::vector<std::int64_t> cuts;
  cdc::SketchBuilder builder;
  auto done = cdc::ChunkStream(read, [&](const cdc::Chunk& chunk) {
    cuts.push_back(chunk.offset + chunk.length);
    builder.Add(chunk);
  });
  if (!done) {
    std::fprintf(stderr, "cdc: %s: %s\n", args[0].c_str(), done.error().message().c_str());
    return 1;
  }
  const cdc::ChunkSketch sketch = builder.Finish();
  jsonobj::Writer out(16 * cuts.size() + 32 * sketch.hashes.size() + 64);
  out.BeginObject().Key("cuts").BeginArray();
  for (std::int64_t cut : cuts) out.Int(cut);
  out.EndArray().Key("chunks").Int(sketch.chunks).Key("sketch").BeginArray();
  for (std::uint64_t value : sketch.hashes) out.Uint(value);
  out.EndArray().EndObject();
  std::printf("%s\n", out.str().c_str());
  return 0;
}

NUVRA_PROBE_COMMAND("cdc", "FILE", Cdc);

}  // namespace
}  // namespace nuvra::probe
