/*
 * Describes the JSON layout of detection items, activity events and the queue state, and reads the
 * stored queue text straight into those records with a streaming reader that keeps a stack of
 * frames, one per open object or array. Each frame knows which record or list it fills and which
 * field the next value goes to. Around the reader, loading finds the queue file in the profile
 * folder or the working folder, refuses links, oversized files, folders and special files, and
 * keeps an empty queue when anything fails. Clearing empties the state under its lock and then
 * deletes the file.
 */
#include "guard/activity_queue.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "base/file_metadata.hpp"
#include "base/json_reader.hpp"
#include "platform/file_info.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

const JsonRecord<DetectionItem>& json_record(std::type_identity<DetectionItem>) {
  // Built once on first use and shared by every later call; the member names and their order match
  // the detection field numbers QueueReader uses (type 0, count 1, valueHash 2, confidence 3).
  static const JsonRecord<DetectionItem> record{{
      field("type", &DetectionItem::type),
      field("count", &DetectionItem::count),
      field("valueHash", &DetectionItem::value_hash),
      field("confidence", &DetectionItem::confidence),
  }};
  return record;
}

const JsonRecord<ActivityEvent>& json_record(std::type_identity<ActivityEvent>) {
  // Only policyId and bundleVersion are marked defaulted; QueueReader mirrors this as fields 4 and
  // 7, the only members an event may leave out.
  static const JsonRecord<ActivityEvent> record{{
      field("clientEventId", &ActivityEvent::client_event_id),
      field("clientTs", &ActivityEvent::client_ts),
      field("appDomain", &ActivityEvent::app_domain),
      field("decision", &ActivityEvent::decision),
      field("policyId", &ActivityEvent::policy_id, defaulted()),
      field("detections", &ActivityEvent::detections),
      field("extVersion", &ActivityEvent::ext_version),
      field("bundleVersion", &ActivityEvent::bundle_version, defaulted()),
      field("surface", &ActivityEvent::surface),
      field("contentSource", &ActivityEvent::content_source),
  }};
  return record;
}

const JsonRecord<QueueState>& json_record(std::type_identity<QueueState>) {
  static const JsonRecord<QueueState> record{{
      field("pending", &QueueState::pending),
      field("dead_letters", &QueueState::dead_letters),
  }};
  return record;
}

namespace {

// Reads the queue's text straight into its records, under the rules of parse_json_strict and of
// the record descriptions above: an object (unknown members skipped) or an array of the values in
// order, every required member present, none given twice, nesting at most 128 deep. Nothing of a
// skipped value is kept but the hashes of its members' names (to refuse one given twice), so a
// hostile text costs little beyond the records it really holds.
class QueueReader {
 public:
  using json = nlohmann::json;

  // Moves the filled state out, so it is meant to be called once, after sax_parse has succeeded.
  QueueState take() { return std::move(state_); }
  const std::string& error() const { return error_; }

  bool null() { return scalar(Token::null); }
  bool boolean(bool) { return scalar(Token::boolean); }
  // nlohmann's SAX parser delivers only negative integers here (non-negative ones go to
  // number_unsigned), hence the negative token.
  bool number_integer(json::number_integer_t value) {
    number_ = static_cast<double>(value);
    return scalar(Token::negative);
  }
  // Keeps both forms: the exact integer for a detection's count and the double for its confidence.
  bool number_unsigned(json::number_unsigned_t value) {
    unsigned_ = value;
    number_ = static_cast<double>(value);
    return scalar(Token::unsigned_integer);
  }
  bool number_float(json::number_float_t value, const std::string&) {
    number_ = value;
    return scalar(Token::fraction);
  }
  // Keeps a pointer into the parser's own buffer; scalar moves the text out at once, before the
  // next event can reuse it.
  bool string(std::string& value) {
    text_ = &value;
    return scalar(Token::string);
  }
  bool binary(json::binary_t&) { return fail("The queue holds binary data."); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Record member names become field numbers; names of unknown members and every name inside a
  // skipped object are only hashed. Example: "decision" in an event is field 3, so bit 8 of `seen`
  // is set, and a second "decision" fails at once.
  bool key(std::string& name) {
    Frame& top = stack_.back();
    if (top.kind == Kind::skip_object) return remember_key(top, name);
    const auto& names = field_names(top.kind);
    top.field = -1;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) top.field = static_cast<int>(i);
    }
    if (top.field < 0) return remember_key(top, name);
    const std::uint32_t bit = 1u << top.field;
    if (top.seen & bit) return fail("The queue gives a member twice in one object.");
    top.seen |= bit;
    return true;
  }

