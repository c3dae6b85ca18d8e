#include "main/line_server.h"

#include <array>
#include <string>
#include <string_view>

#include "base/context.h"
#include "main/line_reader.h"

namespace nuvra::main {

namespace {

// Channels that wait on nothing (no session, no database, no outside
// server): they take the pool's quick lane, so slow requests in flight never
// hold them up. Every other channel may wait on the database, a drive, the
// network or the language model, and takes the shared lane.
constexpr std::array<std::string_view, 2> kQuickChannels = {"health", "app.activity"};

// A quick channel's request is a few bytes; a larger line is not one the
// front end sends and is held to the shared lane's byte bound.
constexpr size_t kQuickLineBytes = 64 << 10;

RequestPool::Lane LaneOf(std::string_view channel, size_t line_bytes) {
  if (line_bytes > kQuickLineBytes) return RequestPool::Lane::kShared;
  for (std::string_view quick : kQuickChannels) {
    if (channel == quick) return RequestPool::Lane::kQuick;
  }
  return RequestPool::Lane::kShared;
}

}  // namespace

LineServer::LineServer(const ipc::Dispatcher& dispatcher, ReplyWriter& writer, LineServerOptions options)
    : dispatcher_(dispatcher), writer_(writer), options_(options), pool_(options.pool) {}

void LineServer::Serve() {
  LineReader reader(options_.in_fd, options_.buffer_size, options_.max_line);
  std::string line;
  while (true) {
    const LineReader::Status status = reader.Next(line);
    if (status == LineReader::Status::kEnd || status == LineReader::Status::kError) break;
    if (status == LineReader::Status::kTooLong) continue;
    auto request = ipc::ParseRequest(line);
    if (!request || request->id.empty()) continue;
    {
      std::lock_guard lock(mu_);
      ++in_flight_;
    }
    const RequestPool::Lane lane = LaneOf(request->channel, line.size());
    pool_.Submit(lane, line.size(), [this, r = std::move(*request)]() mutable { Handle(std::move(r)); });
  }
  std::unique_lock lock(mu_);
  idle_cv_.wait_for(lock, options_.drain, [&] { return in_flight_ == 0; });
}

size_t LineServer::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void LineServer::Handle(ipc::Request request) {
  try {
    writer_.Write(dispatcher_.Dispatch(base::Context::Background(), request));
  } catch (...) {
    // The dispatcher answers every fault itself; only running out of memory
    // while writing lands here, and that reply is lost.
  }
  Done();
}

void LineServer::Done() {
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0) idle_cv_.notify_all();
}

}  // namespace nuvra::main
