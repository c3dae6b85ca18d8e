// nuvra-probe rabitq BITS: reads rotated residuals, one JSON array of numbers
// a line, and prints each one's packed code (with a zero centroid) as
// lower-case hex, a line each. For comparing codes with another encoder.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "experimental/rabitq/quantizer.h"
#include "jsonobj/parse.h"
#include "probe.h"

namespace nuvra::probe {
namespace {

int Rabitq(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: nuvra-probe rabitq BITS\n");
    return 2;
  }
  int bits = 0;
  try {
    bits = std::stoi(args[0]);
  } catch (...) {
    std::fprintf(stderr, "rabitq: BITS must be a number\n");
    return 2;
  }
  std::string line;
  int number = 0;
  // The rotation is not used on rotated input, but New makes one: keep the
  // quantiser while the dimension stays the same.
  std::optional<rabitq::Quantizer> q;
  while (std::getline(std::cin, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto value = jsonobj::ParseValue(line);
    if (!value || !value->is_array()) {
      std::fprintf(stderr, "rabitq: line %d is not a JSON array\n", number);
      return 1;
    }
    std::vector<float> r;
    for (const auto& item : value->items()) {
      if (!item.is_number()) {
        std::fprintf(stderr, "rabitq: line %d holds a value that is not a number\n", number);
        return 1;
      }
      r.push_back(static_cast<float>(item.number()));
    }
    if (!q || q->Dim() != static_cast<int>(r.size())) {
      auto made = rabitq::Quantizer::New(static_cast<int>(r.size()), bits, {}, 24301);
      if (!made) {
        std::fprintf(stderr, "line %d: %s\n", number, made.error().message().c_str());
        return 1;
      }
      q = std::move(*made);
    }
    const std::vector<float> zero(r.size(), 0.0f);
    for (std::uint8_t b : q->Pack(q->EncodeRotated(r, zero))) std::printf("%02x", b);
    std::printf("\n");
  }
  return 0;
}

NUVRA_PROBE_COMMAND("rabitq", "BITS  (rotated residuals as JSON arrays on standard input)", Rabitq);

}  // namespace
}  // namespace nuvra::probe
