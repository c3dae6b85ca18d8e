/*
 * Turns parsed JSON into the two request records of the storage channels, and writes the reply
 * records back out as JSON. Each record is decoded from a table of Field entries, a JSON key plus
 * a setter bound to one member of the output struct. DecodeObject walks the object's members and
 * hands each non-null value to the setter whose key matches. Any setter's failure stops decoding
 * and becomes the result. The nested "ssh" object is decoded by the same table code, with its
 * error path extended by the parent record's name.
 */
#include "core/storage/storage_records.h"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "apperr/http_error.h"

namespace nuvra::core {

namespace {

using jsonobj::Value;

// Gives the JSON kind of a value as a word for error messages; the final return is reached only
// for a kind outside the listed cases.
std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

Error TypeError(const Value& v, std::string_view field, std::string_view type) {
  std::string kind(KindName(v));
  if (v.is_number()) kind += " " + v.number_text();
  return apperr::BadRequest(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, field, type));
}

// Compares lengths first, then compares byte by byte with only A to Z lowered, so "HOST" equals
// "host" but non-ASCII bytes must match exactly.
bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// One field of a record: its JSON key and how a non-null value is stored.
struct Field {
  std::string_view key;
  std::function<Status(const Value&, const std::string& path)> set;
};

// Applies the members of an object to the fields in member order: an exact
// key match first, else a match ignoring ASCII case; null leaves the field.
Status DecodeObject(const Value& v, std::string_view record, const std::vector<Field>& fields) {
  if (!v.is_object()) {
    return Fail(
        apperr::BadRequest(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), record)));
  }
  // Members are handled in the object's order and each match simply overwrites the field, so a key
  // that appears twice, or "host" followed by "Host", leaves the later value.
  for (const auto& [key, value] : v.members()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const Field& f : fields) {
        if (EqualsFolded(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match || value.is_null()) continue;
    // The error path joins the record name and the field's canonical key, not the key as sent, so
    // "PORT" fails as SSHConnectFields.port.
    if (auto st = match->set(value, fmt::format("{}.{}", record, match->key)); !st) return st;
  }
  return {};
}

Field TextField(std::string_view key, std::string* dest) {
  return {key, [dest](const Value& v, const std::string& path) -> Status {
            if (!v.is_string()) return Fail(TypeError(v, path, "string"));
            *dest = v.string_value();
            return {};
          }};
}

// The table points into out, so out must outlive the call to DecodeObject; record is passed
// through only for error text.
Result<SSHConnectFields> DecodeFields(const Value& v, std::string_view record) {
  SSHConnectFields out;
  std::vector<Field> fields = {
      TextField("host", &out.host),
      {"port",
       [&out](const Value& value, const std::string& path) -> Status {
         // Both a non-number and a number that AsInt64 gives no value for fail the same way,
         // reported as type int.
         if (!value.is_number()) return Fail(TypeError(value, path, "int"));
         auto n = value.AsInt64();
         if (!n) return Fail(TypeError(value, path, "int"));
         out.port = *n;
         return {};
       }},
      TextField("username", &out.username),
      TextField("authType", &out.authType),
      TextField("password", &out.password),
      TextField("privateKey", &out.privateKey),
      TextField("passphrase", &out.passphrase),
      TextField("remotePath", &out.remotePath),
  };
  if (auto st = DecodeObject(v, record, fields); !st) return Fail(st.error());
  return out;
}

}  // namespace

Result<SSHConnectFields> DecodeSSHConnectFields(const jsonobj::Value& v) { return DecodeFields(v, "SSHConnectFields"); }

Result<ConnectStorageBody> DecodeConnectStorageBody(const jsonobj::Value& v) {
  ConnectStorageBody out;
  std::vector<Field> fields = {
      TextField("provider", &out.provider),
      {"rootPath",
       [&out](const Value& value, const std::string& path) -> Status {
         if (!value.is_string()) return Fail(TypeError(value, path, "string"));
         out.rootPath = value.string_value();
         return {};
       }},
      {"ssh",
       [&out](const Value& value, const std::string& path) -> Status {
         // Checked here, so the nested call never reaches DecodeObject's top-level kind error;
         // path, e.g. "ConnectStorageBody.ssh", becomes the record name, so inner errors read
         // "ConnectStorageBody.ssh.host".
         if (!value.is_object()) return Fail(TypeError(value, path, "SSHConnectFields"));
         auto fields = DecodeFields(value, path);
         if (!fields) return Fail(fields.error());
         out.ssh = std::move(*fields);
         return {};
       }},
  };
  if (auto st = DecodeObject(v, "ConnectStorageBody", fields); !st) return Fail(st.error());
  return out;
}

void ConnectResult::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("location");
  location.WriteJSON(w);
  w.Key("taskId").String(taskId).EndObject();
}

void SSHTestResult::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("reachable").Bool(reachable);
  if (!message.empty()) w.Key("message").String(message);
  w.EndObject();
}

void DirectoryEntry::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("name").String(name).Key("path").String(path).EndObject();
}

void SSHDirectoryListing::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("path").String(path).Key("entries");
  WriteList(w, entries);
  w.EndObject();
}

void ReindexAllResult::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("queued").Int(queued).Key("alreadyQueued").Int(already_queued).EndObject();
}

void AccessToken::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("accessToken").String(accessToken).EndObject();
}

void FolderEntry::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject().Key("id").String(id).Key("name").String(name).EndObject();
}

void JobsBatch::WriteJSON(jsonobj::Writer& w) const {
  w.BeginObject();
  // The map iterates in key order, so the object's keys come out sorted, and each value is that
  // location's job array.
  for (const auto& [id, list] : jobs) {
    w.Key(id);
    WriteList(w, list);
  }
  w.EndObject();
}

}  // namespace nuvra::core
