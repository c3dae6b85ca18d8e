// The audio reader on hand-made files: ID3v2 versions, encodings,
// unsynchronisation and padding, ID3v1, MPEG frame headers with Xing, VBRI
// and constant bitrate, ADTS, FLAC, Ogg, WAV, AIFF, AU and M4A edge cases.
#include <gtest/gtest.h>

#include <cmath>

#include "bytes_builder.h"
#include "media/audio_info.h"

namespace nuvra::media {
namespace {

using namespace std::string_literals;
using testing::BE;
using testing::BoxOf;
using testing::FullBox;
using testing::LE;

// Splits v into four seven-bit groups, most significant first, with the top bit of every byte
// clear; for example, 300 = 2·128 + 44 becomes 00 00 02 2C.
std::string Synchsafe(uint32_t v) {
  return BE(((v >> 21) & 0x7F) << 24 | ((v >> 14) & 0x7F) << 16 | ((v >> 7) & 0x7F) << 8 | (v & 0x7F), 4);
}

// An ID3v2 tag of the major version with frames already encoded.
std::string Id3(uint8_t major, uint8_t flags, const std::string& frames, uint32_t padding = 0) {
  // Padding is zero bytes after the frames and counts in the size written into the ten-byte header
  // (magic, major version, zero revision, flags).
  const std::string body = frames + std::string(padding, '\0');
  return "ID3"s + static_cast<char>(major) + '\0' + static_cast<char>(flags) + Synchsafe(body.size()) + body;
}
// The v2.3 frame has a four-letter id, a plain four-byte big-endian size and two zero flag bytes.
std::string Frame3(std::string_view id, const std::string& body) { return std::string(id) + BE(body.size(), 4) + "\0\0"s + body; }
// The v2.4 frame is laid out like v2.3, but its size is synchsafe.
std::string Frame4(std::string_view id, const std::string& body) { return std::string(id) + Synchsafe(body.size()) + "\0\0"s + body; }
// The v2.2 frame has a three-letter id and a three-byte size and no flags, so each frame carries
// six bytes of header before its body.
std::string Frame2(std::string_view id, const std::string& body) { return std::string(id) + BE(body.size(), 3) + body; }

std::string Id3v1(std::string title, std::string artist, std::string album) {
  title.resize(30, '\0');
  artist.resize(30, '\0');
  album.resize(30, '\0');
  // Each field is padded with zeros to 30 bytes, and 35 zero bytes fill the rest, making the fixed
  // 128-byte trailer.
  return "TAG" + title + artist + album + std::string(35, '\0');
}

// An MPEG-1 Layer III header: 44100 Hz, the bitrate index, mono or stereo.
std::string Mp3Header(unsigned bitrate_index, bool mono) {
  // The bitrate index fills the high four bits of the third byte, and 0xC0 sets the channel-mode
  // bits to mono. Index 9 is the 128000 bit/s that the expected durations divide by.
  return "\xFF\xFB"s + static_cast<char>(bitrate_index << 4) + static_cast<char>(mono ? 0xC0 : 0x00);
}

TEST(Id3Text, EncodingsAndPieces) {
  struct Case {
    std::string body;
    const char* want;
  };
  // The first byte picks the encoding. Zero units split the text into pieces joined by '/', blank
  // pieces and trailing spaces are dropped, and an empty body gives an empty string.
  const Case cases[] = {
      {"\x01\xFF\xFE" "A\0B\0"s, "AB"},
      {"\x01\xFF\xFE" "A\0\0\0\xFE\xFF\0B"s, "A/B"},          // a mark after the zero unit switches order
      {"\x02\0A\0\0\0B"s, "A/B"},
      {"\x01\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},    // a surrogate pair
      {"\x01\xFF\xFE\x3D\xD8" "A\0"s, "\xEF\xBF\xBD" "A"},     // an unpaired surrogate
      {"\x01\xFF\xFE" "A\0B"s, "A"},                          // an odd byte at the end
      {"\x03" "Caf\xC3\xA9\0  \0Two"s, "Caf\xC3\xA9/Two"},
      {"\x00" "Caf\xE9"s, "Caf\xC3\xA9"},
      {"\x00   "s, ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Id3Text(c.body), c.want);
}

TEST(ReadID3v2, VersionsFlagsAndPadding) {
  // ReadID3v2 returns the tag's length in bytes: in the v2.2 case, two ten-byte frames plus the
  // ten-byte header make 30.
  AudioInfo info;
  // v2.2 three-letter frames.
  EXPECT_EQ(ReadID3v2(Id3(2, 0, Frame2("TT2", "\0Two"s) + Frame2("TP1", "\0Art"s)), info), 10u + 20u);
  EXPECT_EQ(info.title, "Two");
  EXPECT_EQ(info.artist, "Art");
  // v2.4 synchsafe frame sizes, padding ends the walk, the footer flag adds 10.
  info = {};
  const std::string v4 = Id3(4, 0x10, Frame4("TALB", "\x03" + std::string(200, 'a')), 64);
  // The hundred trailing bytes are not counted: the length is the header, the body (frames plus 64
  // padding bytes) and the footer.
  EXPECT_EQ(ReadID3v2(v4 + std::string(100, 'x'), info), v4.size() + 10);
  EXPECT_EQ(info.album, std::string(200, 'a'));
  // v2.3 unsynchronised: FF 00 becomes FF before frames are read.
  info = {};
  const std::string frame = Frame3("TIT2", "\x00Z\xFFQ"s);
  std::string unsynced;
  // Inserting a zero after every 0xFF byte is the unsynchronisation that flag 0x80 announces, and
  // the reader must strip those zeros before it parses frames.
  for (char c : frame) {
    unsynced += c;
    if (static_cast<uint8_t>(c) == 0xFF) unsynced += '\0';
  }
  // The tag size counts the unsynchronised bytes; the frame's own size the decoded ones.
  ReadID3v2(Id3(3, 0x80, unsynced), info);
  EXPECT_EQ(info.title, "Z\xC3\xBF" "Q");
  // An extended header is skipped; a blank title leaves the field fillable.
  info = {};
  // The extended header's size field counts the six zero bytes after it. The first TIT2 holds only
  // spaces, so the second one fills the title.
  ReadID3v2(Id3(3, 0x40, BE(6, 4) + std::string(6, '\0') + Frame3("TIT2", "\0   "s) + Frame3("TIT2", "\0Real"s)), info);
  EXPECT_EQ(info.title, "Real");
  // A frame running past the tag stops the walk; the tag is cut to the data.
  info = {};
  const std::string cut = Id3(3, 0, Frame3("TIT2", "\0Whole"s) + Frame3("TPE1", "\0Artist"s));
  // Cutting two bytes makes the artist frame's declared size overrun the data. The returned length
  // is the bytes actually present, and the whole title frame before it is still read.
  EXPECT_EQ(ReadID3v2(cut.substr(0, cut.size() - 2), info), cut.size() - 2);
  EXPECT_EQ(info.title, "Whole");
  EXPECT_EQ(info.artist, "");
}

TEST(ReadAudioInfo, MpegDurations) {
  struct Case {
    const char* name;
    std::string data;
    double duration;  // NaN: none
    int64_t rate;
  };
  const std::string side_stereo(32, '\0');
  // Stereo side information takes 32 bytes before the Xing tag, mono 17. Flag 1 announces a frame
  // count: 1000 frames of 1152 samples at 44100 Hz come to about 26.1 s.
  const std::string xing = Mp3Header(9, false) + side_stereo + "Xing" + BE(1, 4) + BE(1000, 4) + std::string(400, '\0');
  const std::string info_tag = Mp3Header(9, true) + std::string(17, '\0') + "Info" + BE(0, 4) + std::string(400, '\0');
  // The VBRI frame count follows ten bytes of other fields; 500 frames come to about 13.1 s.
  const std::string vbri = Mp3Header(9, false) + std::string(32, '\0') + "VBRI" + std::string(10, '\0') + BE(500, 4) +
                           std::string(400, '\0');
  // A million bytes at 128000 bit/s take 8·1000000/128000 = 62.5 s.
  const std::string cbr = Mp3Header(9, false) + std::string(1000000 - 4, '\0');
  const std::string free_format = Mp3Header(0, false) + std::string(1000, '\0');
  const std::string adts = "\xFF\xF1\x50\x80"s + std::string(100, '\0');  // sampling index 4
  // The frame starts more than 70000 bytes after the tag, beyond where the scan looks, so neither
  // a rate nor a duration is found.
  const std::string far = Id3(3, 0, "", 4096) + std::string(70000, '\0') + Mp3Header(9, false) + std::string(500, '\0');
  // After the 4106-byte tag there are again a million bytes of audio, and 62.5 s shows the tag is
  // not counted.
  const std::string after_tag = Id3(3, 0, "", 4096) + Mp3Header(9, false) + std::string(999996, '\0');
  // In the junk case neither four-byte prefix is taken as a frame, so the first frame is at offset
  // 4 and only its 104 bytes are timed.
  const Case cases[] = {
      {"Xing frame count", xing, 1000 * 1152.0 / 44100, 44100},
      {"Info without frame count: bitrate", info_tag, 8.0 * info_tag.size() / 128000, 44100},
      {"VBRI frame count", vbri, 500 * 1152.0 / 44100, 44100},
      {"constant bitrate", cbr, 62.5, 44100},
      {"scan starts after the tag", after_tag, 62.5, 44100},
      {"bitrate index 0", free_format, NAN, 44100},
      {"ADTS", adts, NAN, 44100},
      {"first frame beyond the window", far, NAN, 0},
      {"junk then a frame", "\xFF\x00\xFF\xE0"s + Mp3Header(9, false) + std::string(100, '\0'), 8.0 * 104 / 128000, 44100},
  };
  for (const Case& c : cases) {
    const AudioInfo info = ReadAudioInfo(c.data);
    // A NaN duration marks the cases that must report none; NaN never compares equal, so it is
    // checked with isnan.
    if (std::isnan(c.duration)) {
      EXPECT_TRUE(std::isnan(info.duration)) << c.name;
    } else {
      EXPECT_NEAR(info.duration, c.duration, 1e-9) << c.name;
    }
    EXPECT_EQ(info.sample_rate, c.rate) << c.name;
  }
}

TEST(ReadAudioInfo, Id3v1FillsWhatId3v2Left) {
  const std::string data = Id3(3, 0, Frame3("TIT2", "\0V2 Title"s)) + Mp3Header(9, false) + std::string(100, '\0') +
                           Id3v1("V1 Title", "Caf\xE9   ", "Album");
  const AudioInfo info = ReadAudioInfo(data);
  // The ID3v2 title wins. Artist and album come from ID3v1, with the Latin-1 byte turned into
  // UTF-8 and trailing spaces trimmed. The duration covers the 4-byte header and 100 bytes, not
  // the 128-byte trailer.
  EXPECT_EQ(info.title, "V2 Title");
  EXPECT_EQ(info.artist, "Caf\xC3\xA9");
  EXPECT_EQ(info.album, "Album");
  // The audio ends before the ID3v1 tag.
  EXPECT_NEAR(info.duration, 8.0 * 104 / 128000, 1e-9);
  // ID3 followed by FLAC is read as MPEG: its tags only.
  const AudioInfo flac_after_id3 = ReadAudioInfo(Id3(3, 0, Frame3("TIT2", "\0T"s)) + "fLaC" + std::string(40, '\0'));
  EXPECT_EQ(flac_after_id3.title, "T");
  // After an ID3 tag only MPEG is looked for, so the FLAC rate stays 0.
  EXPECT_EQ(flac_after_id3.sample_rate, 0);
}

std::string FlacStreamInfo(uint32_t rate, uint64_t samples, bool last) {
  // Only the first 18 bytes of a STREAMINFO body are built. The 20-bit rate spans bytes 10 to 12,
  // and the 36-bit sample count is the low four bits of byte 13 plus bytes 14 to 17.
  std::string b(18, '\0');
  b[10] = static_cast<char>(rate >> 12);
  b[11] = static_cast<char>(rate >> 4);
  b[12] = static_cast<char>(((rate & 0xF) << 4) | 0x01);
  b[13] = static_cast<char>(0xF0 | ((samples >> 32) & 0x0F));
  b.replace(14, 4, BE(samples & 0xFFFFFFFF, 4));
  // The block header's top bit marks the last block, block type 0 sits in the low bits, and a
  // three-byte length follows.
  return static_cast<char>(last ? 0x80 : 0x00) + BE(18, 3) + b;
}

std::string VorbisComments(std::initializer_list<std::string> comments) {
  // Lengths are little-endian: the vendor string, then the comment count, then each comment with
  // its own length.
  std::string b = LE(6, 4) + "vendor" + LE(comments.size(), 4);
  for (const auto& c : comments) b += LE(c.size(), 4) + c;
  return b;
}

TEST(ReadAudioInfo, FlacBlocksAndComments) {
  // Keys match regardless of case and the first nonempty value wins: Foo beats Bar, and the empty
  // ALBUM lets Album=Later fill in.
  const std::string comments = VorbisComments({"title=Foo", "TITLE=Bar", "ALBUM=", "Album=Later", "noequals"});
  const std::string padding = "\x01"s + BE(8192, 3) + std::string(8192, '\0');
  // An 8192-byte padding block sits between the others. 0x84 is the last-block bit plus type 4, so
  // the bytes after that block are never read.
  const std::string flac = "fLaC" + FlacStreamInfo(44100, 441000, false) + padding + "\x84"s +
                           BE(comments.size(), 3) + comments + "ignored after the last block";
  const AudioInfo info = ReadAudioInfo(flac);
  EXPECT_EQ(info.sample_rate, 44100);
  // 441000 samples at 44100 Hz make 10 s.
  EXPECT_DOUBLE_EQ(info.duration, 10);
  EXPECT_EQ(info.title, "Foo");
  EXPECT_EQ(info.album, "Later");  // an empty value leaves the field fillable
  // A comment count beyond the block stops at the last whole comment.
  AudioInfo cut;
  // The count claims a million comments, but the second comment's length of 50 overruns the single
  // byte left, so only ARTIST is stored.
  ReadVorbisComments(LE(0, 4) + LE(1000000, 4) + LE(10, 4) + "ARTIST=Who" + LE(50, 4) + "x", cut);
  EXPECT_EQ(cut.artist, "Who");
}

// Ogg pages from packets, each packet laced into one page of its own.
std::string OggPage(const std::string& packet, uint64_t granule) {
  std::string lacing;
  // Lacing writes one 255 for every full 255 bytes and then the remainder, which is 0 for an exact
  // multiple; a 300-byte packet laces as 255, 45.
  size_t n = packet.size();
  while (n >= 255) lacing += '\xFF', n -= 255;
  lacing += static_cast<char>(n);
  // The page header is the magic, zero version and type, the eight-byte granule, serial 1, zero
  // sequence and checksum, then the segment count and lacing table.
  return "OggS\0\0"s + LE(granule, 8) + LE(1, 4) + LE(0, 4) + LE(0, 4) + static_cast<char>(lacing.size()) + lacing +
         packet;
}

TEST(ReadAudioInfo, OggVorbisOpusAndFlac) {
  // The head gives two channels, a pre-skip of 312 and an input rate of 16000, yet the reported
  // rate is 48000, the rate Opus granules are counted at.
  const std::string opus_head = "OpusHead\x01\x02"s + LE(312, 2) + LE(16000, 4) + std::string(3, '\0');
  const std::string opus_tags = "OpusTags" + VorbisComments({"TITLE=Opus Song"});
  const std::string opus =
      OggPage(opus_head, 0) + OggPage(opus_tags, 0) + OggPage(std::string(300, 'a'), 480000);
  AudioInfo info = ReadAudioInfo(opus);
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.audio_channels, 2);
  EXPECT_EQ(info.title, "Opus Song");
  EXPECT_DOUBLE_EQ(info.duration, 10);  // 480,000 granules, pre-skip not subtracted

  // The identification packet is type 1 with version 0, one channel and 22050 Hz; the last page's
  // granule of 44100 gives 2 s.
  const std::string vorbis_id = "\x01vorbis"s + LE(0, 4) + "\x01" + LE(22050, 4) + std::string(13, '\0');
  const std::string vorbis_comments = "\x03vorbis"s + VorbisComments({"ARTIST=Ogg Artist"});
  info = ReadAudioInfo(OggPage(vorbis_id, 0) + OggPage(vorbis_comments, 0) + OggPage("x", 44100));
  EXPECT_EQ(info.sample_rate, 22050);
  EXPECT_EQ(info.audio_channels, 1);
  EXPECT_EQ(info.artist, "Ogg Artist");
  EXPECT_DOUBLE_EQ(info.duration, 2);
  // An all-ones granule position is no duration.
  info = ReadAudioInfo(OggPage(vorbis_id, 0) + OggPage(vorbis_comments, 0) + OggPage("x", ~uint64_t{0}));
  EXPECT_TRUE(std::isnan(info.duration));
  // A page cut short while the first packets are collected leaves the record untouched.
  const std::string two = OggPage(vorbis_id, 0) + OggPage(vorbis_comments, 0);
  info = ReadAudioInfo(two.substr(0, two.size() - 3));
  // Cutting three bytes from the comment page stops collection before any field is stored, even
  // the rate from the intact first page.
  EXPECT_EQ(info.sample_rate, 0);
  EXPECT_EQ(info.artist, "");

  // The first packet wraps a native fLaC stream and its STREAMINFO. The 2 s come from 16000
  // samples at 8000 Hz, since the last granule is 0.
  const std::string flac_head = "\x7F" "FLAC\x01\x00\x00\x01" "fLaC"s + FlacStreamInfo(8000, 16000, true);
  info = ReadAudioInfo(OggPage(flac_head, 0) + OggPage("x", 0));
  EXPECT_EQ(info.sample_rate, 8000);
  EXPECT_DOUBLE_EQ(info.duration, 2);
}

std::string Riff(std::string_view form, const std::string& chunks, bool little_endian) {
  // The size counts the four-byte form type plus the chunks; RIFF is little-endian and FORM is
  // big-endian.
  return (little_endian ? "RIFF" + LE(4 + chunks.size(), 4) : "FORM" + BE(4 + chunks.size(), 4)) + std::string(form) +
         chunks;
}
std::string Chunk(std::string_view id, const std::string& data, bool little_endian) {
  std::string c = std::string(id) + (little_endian ? LE(data.size(), 4) : BE(data.size(), 4)) + data;
  // Odd-sized data gets one pad byte, which the chunk size does not count.
  if (data.size() % 2) c += '\0';
  return c;
}

TEST(ReadAudioInfo, WavAiffAu) {
  // PCM, mono, 8000 Hz, 16000 bytes per second, block align 2, 16 bits.
  const std::string fmt = LE(1, 2) + LE(1, 2) + LE(8000, 4) + LE(16000, 4) + LE(2, 2) + LE(16, 2);
  const std::string info_list = "INFO" + Chunk("INAM", "Wav Title\0"s, true) + Chunk("IART", "Caf\xE9", true);
  // The data chunk claims ten seconds but is cut short in the buffer.
  const std::string wav = Riff("WAVE", Chunk("fmt ", fmt, true) + Chunk("LIST", info_list, true) + "data" +
                                           LE(160000, 4) + std::string(100, '\0'), true);
  AudioInfo info = ReadAudioInfo(wav);
  EXPECT_EQ(info.sample_rate, 8000);
  // Ten seconds is the data chunk's declared 160000 bytes over 16000 bytes per second, not the 100
  // bytes actually present.
  EXPECT_DOUBLE_EQ(info.duration, 10);
  // The title's trailing zero is dropped, and the Latin-1 artist becomes UTF-8.
  EXPECT_EQ(info.title, "Wav Title");
  EXPECT_EQ(info.artist, "Caf\xC3\xA9");

  // COMM holds one channel, 88200 frames and 16 bits, then the 80-bit rate; 88200 frames at 44100
  // Hz make 2 s.
  const std::string comm = BE(1, 2) + BE(88200, 4) + BE(16, 2) + "\x40\x0E\xAC\x44\0\0\0\0\0\0"s;
  const std::string aiff = Riff("AIFF", Chunk("COMM", comm, false) + Chunk("ID3 ", Id3(3, 0, Frame3("TIT2", "\0Aiff"s)), false), false);
  info = ReadAudioInfo(aiff);
  EXPECT_EQ(info.sample_rate, 44100);
  EXPECT_DOUBLE_EQ(info.duration, 2);
  // The title comes from the ID3 chunk inside the AIFF.
  EXPECT_EQ(info.title, "Aiff");
  EXPECT_DOUBLE_EQ(Extended80("\0\0\0\0\0\0\0\0\0\0"s), 0);
  EXPECT_DOUBLE_EQ(Extended80("\xC0\x00\x80\0\0\0\0\0\0\0"s), -2);

  // The data size is all ones, so the 88200 bytes after the 24-byte header are timed: mono at
  // 44100 Hz with two bytes per sample for encoding 3 makes 1 s.
  const std::string au_unknown = ".snd" + BE(24, 4) + BE(0xFFFFFFFF, 4) + BE(3, 4) + BE(44100, 4) + BE(1, 4) +
                                 std::string(88200, '\0');
  info = ReadAudioInfo(au_unknown);
  EXPECT_EQ(info.sample_rate, 44100);
  EXPECT_DOUBLE_EQ(info.duration, 1);
  // Encoding 23 with a declared data size of 1000 still gives a rate but no duration.
  info = ReadAudioInfo(".snd" + BE(24, 4) + BE(1000, 4) + BE(23, 4) + BE(8000, 4) + BE(1, 4));
  EXPECT_EQ(info.sample_rate, 8000);
  EXPECT_TRUE(std::isnan(info.duration));
}

std::string M4aItem(std::string_view typ, std::string_view text) {
  // Each item wraps a data box whose type 1 and locale 0 come before the text.
  return BoxOf(typ, BoxOf("data", BE(1, 4) + BE(0, 4) + std::string(text)));
}

TEST(ReadAudioInfo, M4aItemsAndChannels) {
  // The handler type soun marks the track as audio.
  const std::string hdlr = FullBox("hdlr", 0, 0, BE(0, 4) + "soun" + std::string(12, '\0'));
  // The channel count sits 16 bytes into the mp4a body, here 6; the sample-rate bytes after it
  // stay zero, so sample_rate stays 0.
  const std::string entry = BoxOf("mp4a", std::string(16, '\0') + BE(6, 2) + std::string(10, '\0'));
  const std::string stsd = FullBox("stsd", 0, 0, BE(1, 4) + entry);
  const std::string trak = BoxOf("trak", {BoxOf("mdia", {hdlr, BoxOf("minf", {BoxOf("stbl", {stsd})})})});
  const std::string ilst = BoxOf("ilst", {M4aItem("\xA9nam", "First  "), M4aItem("\xA9nam", "Second  "),
                                          M4aItem("\xA9" "alb", "Album")});
  const std::string udta = BoxOf("udta", {FullBox("meta", 0, 0, FullBox("hdlr", 0, 0, std::string(20, '\0')) + ilst)});
  // mvhd version 0 holds creation 3600, modification 0, timescale 1000 and duration 5000, so 5 s;
  // the creation time sets create_date.
  const std::string mvhd = FullBox("mvhd", 0, 0, BE(3600, 4) + BE(0, 4) + BE(1000, 4) + BE(5000, 4));
  const AudioInfo info = ReadAudioInfo(BoxOf("ftyp", "M4A " + BE(0, 4)) + BoxOf("moov", {mvhd, trak, udta}));
  EXPECT_EQ(info.title, "Second  ");  // a later item replaces, blanks kept
  EXPECT_EQ(info.album, "Album");
  EXPECT_EQ(info.audio_channels, 6);
  EXPECT_DOUBLE_EQ(info.duration, 5);
  EXPECT_EQ(info.sample_rate, 0);
  ASSERT_TRUE(info.create_date);
}

TEST(ReadAudioInfo, EmptyAndTinyInput) {
  // A magic with nothing after it must give no duration and no rate.
  for (const std::string& data : {""s, "ID3"s, "fLaC"s, "OggS"s, ".snd"s}) {
    const AudioInfo info = ReadAudioInfo(data);
    EXPECT_TRUE(std::isnan(info.duration));
    EXPECT_EQ(info.sample_rate, 0);
  }
}

}  // namespace
}  // namespace nuvra::media
