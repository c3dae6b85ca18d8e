/*
 * Reads, stores and changes an index's settings: the four attribute lists and the user-provided
 * embedders. Store writes only those as JSON and Load reads them back, falling back to defaults
 * for anything missing or malformed. ToJson shows them with fixed values for every other setting.
 * ParseSettingsPatch and ParseEmbeddersPatch turn a request body into a SettingsPatch;
 * ApplySettingsPatch merges it onto a copy of the current settings, applying defaults and
 * requiring embedder dimensions.
 */
#include "searchd/settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "jsonobj/parse.h"
#include "jsonobj/writer.h"

namespace nuvra::searchd {

namespace {

using jsonobj::Value;
using jsonobj::Writer;

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "a boolean";
    case Value::Kind::kNumber: return "a positive integer";
    case Value::Kind::kString: return "a string";
    case Value::Kind::kArray: return "an array";
    case Value::Kind::kObject: return "an object";
  }
  return "a value";
}

void WriteList(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// The four attribute lists, in the order both the stored and the shown
// settings give them.
void WriteAttributeLists(Writer& w, const IndexSettings& s) {
  w.Key("displayedAttributes");
  WriteList(w, s.displayed);
  w.Key("searchableAttributes");
  WriteList(w, s.searchable);
  w.Key("filterableAttributes");
  WriteList(w, s.filterable);
  w.Key("sortableAttributes");
  WriteList(w, s.sortable);
}

// A missing or non-array value gives `def`; non-string items are dropped silently, and an empty
// stored array stays empty rather than taking the default.
std::vector<std::string> ReadList(const Value* v, std::vector<std::string> def) {
  if (!v || !v->is_array()) return def;
  std::vector<std::string> out;
  for (const auto& item : v->items()) {
    if (item.is_string()) out.push_back(item.string_value());
  }
  return out;
}

// Null gives an empty List, which ApplySettingsPatch treats as reset to default. Duplicates are
// dropped keeping the first, so ["a","b","a"] becomes ["a","b"].
ApiResult<SettingsPatch::List> ParseList(const Value& v, std::string_view key, std::string_view code) {
  if (v.is_null()) return SettingsPatch::List{};
  if (!v.is_array()) {
    return Reject(ApiError::Invalid(std::string(code),
                                    fmt::format("Invalid value type at `.{}`: expected an array, but found {}: `{}`",
                                                key, KindName(v), jsonobj::ToJSON(v))));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < v.items().size(); ++i) {
    const auto& item = v.items()[i];
    if (!item.is_string()) {
      return Reject(ApiError::Invalid(
          std::string(code), fmt::format("Invalid value type at `.{}[{}]`: expected a string, but found {}: `{}`",
                                         key, i, KindName(item), jsonobj::ToJSON(item))));
    }
    if (std::find(out.begin(), out.end(), item.string_value()) == out.end()) out.push_back(item.string_value());
  }
  return SettingsPatch::List(std::move(out));
}

// A null embedder config maps to nullopt, meaning delete it. An object may hold only `source`
// (null or "userProvided") and `dimensions` (null or 1 to 65536); once validated, the config is
// kept whole for ApplySettingsPatch.
ApiResult<std::map<std::string, std::optional<Value>>> ParseEmbedders(const Value& v) {
  if (!v.is_object()) {
    return Reject(ApiError::Invalid("invalid_settings_embedders",
                                    fmt::format("Invalid value type at `.embedders`: expected an object, but found "
                                                "{}: `{}`",
                                                KindName(v), jsonobj::ToJSON(v))));
  }
  std::map<std::string, std::optional<Value>> out;
  for (const auto& [name, conf] : v.members()) {
    if (conf.is_null()) {
      out[name] = std::nullopt;
      continue;
    }
    if (!conf.is_object()) {
      return Reject(ApiError::Invalid(
          "invalid_settings_embedders",
          fmt::format("Invalid value type at `.embedders.{}`: expected an object, but found {}: `{}`", name,
                      KindName(conf), jsonobj::ToJSON(conf))));
    }
    for (const auto& [field, value] : conf.members()) {
      if (field == "source") {
        if (!value.is_null() && !(value.is_string() && value.string_value() == "userProvided")) {
          return Reject(ApiError::Invalid(
              "invalid_settings_embedders",
              fmt::format("`.embedders.{}.source`: only the `userProvided` source is supported by this server, "
                          "found `{}`.",
                          name, jsonobj::ToJSON(value))));
        }
      } else if (field == "dimensions") {
        auto d = value.AsInt64();
        if (!value.is_null() && (!d || *d <= 0 || *d > 65536)) {
          return Reject(ApiError::Invalid(
              "invalid_settings_embedders",
              fmt::format("Invalid value type at `.embedders.{}.dimensions`: expected a positive integer, but found "
                          "{}: `{}`",
                          name, KindName(value), jsonobj::ToJSON(value))));
        }
      } else {
        return Reject(ApiError::Invalid(
            "invalid_settings_embedders",
            fmt::format("`.embedders.{}`: Field `{}` unavailable for source `userProvided`.", name, field)));
      }
    }
    out[name] = conf;
  }
  return out;
}

}  // namespace

