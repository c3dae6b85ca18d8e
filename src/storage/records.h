// The records that storage providers exchange with their callers: what a
// provider is given (credentials, listing options, the index's knowledge of
// files) and what it hands back (listed files, metadata, change lists and
// subscriptions of the cloud drives, removable drives).
//
// Plain value types with no shared state; copy and move them freely. The
// callbacks of ListOptions are called on the thread that runs the listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jsonobj/object.h"

namespace nuvra::storage {

// A point in time with nanosecond precision, counted from the Unix epoch in
// UTC. It carries no time zone: instants are compared and stored in UTC.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The settings of one SSH connection.
struct SSHCredentials {
  std::string Host;        // an address containing ":" is an IPv6 literal
  int64_t Port = 0;        // used as given
  std::string Username;
  std::string AuthType;    // "password" or "private_key"
  std::string Password;    // also answers keyboard-interactive prompts
  std::string PrivateKey;  // PEM or OpenSSH text form
  std::string Passphrase;  // of an encrypted private key; may be empty
  std::string RemotePath;  // the location's root folder on the server
  // The server's host key known for the location in the one-line OpenSSH
  // form ("<type> <base64>"); empty until the first successful connection.
  std::string HostKey;
};

// What Authenticate receives, opened from a location's sealed columns.
struct Credentials {
  std::string AccessToken;   // OAuth access token of a cloud drive
  std::string RefreshToken;  // may be empty
  Time ExpiresAt{};
  std::optional<SSHCredentials> SSH;  // SSH locations only
};

// What the index already holds for one file.
struct KnownFile {
  int64_t Size = 0;
  int64_t MtimeMs = 0;  // milliseconds since 1970-01-01 UTC
  std::string Hash;
};

using KnownFileMap = std::unordered_map<std::string, KnownFile>;

// The prefix of the hash recorded for a cloud placeholder, which stands for
// no real content and so is never reused for a file on disk.
inline constexpr std::string_view kPlaceholderHashPrefix = "cloud-placeholder:";
inline bool IsPlaceholderContentHash(std::string_view hash) { return hash.starts_with(kPlaceholderHashPrefix); }

// Why a listing left a path out.
enum class SkipKind {
  // Left out by rule (.gitignore, a cloud file not downloaded, a link back
  // to a folder already being listed): nothing there belongs in the
  // listing, so what was catalogued there may go.
  kByRule,
  // Content the listing could not see (an unreadable folder, a broken
  // link): what was catalogued there must stay.
  kUnseen,
};

// The options of ListFiles; every field may stay empty.
struct ListOptions {
  // Told of each path left out for a reason the user should see.
  std::function<void(const std::string& path, const std::string& reason, SkipKind kind)> OnSkip;
  // Told the number of files found so far.
  std::function<void(int64_t count)> OnDiscoveryProgress;
  // File id -> what the index holds, so unchanged files keep their hash.
  KnownFileMap KnownFiles;
  // New files (not in KnownFiles) are listed without a content hash.
  bool DeferNewHashes = false;
};

// One listed file.
struct File {
  std::string id;    // the provider's id: a path, or a cloud item id
  std::string name;  // last path element
  std::string mime_type;
  int64_t size = 0;
  Time modified_time{};
  // 32 lower-case hex digits of MD5, "fp:" + 32 hex digits for large local
  // files, a cloud drive's own hash, or empty when the hash was deferred.
  std::string md5_checksum;
  std::vector<std::string> parents;  // the containing folder
  std::string web_url;               // OneDrive only
  std::string parent_web_url;        // OneDrive only
  bool cloud_placeholder = false;    // content not on this computer
};

// The metadata of one file.
struct FileMetadata {
  std::string ID;
  std::string Name;
  std::string MimeType;
  Time CreatedTime{};  // birth time; the modification time where none is known
  Time ModifiedTime{};
  std::string Owner;   // cloud drives only
  int64_t Size = 0;
  std::vector<std::string> Parents;
  std::string WebURL;
  bool CloudPlaceholder = false;
  std::string PlaceholderHash;
};

// A change list of a cloud drive.
struct Changes {
  std::vector<std::string> Changed;  // ids added or modified
  std::vector<std::string> Removed;  // ids removed
  std::string NewToken;              // where the next change list starts
};

// A change subscription of a cloud drive.
struct WatchHandle {
  std::string WatchID;
  std::string ResourceID;
  Time Expiration{};  // the epoch when the service gave none
  std::string ChannelToken;
  std::string SyncToken;
};

// The OAuth client settings of the cloud providers; empty when unset.
struct Deps {
  std::string GoogleClientID;
  std::string GoogleClientSecret;
  std::string GoogleCallbackURL;
  std::string MicrosoftClientID;
  std::string MicrosoftClientSecret;
  std::string MicrosoftCallbackURL;
};

// One mounted removable drive.
struct RemovableVolume {
  std::string MountPath;
  std::string Label;
  std::optional<std::string> VolumeID;
  std::string Kind;  // "sd", "usb" or "external"
  std::optional<int64_t> TotalBytes;
  std::optional<int64_t> FreeBytes;

  // The volume id, or an empty text when there is none.
  std::string ID() const { return VolumeID.value_or(""); }
};

// {"mountPath","label","volumeId","kind","totalBytes","freeBytes"}, absent
// values as null.
jsonobj::Object ToJSON(const RemovableVolume& volume);

}  // namespace nuvra::storage
