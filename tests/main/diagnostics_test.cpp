#include "main/diagnostics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "jsonobj/parse.h"
#include "main/backend.h"

namespace nuvra::main {
namespace {

TEST(Diagnostics, ServesLoopbackOnly) {
  struct Case {
    std::string value;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"127.0.0.1:6060", "127.0.0.1"}, {"localhost:6060", "127.0.0.1"}, {":6060", "127.0.0.1"},
      {"[::1]:6060", "::1"},           {"0.0.0.0:6060", std::nullopt},  {"10.0.0.5:6060", std::nullopt},
      {"example.com:80", std::nullopt}, {"127.0.0.1", std::nullopt},   {"127.0.0.1:99999", std::nullopt},
      {"127.0.0.1:x", std::nullopt},   {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto a = ParseDiagnosticsAddress(c.value);
    EXPECT_EQ(a.has_value(), c.host.has_value()) << c.value;
    if (a && c.host) {
      EXPECT_EQ(a->host, *c.host);
      EXPECT_EQ(a->port, 6060);
    }
  }
}

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string Get(uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(Diagnostics, TheWorkerServesItsSnapshot) {
  const uint16_t port = FreePort();
  nuvra::testing::Backend b({"worker"}, {"IS_INDEXING_WORKER=true", "NUVRA_PPROF_ADDR=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(b.process().WaitForStderr("[WorkerBootstrap] Resource budget"));
  std::string answer;
  // Until the endpoint listens, however busy the machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answer.empty() && std::chrono::steady_clock::now() < until) {
    answer = Get(port, "/debug/pprof/");
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  auto snapshot = jsonobj::ParseValue(answer.substr(answer.find("\r\n\r\n") + 4));
  ASSERT_TRUE(snapshot) << answer;
  EXPECT_EQ(snapshot->Find("pid")->AsInt64(), b.process().pid());
  EXPECT_GE(*snapshot->Find("threads")->AsInt64(), 2);
  EXPECT_EQ(snapshot->Find("softMemoryLimitBytes")->number_text(), "167772160");
  b.process().CloseStdin();
  EXPECT_EQ(b.process().Wait(), 0);
}

TEST(Diagnostics, AnotherHostIsRefusedWithAWarning) {
  nuvra::testing::Backend b({"worker"}, {"IS_INDEXING_WORKER=true", "NUVRA_PPROF_ADDR=0.0.0.0:6060"});
  EXPECT_TRUE(b.process().WaitForStderr(
      "WARN [WorkerBootstrap] Not serving diagnostics at 0.0.0.0:6060: only a loopback host:port is served"));
  b.process().CloseStdin();
  EXPECT_EQ(b.process().Wait(), 0);
}

}  // namespace
}  // namespace nuvra::main
