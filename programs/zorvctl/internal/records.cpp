#include "zorvctl/internal/records.hpp"

#include <optional>

namespace zorvctl::internal {
namespace {

using nlohmann::json;

// The members of one JSON object, read by name. The first problem ("no
// member <at><key>", "<at><key> is not …") is kept; a read after it, or of a
// member that is missing or of another type, gives an empty value.
class Members {
 public:
  Members(const json& object, std::string at) : object_(object), at_(std::move(at)) {}

  std::string text(const char* key) {
    const json* value = find(key);
    if (value != nullptr && !value->is_string()) problem(at_ + key + " is not a string");
    return ok() ? value->get<std::string>() : std::string();
  }

  std::uint64_t count(const char* key) {
    const json* value = find(key);
    // The parser gives a non-negative integer as unsigned; a value built in
    // code may hold it as signed.
    const bool counts = value != nullptr && (value->is_number_unsigned() ||
                                             (value->is_number_integer() && value->get<std::int64_t>() >= 0));
    if (value != nullptr && !counts) problem(at_ + key + " is not a non-negative integer");
    return ok() ? value->get<std::uint64_t>() : 0;
  }

  // The array member `key`, each element read by `read_one(element, "<key>[i]")`
  // into an Entry or a problem.
  template <class Entry, class ReadOne>
  std::vector<Entry> list(const char* key, ReadOne read_one) {
    std::vector<Entry> out;
    const json* values = find(key);
    if (values != nullptr && !values->is_array()) problem(at_ + key + " is not an array");
    for (std::size_t i = 0; ok() && i < values->size(); ++i) {
      auto entry = read_one((*values)[i], at_ + key + "[" + std::to_string(i) + "]");
      if (!entry) problem(std::move(entry).error());
      if (ok()) out.push_back(std::move(*entry));
    }
    return out;
  }

  // The first problem, if any.
  const std::optional<std::string>& first_problem() const { return problem_; }

 private:
  bool ok() const { return !problem_; }
  void problem(std::string text) {
    if (!problem_) problem_ = std::move(text);
  }
  // The member, or null (and a problem) when it is missing or an earlier
  // read failed.
  const json* find(const char* key) {
    if (!ok()) return nullptr;
    auto found = object_.find(key);
    if (found == object_.end()) {
      problem("no member " + at_ + key);
      return nullptr;
    }
    return &*found;
  }

  const json& object_;
  std::string at_;  // "" for the record, "audio_files[0]." for an entry
  std::optional<std::string> problem_;
};

template <class T>
using Read = std::expected<T, std::string>;

// `make(members)` when `value` is an object whose members it reads without
// a problem; otherwise the problem ("<at> is not an object" or the first
// one).
template <class Make>
auto read_object(const json& value, const std::string& at, Make make)
    -> Read<decltype(make(std::declval<Members&>()))> {
  if (!value.is_object()) return std::unexpected((at.empty() ? "the record" : at) + " is not an object");
  Members members(value, at.empty() ? at : at + ".");
  auto made = make(members);
  if (members.first_problem()) return std::unexpected(*members.first_problem());
  return made;
}

Read<AudioEntry> audio_entry(const json& value, const std::string& at) {
  return read_object(value, at, [](Members& m) {
    return AudioEntry{m.text("filename"), m.text("format"), m.count("size"), m.count("created_at")};
  });
}

Read<TransformEntry> transform_entry(const json& value, const std::string& at) {
  return read_object(value, at, [](Members& m) {
    return TransformEntry{m.text("style"), m.text("filename"), m.count("size"), m.count("created_at")};
  });
}

// Exit::Service naming the kind of record, its sid when it has a readable
// one, and what is wrong with it.
template <class Record>
Result<Record> checked(Read<Record> read, const json& value, const char* kind) {
  if (read) return std::move(*read);
  std::string what = std::string("the service sent a malformed ") + kind;
  if (value.is_object()) {
    if (auto sid = value.find("sid"); sid != value.end() && sid->is_string()) what += " @" + sid->get<std::string>();
  }
  return fail(Exit::Service, what + ": " + read.error());
}

template <class Record>
Result<std::vector<Record>> read_all(const json& values, Result<Record> (*read_one)(const json&), const char* kind) {
  if (!values.is_array()) return fail(Exit::Service, std::string("the service's list of ") + kind + " is not an array");
  std::vector<Record> out;
  out.reserve(values.size());
  for (const json& value : values) {
    auto record = read_one(value);
    if (!record) return std::unexpected(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

Result<FolderRecord> read_folder(const json& value) {
  auto read = read_object(value, "", [](Members& m) {
    return FolderRecord{m.text("sid"), m.text("name"), m.text("parent_path"), m.count("created_at"),
                        m.count("updated_at")};
  });
  return checked(std::move(read), value, "folder");
}

Result<TopicRecord> read_topic(const json& value) {
  auto read = read_object(value, "", [](Members& m) {
    return TopicRecord{m.text("sid"),
                       m.text("name"),
                       m.text("parent_path"),
                       m.text("content"),
                       m.list<AudioEntry>("audio_files", audio_entry),
                       m.list<TransformEntry>("transforms", transform_entry),
                       m.count("created_at"),
                       m.count("updated_at")};
  });
  return checked(std::move(read), value, "topic");
}

Result<std::vector<FolderRecord>> read_folders(const json& values) { return read_all(values, &read_folder, "folders"); }

Result<std::vector<TopicRecord>> read_topics(const json& values) { return read_all(values, &read_topic, "topics"); }

}  // namespace zorvctl::internal
