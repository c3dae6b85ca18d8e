#include "config/env.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "jsutil/text.h"

extern char** environ;

namespace nuvra::config {
namespace {

constexpr size_t kMaxLine = 1 << 20;  // a longer line ends the reading

std::string UnquoteValue(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    std::string_view inner = value.substr(1, value.size() - 2);
    if (value.front() == '\'') return std::string(inner);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == 'n') {
        out += '\n';
        ++i;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  if (auto cut = value.find(" #"); cut != std::string_view::npos) value = jsutil::TrimASCIISpace(value.substr(0, cut));
  return std::string(value);
}

void ApplyLine(std::string_view line) {
  line = jsutil::TrimASCIISpace(line);
  if (line.empty() || line.front() == '#') return;
  if (line.size() >= 7 && line.substr(0, 7) == "export ") line.remove_prefix(7);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  std::string name(jsutil::TrimASCIISpace(line.substr(0, eq)));
  std::string value = UnquoteValue(jsutil::TrimASCIISpace(line.substr(eq + 1)));
  if (name.empty() || name.find('\0') != std::string::npos) return;
  if (std::getenv(name.c_str()) != nullptr) return;
  ::setenv(name.c_str(), value.c_str(), 0);  // a failure is ignored
}

struct Snapshot {
  std::once_flag once;
  std::map<std::string, std::string, std::less<>> values;
};

Snapshot& StartupSnapshot() {
  static Snapshot s;
  return s;
}

}  // namespace

void SnapshotStartup() {
  Snapshot& s = StartupSnapshot();
  std::call_once(s.once, [&s] {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      s.values.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  });
}

std::string StartupGet(std::string_view name, std::string_view def) {
  SnapshotStartup();
  const auto& values = StartupSnapshot().values;
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return std::string(def);
  return it->second;
}

void LoadDotEnv(const std::string& path) {
  SnapshotStartup();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  std::string line;
  line.reserve(64 * 1024);
  bool too_long = false;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ApplyLine(line);
      line.clear();
      continue;
    }
    if (line.size() >= kMaxLine) {
      too_long = true;
      break;
    }
    line += static_cast<char>(c);
  }
  if (!too_long && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    ApplyLine(line);
  }
  std::fclose(f);
}

std::optional<std::string> Lookup(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name, std::string_view def) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::string(def);
  return v;
}

int64_t ParseIntSetting(std::string_view text, int64_t def) {
  text = jsutil::TrimASCIISpace(text);
  if (text.empty()) return def;
  size_t end = 0;
  if (text[0] == '+' || text[0] == '-') end = 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  std::string_view digits = text.substr(0, end);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value == 0) return def;
  return value;
}

int64_t Int(std::string_view name, int64_t def) { return ParseIntSetting(Get(name), def); }

bool IsProduction() {
  const char* v = std::getenv("NODE_ENV");
  return v && std::string_view(v) == "production";
}

}  // namespace nuvra::config