  // Returning false stops the parse. Once the top value has closed, any error must be text after
  // it; otherwise it is malformed JSON at that byte.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_ = complete_ ? "The queue continues after its value."
                       : "The queue is not valid JSON at byte " + std::to_string(position) + ".";
    return false;
  }

 private:
  // queue, event and detection are records, each written either as an object or as an array of
  // values in field order; events and detections are lists of records; the skip kinds walk through
  // values nobody keeps.
  enum class Kind { queue, events, event, detections, detection, skip_object, skip_array };
  enum class Token { null, boolean, negative, unsigned_integer, fraction, string };
  // What a field of a record holds.
  enum class Slot { skip, events, detections, text, optional_text, count, number };

  struct Frame {
    Frame(Kind kind, bool array_form, void* target = nullptr) : kind(kind), array_form(array_form), target(target) {}
    Kind kind;
    bool array_form = false;
    void* target = nullptr;  // the record or list being filled
    int field = -1;          // object form: the field of the pending member; -1 to skip it
    std::size_t index = 0;   // array form: the next field
    std::uint32_t seen = 0;  // object form: the fields given
    std::vector<std::uint64_t> other_keys;  // hashes of the other members' names
  };

  // A name's position here is its field number everywhere in the reader: the `seen` bit, the
  // array-form index, field_slot and text_field. Any kind other than queue or event gets the
  // detection names.
  static const std::vector<std::string_view>& field_names(Kind kind) {
    static const std::vector<std::string_view> queue{"pending", "dead_letters"};
    static const std::vector<std::string_view> event{"clientEventId", "clientTs",   "appDomain",     "decision",
                                                     "policyId",      "detections", "extVersion",    "bundleVersion",
                                                     "surface",       "contentSource"};
    static const std::vector<std::string_view> detection{"type", "count", "valueHash", "confidence"};
    return kind == Kind::queue ? queue : kind == Kind::event ? event : detection;
  }
  // Both queue fields are event lists; open tells pending (0) from dead_letters (1) by field
  // number.
  static Slot field_slot(Kind kind, std::size_t field) {
    static constexpr Slot queue[] = {Slot::events, Slot::events};
    static constexpr Slot event[] = {Slot::text,       Slot::text,          Slot::text, Slot::text,
                                     Slot::optional_text, Slot::detections, Slot::text, Slot::optional_text,
                                     Slot::text,       Slot::text};
    static constexpr Slot detection[] = {Slot::text, Slot::count, Slot::text, Slot::number};
    return kind == Kind::queue ? queue[field] : kind == Kind::event ? event[field] : detection[field];
  }
  // Fields that may be left out (read as none).
  static bool defaulted(Kind kind, std::size_t field) { return kind == Kind::event && (field == 4 || field == 7); }

  // Keeps the first sentence only, so the error reported is the earliest problem, not one caused
  // by the stop.
  bool fail(std::string sentence) {
    if (error_.empty()) error_ = std::move(sentence);
    return false;
  }

  bool remember_key(Frame& top, const std::string& name) {
    top.field = -1;
    top.other_keys.push_back(std::hash<std::string_view>{}(name));
    return true;
  }

  // Where the next value goes: the record's field it fills (its kind in `slot`), or skipped.
  bool next_field(Slot& slot, int& field) {
    // With an empty stack or a list on top, no field is chosen: open then starts a new record and
    // scalar refuses the value. Example: the fifth value of an event in array form gets field 4,
    // an optional text, and an eleventh value fails.
    field = -1;
    if (stack_.empty()) return true;
    Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::skip_object:
      case Kind::skip_array:
        slot = Slot::skip;
        return true;
      case Kind::events:
      case Kind::detections:
        return true;
      default:
        break;
    }
    if (top.array_form) {
      if (top.index >= field_names(top.kind).size()) return fail("A queue record has too many values.");
      field = static_cast<int>(top.index++);
    } else {
      field = top.field;
    }
    slot = field < 0 ? Slot::skip : field_slot(top.kind, static_cast<std::size_t>(field));
    return true;
  }

  // Any scalar at the top level fails, since the queue must be a container.
  bool scalar(Token token) {
    if (stack_.empty()) return fail("The queue is not an object or an array.");
    Slot slot = Slot::skip;
    int field = -1;
    if (!next_field(slot, field)) return false;
    Frame& top = stack_.back();
    if (top.kind == Kind::events || top.kind == Kind::detections) return fail("A queue list holds a value that is not a record.");
    switch (slot) {
      case Slot::skip:
        return true;
      case Slot::text:
        if (token != Token::string) return fail("A queue member must be a string.");
        *text_field(top, field) = std::move(*text_);
        return true;
      case Slot::optional_text:
        if (token == Token::null) return true;
        if (token != Token::string) return fail("A queue member must be a string or null.");
        *optional_field(top, field) = std::move(*text_);
        return true;
      case Slot::count:
        // -1 arrives as a negative token and 2.5 as a fraction, so both fail; confidence takes any
        // number as a double.
        if (token != Token::unsigned_integer) return fail("A detection's count must be a whole number of 0 or more.");
        static_cast<DetectionItem*>(top.target)->count = unsigned_;
        return true;
      case Slot::number:
        if (token != Token::negative && token != Token::unsigned_integer && token != Token::fraction) {
          return fail("A detection's confidence must be a number.");
        }
        static_cast<DetectionItem*>(top.target)->confidence = number_;
        return true;
      default:
        return fail("A queue member must be a list of records.");
    }
  }

  // The null entries belong to fields whose slots are not text, so field_slot never routes a value
  // to them. Detection field 0 is type and the only other text field is 2, valueHash.
  std::string* text_field(Frame& frame, int field) {
    if (frame.kind == Kind::detection) {
      auto* item = static_cast<DetectionItem*>(frame.target);
      return field == 0 ? &item->type : &item->value_hash;
    }
    auto* event = static_cast<ActivityEvent*>(frame.target);
    std::string* fields[] = {&event->client_event_id, &event->client_ts, &event->app_domain, &event->decision,
                             nullptr, nullptr, &event->ext_version, nullptr, &event->surface, &event->content_source};
    return fields[field];
  }
  // Only fields 4 (policyId) and 7 (bundleVersion) are optional texts.
  std::optional<std::string>* optional_field(Frame& frame, int field) {
    auto* event = static_cast<ActivityEvent*>(frame.target);
    return field == 4 ? &event->policy_id : &event->bundle_version;
  }

  // Depth is checked before pushing, so at most 128 frames exist. The outermost container becomes
  // the queue frame in either form.
  bool open(bool array) {
    if (stack_.size() >= 128) return fail("The queue is nested deeper than 128 levels.");
    if (stack_.empty()) {
      stack_.emplace_back(Kind::queue, array, &state_);
      return true;
    }
    Slot slot = Slot::skip;
    int field = -1;
    if (!next_field(slot, field)) return false;
    Frame& top = stack_.back();
    if (top.kind == Kind::events) {
      auto& events = *static_cast<std::vector<ActivityEvent>*>(top.target);
      // The frame points into the list, which stays valid because the list grows again only after
      // this record's frame has been popped.
      events.emplace_back();
      stack_.emplace_back(Kind::event, array, &events.back());
      return true;
    }
    if (top.kind == Kind::detections) {
      auto& items = *static_cast<std::vector<DetectionItem>*>(top.target);
      items.emplace_back();
      stack_.emplace_back(Kind::detection, array, &items.back());
      return true;
    }
    if (slot == Slot::skip) {
      stack_.emplace_back(array ? Kind::skip_array : Kind::skip_object, array);
      return true;
    }
    // Only the list fields take a container, and only an array; an object there, or any container
    // where text is expected, fails.
    if (!array || (slot != Slot::events && slot != Slot::detections)) {
      return fail("A queue member has the wrong type.");
    }
    void* list = nullptr;
    if (slot == Slot::detections) {
      list = &static_cast<ActivityEvent*>(top.target)->detections;
    } else {
      auto* queue = static_cast<QueueState*>(top.target);
      list = field == 0 ? &queue->pending : &queue->dead_letters;
    }
    stack_.emplace_back(slot == Slot::events ? Kind::events : Kind::detections, true, list);
    return true;
  }

  // Duplicate unknown names are found here by sorting their hashes. A record in array form has
  // given the fields before `index`. Example: an event array of 8 values lacks fields 8 and 9,
  // which are not defaulted, so it fails.
  bool close() {
    Frame& top = stack_.back();
    std::sort(top.other_keys.begin(), top.other_keys.end());
    if (std::adjacent_find(top.other_keys.begin(), top.other_keys.end()) != top.other_keys.end()) {
      return fail("The queue gives a member twice in one object.");
    }
    if (top.kind == Kind::queue || top.kind == Kind::event || top.kind == Kind::detection) {
      const std::size_t fields = field_names(top.kind).size();
      for (std::size_t i = 0; i < fields; ++i) {
        const bool given = top.array_form ? i < top.index : ((top.seen >> i) & 1u) != 0;
        if (!given && !defaulted(top.kind, i)) return fail("A queue record lacks a member.");
      }
    }
    stack_.pop_back();
    // Popping the outermost frame marks the value complete, which parse_error uses to tell
    // trailing text from bad JSON.
    if (stack_.empty()) complete_ = true;
    return true;
  }

  QueueState state_;
  std::vector<Frame> stack_;
  std::string* text_ = nullptr;
  std::uint64_t unsigned_ = 0;
  double number_ = 0;
  bool complete_ = false;
  std::string error_;
};

}  // namespace

