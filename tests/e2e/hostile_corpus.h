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
  // What indexing it gives. A file read within bounds has no
  // extractionError, and its metadata member `field` (its text, or the JSON
  // text of a number or object) contains `holds`. A file its reader refuses
  // has an extractionError starting with `error`, which names what went
  // wrong. A file given both may end either way: its reader keeps a capped
  // part of what it holds, or refuses it past the cap.
  std::string error{};
  std::string field{};
  std::string holds{};
};

// Writes every file of the corpus into folder (created); the files written.
std::vector<HostileFile> WriteHostileCorpus(const std::filesystem::path& folder);

}  // namespace nuvra::e2e