// Outside the all-displayed case, a field is displayed only on an exact name match.
bool IndexSettings::IsDisplayed(std::string_view field) const {
  if (AllDisplayed()) return true;
  return std::find(displayed.begin(), displayed.end(), field) != displayed.end();
}

std::string IndexSettings::Store() const {
  Writer w;
  w.BeginObject();
  WriteAttributeLists(w, *this);
  w.Key("embedders").Raw(EmbeddersJson());
  w.EndObject();
  return w.Take();
}

// Unparsable or non-object stored text yields default settings. A dimensions value without an
// int64 reading loads as 0.
IndexSettings IndexSettings::Load(std::string_view stored) {
  IndexSettings s;
  auto v = jsonobj::ParseValue(stored);
  if (!v || !v->is_object()) return s;
  s.displayed = ReadList(v->Find("displayedAttributes"), {"*"});
  s.searchable = ReadList(v->Find("searchableAttributes"), {"*"});
  s.filterable = ReadList(v->Find("filterableAttributes"), {});
  s.sortable = ReadList(v->Find("sortableAttributes"), {});
  if (const Value* e = v->Find("embedders"); e && e->is_object()) {
    for (const auto& [name, conf] : e->members()) {
      EmbedderSettings es;
      if (const Value* src = conf.Find("source"); src && src->is_string()) es.source = src->string_value();
      if (const Value* d = conf.Find("dimensions")) es.dimensions = d->AsInt64().value_or(0);
      s.embedders[name] = es;
    }
  }
  return s;
}

