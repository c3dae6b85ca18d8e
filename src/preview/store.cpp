#include "preview/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/uuid.h"
#include "jsonobj/parse.h"
#include "jsonobj/writer.h"

namespace nuvra::preview {
namespace {

Error ErrnoError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

Status WriteNew(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

std::optional<cad::Vec3> ParseVec3(const jsonobj::Value* v) {
  if (v == nullptr || !v->is_array() || v->items().size() != 3) return std::nullopt;
  cad::Vec3 out{};
  for (size_t i = 0; i < 3; ++i) {
    if (!v->items()[i].is_number()) return std::nullopt;
    out[i] = v->items()[i].number();
  }
  return out;
}

void WriteVec3(jsonobj::Writer& w, const cad::Vec3& v) {
  w.BeginArray();
  for (double d : v) w.Number(d);
  w.EndArray();
}

}  // namespace

Status WriteAtomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = path.parent_path() / (base::NewUUID() + ".tmp");
  if (auto st = WriteNew(tmp, bytes); !st) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return st;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Fail(Error(fmt::format("rename {} {}: {}", tmp.string(), path.string(), ec.message())));
  }
  return {};
}

bool FileExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string FactsJSON(const Facts& facts) {
  jsonobj::Writer w;
  w.BeginObject();
  if (facts.bounding_box) {
    const cad::BoundingBox& b = *facts.bounding_box;
    w.Key("boundingBox").BeginObject();
    w.Key("min");
    WriteVec3(w, b.min);
    w.Key("max");
    WriteVec3(w, b.max);
    w.Key("size");
    WriteVec3(w, b.size);
    w.Key("center");
    WriteVec3(w, b.center);
    w.EndObject();
  }
  if (facts.volume && std::isfinite(*facts.volume)) w.Key("volume").Number(*facts.volume);
  if (!facts.perceptual_hash.empty()) w.Key("perceptualHash").String(facts.perceptual_hash);
  w.EndObject();
  return w.Take();
}

Facts ParseFacts(std::string_view json) {
  Facts facts;
  auto parsed = jsonobj::ParseValue(json);
  if (!parsed || !parsed->is_object()) return facts;
  if (const jsonobj::Value* box = parsed->Find("boundingBox"); box != nullptr && box->is_object()) {
    auto min = ParseVec3(box->Find("min"));
    auto max = ParseVec3(box->Find("max"));
    auto size = ParseVec3(box->Find("size"));
    auto center = ParseVec3(box->Find("center"));
    if (min && max && size && center) facts.bounding_box = cad::BoundingBox{*min, *max, *size, *center};
  }
  if (const jsonobj::Value* v = parsed->Find("volume"); v != nullptr && v->is_number() && std::isfinite(v->number())) {
    facts.volume = v->number();
  }
  if (const jsonobj::Value* h = parsed->Find("perceptualHash"); h != nullptr && h->is_string()) {
    facts.perceptual_hash = h->string_value();
  }
  return facts;
}

Facts ReadFacts(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return ParseFacts(out.str());
}

}  // namespace nuvra::preview
