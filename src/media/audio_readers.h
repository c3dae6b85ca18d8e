// The format readers behind ReadAudioInfo; each fills the record in place.
#pragma once

#include <string_view>

#include "media/audio_info.h"

namespace nuvra::media {

void ReadFLAC(std::string_view data, AudioInfo& info);
void ReadOgg(std::string_view data, AudioInfo& info);
void ReadWAV(std::string_view data, AudioInfo& info);
void ReadAIFF(std::string_view data, AudioInfo& info);
void ReadAU(std::string_view data, AudioInfo& info);
void ReadM4A(std::string_view data, AudioInfo& info);
void ReadMPEG(std::string_view data, AudioInfo& info);

}  // namespace nuvra::media
