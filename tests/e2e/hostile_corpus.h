// Files made to hurt a reader: each small on disk, each built so that a
// reader without bounds would recurse past its stack, run for hours or ask
// for gigabytes. Written at test time into a folder, one file at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nuvra::e2e {

struct HostileFile {
  std::string name;  // file name in the corpus folder
  std::string why;   // what it does to a reader without bounds
};

// Writes every file of the corpus into folder (created); the files written.
std::vector<HostileFile> WriteHostileCorpus(const std::filesystem::path& folder);

}  // namespace nuvra::e2e
