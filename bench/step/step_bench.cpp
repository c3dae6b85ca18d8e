// Reads and tessellates STEP files (the OCCT-written test models and the
// public files of the shared fixtures) with our reader, and reads and meshes
// the same files with Open CASCADE in the same run: Debian's occt-draw,
// single-threaded STEP read plus BRepMesh_IncrementalMesh (incmesh) at a
// deflection of 0.001 × the model's largest box side and 0.5 rad. OCCT's
// times are measured inside its interpreter, so its start-up is not counted;
// ours cover parsing, reading and tessellating from bytes in memory.
//
//   bench_step [rounds, default 3]
//
// Last line: "step: faces_per_s=X triangles_per_s=Y occt_ratio=R" with R =
// OCCT's read-plus-mesh time over ours, summed over the files (above 1: we
// are faster). Each time is the best of its rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cad/mesh.h"
#include "cad/step/step_parse.h"
#include "cad/step/step_reader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<fs::path> StepFiles() {
  std::vector<fs::path> out;
  for (const fs::path& dir : {fs::path(NUVRA_SOURCE_DIR) / "tests/cad/fixtures/step",
                             fs::path(NUVRA_SOURCE_DIR) / "../shared/fixtures/cad/step"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string ext = e.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".step" || ext == ".stp") out.push_back(fs::canonical(e.path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ours {
  double seconds = 1e9;
  size_t faces = 0, triangles = 0;
};

Ours TimeOurs(const std::string& bytes, int rounds) {
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Ours o;
  if (auto f = nuvra::cad::step::ParseStep(data)) {
    for (const auto& [id, e] : f->entities) o.faces += e.type == "ADVANCED_FACE" || e.type == "FACE_SURFACE";
  }
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto parts = nuvra::cad::step::ReadStep(nuvra::base::Context::Background(), data);
    nuvra::cad::Mesh mesh;
    if (parts) mesh = nuvra::cad::Merge(*parts);
    o.seconds = std::min(o.seconds, std::chrono::duration<double>(Clock::now() - start).count());
    o.triangles = mesh.indices.size() / 3;
  }
  return o;
}

// occt-draw's plugin loader opens the toolkits by their unversioned names,
// which only the -dev packages install: a folder of links stands in.
std::string OcctLibraryLinks(const fs::path& dir) {
  fs::create_directories(dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
    std::string name = e.path().filename().string();
    size_t so = name.find(".so.");
    if (name.rfind("libTK", 0) != 0 || so == std::string::npos) continue;
    fs::path link = dir / name.substr(0, so + 3);
    if (!fs::exists(link)) fs::create_symlink(e.path(), link, ec);
  }
  return dir.string();
}

// Seconds per file: OCCT's best read plus mesh time.
std::map<std::string, double> TimeOcct(const std::vector<fs::path>& files, int rounds, const fs::path& tmp) {
  fs::path script = tmp / "occt.tcl", out = tmp / "occt.txt";
  {
    std::ofstream s(script);
    s << "pload MODELING XSDRAW\nset out [open {" << out.string() << "} w]\n";
    for (const fs::path& f : files) {
      s << "set best 1e9\nfor {set r 0} {$r < " << rounds << "} {incr r} {\n"
        << "  set t0 [clock microseconds]\n  testreadstep {" << f.string() << "} s\n"
        << "  set t1 [clock microseconds]\n"
        << "  bounding s -optimal -noDraw -save x0 y0 z0 x1 y1 z1\n"
        << "  set size [expr max([dval x1]-[dval x0],[dval y1]-[dval y0],[dval z1]-[dval z0])]\n"
        << "  set t2 [clock microseconds]\n  incmesh s [expr 0.001*$size] -a 28.64788975654116\n"
        << "  set t3 [clock microseconds]\n"
        << "  set best [expr min($best, ($t1-$t0+$t3-$t2)/1e6)]\n}\n"
        << "puts $out \"{" << f.string() << "} $best\"\n";
    }
    s << "close $out\nexit\n";
  }
  std::string ld = "LD_LIBRARY_PATH=" + OcctLibraryLinks(tmp / "lib");
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(ld.data());
  env.push_back(nullptr);
  std::string script_s = script.string();
  std::vector<char*> argv = {const_cast<char*>("occt-draw"), const_cast<char*>("-b"), const_cast<char*>("-f"),
                             script_s.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "occt-draw", &fa, nullptr, argv.data(), env.data()) != 0) {
    std::fprintf(stderr, "cannot run occt-draw (apt-get install occt-draw)\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, double> times;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t close = line.rfind('}');
    if (line.empty() || line[0] != '{' || close == std::string::npos) continue;
    times[line.substr(1, close - 1)] = std::atof(line.c_str() + close + 1);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<fs::path> files = StepFiles();
  if (files.empty()) {
    std::fprintf(stderr, "no STEP files found\n");
    return 1;
  }
  char tmpl[] = "/tmp/bench-step-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::map<std::string, double> occt = TimeOcct(files, rounds, tmpl);
  fs::remove_all(tmpl);

  double ours_total = 0, occt_total = 0;
  size_t faces = 0, triangles = 0;
  for (const fs::path& f : files) {
    Ours o = TimeOurs(Slurp(f), rounds);
    auto it = occt.find(f.string());
    double theirs = it == occt.end() ? 0 : it->second;
    std::printf("%-28s faces %6zu triangles %8zu ours %.4f s occt %.4f s\n", f.filename().c_str(), o.faces,
                o.triangles, o.seconds, theirs);
    ours_total += o.seconds;
    occt_total += theirs;
    faces += o.faces;
    triangles += o.triangles;
  }
  std::printf("step: faces_per_s=%.0f triangles_per_s=%.0f occt_ratio=%.2f\n", faces / ours_total,
              triangles / ours_total, occt_total / ours_total);
  return 0;
}
