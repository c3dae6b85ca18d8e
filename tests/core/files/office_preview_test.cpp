// "files.officePreview" through the container as the backend builds it:
// Word, Excel and PowerPoint packages written by LibreOffice are rendered, a
// damaged package is the 400 of the catalogue.
#include <gtest/gtest.h>

#include "apperr/http_error.h"
#include "core/auth/auth.h"
#include "core/files/files.h"
#include "core/test_app.h"
#include "db/helpers.h"
#include "testutil/testutil.h"

namespace nuvra::core {
namespace {

using testing::Exec;

const std::string kFixtures = std::string(NUVRA_SOURCE_DIR) + "/tests/fixtures/office/";

TEST(OfficePreviewInTheContainer, WordExcelAndPowerPointAreRendered) {
  testing::TestApp app;
  ASSERT_NE(app.get(), nullptr);
  Exec(*app, "INSERT INTO users(id, email) VALUES ('u1', 'a@x')");
  testutil::TempDir folder;
  const std::string loc = db::NewID();
  Exec(*app,
       "INSERT INTO storage_locations(id, user_id, provider, provider_account_id, status) VALUES (?, 'u1', 'local', ?, "
       "'active')",
       {loc, folder.path().string()});
  auto add = [&](const std::string& name, const std::string& bytes) {
    const std::string id = db::NewID();
    Exec(*app,
         "INSERT INTO indexed_files(id, storage_location_id, storage_file_id, filename, file_type, content_hash, "
         "file_size) VALUES (?, ?, ?, ?, 'unknown', 'h', ?)",
         {id, loc, folder.Write(name, bytes).string(), name, static_cast<int64_t>(bytes.size())});
    return id;
  };
  const auth::AuthenticatedUser user{"u1", "a@x"};
  auto answer = [&](const std::string& id) -> std::string {
    auto r = app->files->GetOfficePreview(app->ctx, user, id);
    if (r) return r->kind;
    auto http = apperr::As(r.error());
    return http ? std::to_string(http->status) + " " + http->Text() : r.error().message();
  };

  const std::string sheet = add("Workbook.XLSX", testutil::ReadFile(kFixtures + "workbook.xlsx"));
  auto preview = app->files->GetOfficePreview(app->ctx, user, sheet);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->kind, "excel");
  EXPECT_TRUE(preview->html.starts_with("<section class=\"sheet\"><h2>Parts</h2>")) << preview->html;
  EXPECT_FALSE(preview->truncated);

  const std::string deck = add("deck.pptx", testutil::ReadFile(kFixtures + "sample.pptx"));
  auto slides = app->files->GetOfficePreview(app->ctx, user, deck);
  ASSERT_TRUE(slides) << slides.error().message();
  EXPECT_EQ(slides->kind, "powerpoint");
  EXPECT_EQ(slides->html, testutil::ReadFile(kFixtures + "sample.pptx.preview.html"));

  EXPECT_EQ(answer(add("broken.xlsm", "not a package")),
            "400 This file couldn't be read for a preview. It may be damaged or password protected.");
  const std::string doc = add("report.docx", testutil::ReadFile(kFixtures + "document.docx"));
  auto word = app->files->GetOfficePreview(app->ctx, user, doc);
  ASSERT_TRUE(word) << word.error().message();
  EXPECT_EQ(word->kind, "word");
  std::string golden = testutil::ReadFile(kFixtures + "document.docx.html");
  if (golden.ends_with('\n')) golden.pop_back();
  EXPECT_EQ(word->html, "<article class=\"doc\">" + golden + "</article>");
  EXPECT_FALSE(word->truncated);
  EXPECT_EQ(answer(add("broken.docx", "not a package")),
            "400 This file couldn't be read for a preview. It may be damaged or password protected.");
}

}  // namespace
}  // namespace nuvra::core