std::string IndexSettings::EmbeddersJson() const {
  Writer w;
  w.BeginObject();
  for (const auto& [name, e] : embedders) {
    w.Key(name).BeginObject();
    w.Key("source").String(e.source);
    w.Key("dimensions").Int(e.dimensions);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Only the attribute lists and embedders reflect the index; ranking rules, typo tolerance,
// pagination and the empty lists are written as fixed values.
std::string IndexSettings::ToJson() const {
  Writer w;
  w.BeginObject();
  WriteAttributeLists(w, *this);
  w.Key("rankingRules");
  WriteList(w, {"words", "typo", "proximity", "attribute", "sort", "exactness"});
  w.Key("stopWords").BeginArray().EndArray();
  w.Key("nonSeparatorTokens").BeginArray().EndArray();
  w.Key("separatorTokens").BeginArray().EndArray();
  w.Key("dictionary").BeginArray().EndArray();
  w.Key("synonyms").BeginObject().EndObject();
  w.Key("distinctAttribute").Null();
  w.Key("proximityPrecision").String("byWord");
  w.Key("typoTolerance").Raw(
      R"({"enabled":true,"minWordSizeForTypos":{"oneTypo":5,"twoTypos":9},"disableOnWords":[],"disableOnAttributes":[]})");
  w.Key("pagination").Raw(R"({"maxTotalHits":1000})");
  w.Key("embedders").Raw(EmbeddersJson());
  w.EndObject();
  return w.Take();
}

ApiResult<SettingsPatch> ParseSettingsPatch(const Value& body) {
  if (!body.is_object()) {
    return Reject(ApiError::BadRequest(fmt::format(
        "Invalid value type: expected an object, but found {}: `{}`", KindName(body), jsonobj::ToJSON(body))));
  }
  SettingsPatch p;
  for (const auto& [key, value] : body.members()) {
    // Declared per key so the check after the branches covers the four list keys; the embedders
    // branch handles its own error and continues past that check.
    ApiResult<SettingsPatch::List> list;
    if (key == "displayedAttributes") {
      list = ParseList(value, key, "invalid_settings_displayed_attributes");
      if (list) p.displayed = *list;
    } else if (key == "searchableAttributes") {
      list = ParseList(value, key, "invalid_settings_searchable_attributes");
      if (list) p.searchable = *list;
    } else if (key == "filterableAttributes") {
      list = ParseList(value, key, "invalid_settings_filterable_attributes");
      if (list) p.filterable = *list;
    } else if (key == "sortableAttributes") {
      list = ParseList(value, key, "invalid_settings_sortable_attributes");
      if (list) p.sortable = *list;
    } else if (key == "embedders") {
      // A null embedders value clears all embedders instead of listing per-name changes.
      if (value.is_null()) {
        p.embedders_reset = true;
        continue;
      }
      auto e = ParseEmbedders(value);
      if (!e) return Reject(e.error());
      p.embedders = std::move(*e);
      continue;
    } else {
      return Reject(ApiError::BadRequest(fmt::format(
          "Unknown field `{}`: expected one of `displayedAttributes`, `searchableAttributes`, "
          "`filterableAttributes`, `sortableAttributes`, `embedders`",
          key)));
    }
    if (!list) return Reject(list.error());
  }
  return p;
}

// Body of an embedders-only update: null resets all embedders; otherwise it is checked as the
// `embedders` member would be.
ApiResult<SettingsPatch> ParseEmbeddersPatch(const Value& body) {
  SettingsPatch p;
  if (body.is_null()) {
    p.embedders_reset = true;
    return p;
  }
  auto e = ParseEmbedders(body);
  if (!e) return Reject(e.error());
  p.embedders = std::move(*e);
  return p;
}

ApiResult<IndexSettings> ApplySettingsPatch(const IndexSettings& current, const SettingsPatch& patch) {
  IndexSettings s = current;
  // No change leaves the list untouched; a reset restores `def`. An empty list for displayed or
  // searchable becomes ["*"], while filterable and sortable may stay empty.
  auto apply = [](std::vector<std::string>& target, const std::optional<SettingsPatch::List>& change,
                  std::vector<std::string> def) {
    if (!change) return;
    target = change->has_value() ? **change : std::move(def);
    if (target.empty() && def.size() == 1 && def[0] == "*") target = def;
  };
  apply(s.displayed, patch.displayed, {"*"});
  apply(s.searchable, patch.searchable, {"*"});
  apply(s.filterable, patch.filterable, {});
  apply(s.sortable, patch.sortable, {});
  // A list containing "*" collapses to it: ["title","*"] becomes ["*"].
  if (std::find(s.displayed.begin(), s.displayed.end(), "*") != s.displayed.end()) s.displayed = {"*"};
  if (std::find(s.searchable.begin(), s.searchable.end(), "*") != s.searchable.end()) s.searchable = {"*"};
  // Clearing runs before the per-name changes, so any named embedders are applied on top of the
  // empty set.
  if (patch.embedders_reset) s.embedders.clear();
  if (patch.embedders) {
    for (const auto& [name, conf] : *patch.embedders) {
      if (!conf) {
        s.embedders.erase(name);
        continue;
      }
      EmbedderSettings e;
      auto it = s.embedders.find(name);
      // An existing embedder is the starting point, so omitting dimensions keeps its current
      // value. A new embedder without dimensions keeps 0 and is refused below.
      if (it != s.embedders.end()) e = it->second;
      if (const Value* d = conf->Find("dimensions"); d && !d->is_null()) e.dimensions = d->AsInt64().value_or(0);
      // Any refusal returns before `current` is affected; the patched copy is discarded.
      if (e.dimensions <= 0) {
        return Reject(ApiError::Invalid(
            "invalid_settings_embedders",
            fmt::format("`.embedders.{}`: Missing field `dimensions` (note: this field is mandatory for source "
                        "`userProvided`)",
                        name)));
      }
      s.embedders[name] = e;
    }
  }
  return s;
}

}  // namespace nuvra::searchd
