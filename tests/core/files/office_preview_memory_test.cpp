// Office previews run in the api process beside every other request: the
// catalogue reserves a preview's bytes and what its package declares it
// expands to from a budget of its own, so heavy previews asked together
// render one at a time while light ones still render side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/auth.h"
#include "core/files/files.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "office/zip_writer.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using testing::Exec;

// A renderer that counts the renders in flight and holds each one until
// the test lets it go, in the order they came in.
class GatedRenderer {
 public:
  Files::OfficeRenderer Renderer() {
    return [this](const std::string&) -> Result<OfficePreview> {
      std::unique_lock<std::mutex> lock(mu_);
      const int ticket = entered_++;
      most_ = std::max(most_, ++in_flight_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return opened_ > ticket; });
      --in_flight_;
      return OfficePreview{"word", "<p>ok</p>", false};
    };
  }
  // Waits until n renders have started.
  void AwaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Open(int n) {
    std::lock_guard<std::mutex> g(mu_);
    opened_ = n;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> g(mu_);
    return entered_;
  }
  int most() {
    std::lock_guard<std::mutex> g(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, in_flight_ = 0, most_ = 0, opened_ = 0;
};

class OfficePreviewMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(app_.get(), nullptr);
    Exec(*app_, "INSERT INTO users(id, email) VALUES ('u1', 'a@x')");
    loc_ = db::NewID();
    Exec(*app_,
         "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) VALUES (?, 'u1', "
         "'local', ?, 'active')",
         {loc_, folder_.path().string()});
  }
  std::string Add(const std::string& name, const std::string& bytes) {
    const std::string id = db::NewID();
    Exec(*app_,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "file_size) VALUES (?, ?, ?, ?, 'word', 'h', ?)",
         {id, loc_, folder_.Write(name, bytes).string(), name, static_cast<int64_t>(bytes.size())});
    return id;
  }
  // Asks for the four previews at once, each on its own request thread.
  std::vector<std::string> AskTogether(const std::vector<std::string>& ids, const std::function<void()>& meanwhile) {
    std::vector<std::string> answers(ids.size());
    std::vector<std::thread> requests;
    for (size_t i = 0; i < ids.size(); ++i) {
      requests.emplace_back([&, i] {
        auto r = app_->files->GetOfficePreview(app_->ctx, user_, ids[i]);
        answers[i] = r ? r->html : r.error().message();
      });
    }
    meanwhile();
    for (auto& t : requests) t.join();
    return answers;
  }

  testing::TestApp app_;
  testutil::TempDir folder_;
  std::string loc_;
  const auth::AuthenticatedUser user_{"u1", "a@x"};
};

// A package of a few kilobytes whose one part inflates to 16 MiB.
std::string HeavyPackage() {
  return office::testing::MakeZip({office::testing::ZipEntry("word/document.xml", std::string(16 << 20, ' '))});
}

std::string LightPackage() {
  return office::testing::MakeZip({office::testing::ZipEntry("word/document.xml", "<w:document/>")});
}

TEST_F(OfficePreviewMemory, HeavyPreviewsAskedTogetherRenderOneAtATime) {
  Files& files = *app_->files;
  files.SetPreviewMemoryCap(8 << 20);
  GatedRenderer gate;
  files.SetOfficeRenderer("word", gate.Renderer());
  const std::string heavy = HeavyPackage();
  ASSERT_LT(heavy.size(), size_t{1} << 20);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Add("heavy" + std::to_string(i) + ".docx", heavy));

  const auto answers = AskTogether(ids, [&] {
    for (int n = 1; n <= 4; ++n) {
      // One renders; the others wait in line for its memory to come back.
      gate.AwaitEntered(n);
      while (files.preview_memory().waiting() != size_t(4 - n)) std::this_thread::yield();
      EXPECT_EQ(gate.entered(), n);
      EXPECT_GE(files.preview_memory().held(), int64_t{16} << 20);
      gate.Open(n);
    }
  });
  EXPECT_EQ(gate.most(), 1);
  for (const auto& a : answers) EXPECT_EQ(a, "<p>ok</p>");
  EXPECT_EQ(files.preview_memory().held(), 0);
}

TEST_F(OfficePreviewMemory, LightPreviewsRenderSideBySide) {
  Files& files = *app_->files;
  files.SetPreviewMemoryCap(8 << 20);
  GatedRenderer gate;
  files.SetOfficeRenderer("word", gate.Renderer());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Add("light" + std::to_string(i) + ".docx", LightPackage()));

  const auto answers = AskTogether(ids, [&] {
    gate.AwaitEntered(4);
    gate.Open(4);
  });
  EXPECT_EQ(gate.most(), 4);
  for (const auto& a : answers) EXPECT_EQ(a, "<p>ok</p>");
  EXPECT_EQ(files.preview_memory().held(), 0);
}

}  // namespace
}  // namespace nuvra::core
