// nuvra-searchd: the search server that stands in for Meilisearch. It reads
// Meilisearch's flags and environment, opens its database, serves the
// search API and stops cleanly on SIGINT or SIGTERM.
#include <fmt/format.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include "logx/logger.h"
#include "searchd/engine.h"
#include "searchd/http_api.h"
#include "searchd/options.h"

#ifdef NUVRA_SEARCHD_FAULTS
// The test build's switch that fails chosen tasks (tests/searchd).
namespace nuvra::searchd {
void InstallFaultSwitch(Engine& engine);
}
#endif

int main(int argc, char** argv) {
  using namespace nuvra::searchd;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = ParseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().c_str());
    return 1;
  }
  if (opts->help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (opts->version) {
    std::puts("nuvra-searchd 2.4.0");
    return 0;
  }
  ::umask(077);
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  nuvra::logx::Logger log("SearchServer");
  auto engine = Engine::Open(opts->db_path, nuvra::logx::Logger("SearchEngine"), opts->max_indexing_threads);
  if (!engine) {
    log.Error("Cannot open the database at {}: {}", opts->db_path, engine.error().message());
    return 1;
  }
#ifdef NUVRA_SEARCHD_FAULTS
  InstallFaultSwitch(**engine);
#endif
  (*engine)->Start();
  auto server = nuvra::server::http::Server::Start(MakeServerOptions(opts->host, opts->port),
                                                   MakeRouter(**engine, opts->master_key));
  if (!server) {
    log.Error("{}", server.error().message());
    (*engine)->Stop();
    return 1;
  }
  if (opts->master_key.empty()) {
    log.Warn("No master key was found. The server accepts every request.");
  }
  log.Log("Database path: {}", opts->db_path);
  log.Log("Server listening on: \"http://{}\"", (*server)->address());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  log.Log("Stopping on signal {}", sig);
  (*server)->Stop(std::chrono::seconds(5));
  (*engine)->Stop();
  return 0;
}