// check_json_text runs before any record is built, and its error is returned unchanged. With
// strict parsing the whole text must be one value. Exceptions and handler stops without a sentence
// both become the generic sentence.
Result<QueueState> parse_queue_state(std::string_view text) {
  if (auto checked = check_json_text(text); !checked) return fail(std::move(checked.error()));
  QueueReader reader;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false)) {
      return fail(reader.error().empty() ? "The queue could not be read." : reader.error());
    }
  } catch (const std::exception&) {
    return fail("The queue could not be read.");
  }
  return reader.take();
}

namespace {

// Falls back to the working folder, or "." when that cannot be read.
fs::path queue_folder(const std::optional<fs::path>& profile) {
  if (profile) return *profile / event_queue_folder_name;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) current = ".";
  return current / event_queue_folder_name;
}

// Every refusal returns none, and the caller then starts with an empty queue. A link or an
// oversized file is deleted, while a folder or special file is left alone.
std::optional<QueueState> read_queue_file(const fs::path& path, platform::FileInfo& files) {
  auto metadata = files.read_symlink_metadata(path);
  if (!metadata) return std::nullopt;
  std::error_code ignored;
  if (is_directory(*metadata) && !is_symbolic_link(*metadata)) return std::nullopt;  // deleting it as a file fails
  if (is_symbolic_link(*metadata) || metadata->size > event_queue_size_limit) {
    fs::remove(path, ignored);
    return std::nullopt;
  }
  // A pipe or device under the name would block the start or never end: not read, left alone.
  if (is_special_file(*metadata)) return std::nullopt;
  // Opened without following a link or blocking, and checked once open: the entry may have been
  // replaced since its metadata was read.
  auto bytes = files.read_plain_file(path, event_queue_size_limit + 1);
  // One byte past the limit is read, so a file that grew after its metadata was read is refused
  // rather than cut at the limit and parsed.
  if (!bytes || bytes->size() > event_queue_size_limit) return std::nullopt;
  auto state = parse_queue_state(*bytes);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace

// Folder creation errors are ignored, and any failure to read leaves an empty queue at the usual
// path.
std::shared_ptr<EventQueue> load_event_queue(const std::optional<fs::path>& profile, platform::FileInfo& files) {
  const fs::path folder = queue_folder(profile);
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  auto queue = std::make_shared<EventQueue>(folder / event_queue_file_name);
  // Assigned without the content lock because the queue has not yet been handed to anyone.
  if (auto state = read_queue_file(queue->path, files)) queue->content->state = std::move(*state);
  return queue;
}

std::shared_ptr<EventQueue> load_event_queue(const std::optional<fs::path>& profile) {
  return load_event_queue(profile, platform::system_file_info());
}

// The state is emptied, and the lock released, before the file is touched, so a failed delete
// still leaves the queue empty in memory.
void clear_event_queue(EventQueue& queue, platform::FileInfo& files) {
  {
    std::lock_guard lock(queue.content->mutex);
    queue.content->state = QueueState{};
  }
  // Deleted as a file: a directory that took the name since start is not removed.
  auto metadata = files.read_symlink_metadata(queue.path);
  if (!metadata || (is_directory(*metadata) && !is_symbolic_link(*metadata))) return;
  std::error_code ignored;
  fs::remove(queue.path, ignored);
}

void clear_event_queue(EventQueue& queue) { clear_event_queue(queue, platform::system_file_info()); }

}  // namespace tessaryn
