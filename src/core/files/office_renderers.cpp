#include "core/files/office_renderers.h"

#include "core/files/files.h"
#include "office/docx_preview.h"
#include "office/preview.h"

namespace nuvra::core {

void InstallOfficeRenderers(Files& files) {
  for (const std::string kind : {"excel", "powerpoint"}) {
    files.SetOfficeRenderer(kind, [kind](const std::string& bytes) -> Result<OfficePreview> {
      auto preview = office::Render(kind, bytes);
      if (!preview) return Fail(preview.error());
      return OfficePreview{std::move(preview->kind), std::move(preview->html), preview->truncated};
    });
  }
  files.SetOfficeRenderer("word", [](const std::string& bytes) -> Result<OfficePreview> {
    auto preview = office::RenderWord(bytes);
    if (!preview) return Fail(preview.error());
    return OfficePreview{std::move(preview->kind), std::move(preview->html), preview->truncated};
  });
}

}  // namespace nuvra::core
