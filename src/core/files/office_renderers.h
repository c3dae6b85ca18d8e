// The office previews this backend renders, installed into the file
// catalogue: Word, Excel and PowerPoint packages through the office library.
#pragma once

namespace nuvra::core {

class Files;

// Installs a renderer for every office preview kind the office library
// renders. Called once while the container is built.
void InstallOfficeRenderers(Files& files);

}  // namespace nuvra::core
