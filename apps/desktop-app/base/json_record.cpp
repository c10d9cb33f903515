/*
 * Implements the out-of-line half of declared JSON records: the read context that tracks the path
 * and builds the error sentence, the wording helpers for type errors, and the type-erased loops
 * that read a record from an object or an array and write it in declared order. Each member() or
 * element() call extends the path and returns a Scope whose destructor cuts it back to its mark,
 * so a codec must hold that Scope while it reads. fail() copies the current path, and every reader
 * returns false at once, so the sentence names the first failure.
 */
#include "base/json_record.hpp"

namespace tessaryn {

JsonReadContext::Scope JsonReadContext::member(std::string_view name) {
  // Cleared so that a " or null" set by an enclosing optional is not added to a type error inside
  // this member.
  or_null_ = false;
  const std::size_t mark = path_.size();
  if (!path_.empty()) path_ += '.';
  path_ += name;
  return Scope(*this, mark);
}

JsonReadContext::Scope JsonReadContext::element(std::size_t index) {
  or_null_ = false;
  const std::size_t mark = path_.size();
  // No dot before an index: member "policy", element 0, then member "appName" gives
  // "policy[0].appName".
  path_ += '[';
  path_ += std::to_string(index);
  path_ += ']';
  return Scope(*this, mark);
}

bool JsonReadContext::fail(std::string_view problem) {
  failed_path_ = path_;
  problem_ = problem;
  or_null_ = false;
  return false;
}

bool JsonReadContext::type_error(std::string_view expected) {
  std::string problem = "must be ";
  problem += expected;
  if (or_null_) problem += " or null";
  return fail(problem);
}

std::string JsonReadContext::sentence() const {
  // An empty problem means that no fail() was recorded.
  if (problem_.empty()) return "The JSON value could not be read.";
  if (failed_path_.empty()) return "The JSON value " + problem_ + ".";
  // A path that starts with '[' comes from a top-level array, e.g. "[2].name" reads as "The
  // element ...".
  const char* noun = failed_path_.front() == '[' ? "The element" : "The member";
  return std::string(noun) + " " + quote_for_sentence(failed_path_) + " " + problem_ + ".";
}

namespace json_detail {

// For std::int8_t this gives "an integer from -128 to 127".
std::string integer_range(std::int64_t min, std::uint64_t max) {
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string one_of(std::span<const std::string_view> names) {
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    text += names[i];
    text += '"';
  }
  return text;
}

}  // namespace json_detail

JsonRecordBase::JsonRecordBase(std::vector<JsonFieldBinding> fields, JsonRecordOptions options)
    : options_(options) {
  fields_.reserve(fields.size());
  for (auto& field : fields) {
    // The extras binding has no name and is kept apart from the field loop; a later one replaces
    // an earlier one.
    if (field.extras) {
      extras_ = std::move(field);
    } else {
      fields_.push_back(std::move(field));
    }
  }
}

bool JsonRecordBase::is_declared(const std::string& name) const {
  for (const auto& field : fields_) {
    if (field.name == name) return true;
  }
  return false;
}

bool JsonRecordBase::read_into(const nlohmann::json& value, void* record,
                               JsonReadContext& context) const {
  if (value.is_object()) return read_object(value, record, context);
  if (value.is_array() && options_.array_form != ArrayForm::none) {
    return read_array(value, record, context);
  }
  return context.type_error(options_.array_form == ArrayForm::none ? "an object"
                                                                   : "an object or an array");
}

bool JsonRecordBase::read_object(const nlohmann::json& value, void* record,
                                 JsonReadContext& context) const {
  const auto& members = value.get_ref<const nlohmann::json::object_t&>();
  // Counts declared members that are present. Object keys are unique, so when this count equals
  // the member count, no member is undeclared and the scan below is skipped.
  std::size_t matched = 0;
  for (const auto& field : fields_) {
    const auto found = members.find(field.name);
    if (found == members.end()) {
      if (field.rule.presence == Presence::required) {
        auto scope = context.member(field.name);
        // The scope makes the sentence name the missing member.
        return context.fail("is missing");
      }
      field.set_absent(record);
      continue;
    }
    ++matched;
    auto scope = context.member(field.name);
    // A discarded value is how DuplicateMembers::mark flags a member given twice.
    if (found->second.is_discarded()) return context.fail("is given twice");
    if (!field.read(found->second, record, context)) return false;
  }

  nlohmann::json* extras = extras_ ? &extras_->extras(record) : nullptr;
  // Reset on every object read, so extras from an earlier read of the same record do not remain.
  if (extras) *extras = nlohmann::json::object();
  if (matched == members.size()) return true;
  for (const auto& [name, member] : members) {
    if (is_declared(name)) continue;
    if (extras) {
      (*extras)[name] = member;
    } else if (options_.unknown == UnknownMembers::refuse) {
      auto scope = context.member(name);
      return context.fail("is not a known member");
    } else {
      // With skip and no extras, no other member can matter, so the scan stops.
      break;
    }
  }
  return true;
}

bool JsonRecordBase::read_array(const nlohmann::json& value, void* record,
                                JsonReadContext& context) const {
  const std::size_t count = value.size();
  if (count > fields_.size()) {
    return context.fail("is an array with more elements than the record has members");
  }
  // With four fields and a three-element array, allowed reads the first three and defaults the
  // fourth, while exact refuses the array.
  if (options_.array_form == ArrayForm::exact && count != fields_.size()) {
    return context.fail("must be an array of exactly " + std::to_string(fields_.size()) +
                        " elements");
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Elements are reported by field name, not by index.
    auto scope = context.member(fields_[i].name);
    if (!fields_[i].read(value[i], record, context)) return false;
  }
  for (std::size_t i = count; i < fields_.size(); ++i) {
    // A nullable field is not enough here; only defaulted fields may be left off.
    if (fields_[i].rule.presence != Presence::defaulted) {
      return context.fail("is an array that stops before \"" + fields_[i].name + "\"");
    }
    fields_[i].set_absent(record);
  }
  if (extras_) extras_->extras(record) = nlohmann::json::object();
  return true;
}

nlohmann::ordered_json JsonRecordBase::write_from(const void* record) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& field : fields_) {
    if (field.rule.omit_when_empty && field.is_empty(record)) continue;
    out[field.name] = field.write(record);
  }
  if (extras_) {
    const nlohmann::json& extras = extras_->extras_const(record);
    if (extras.is_object()) {
      for (auto it = extras.begin(); it != extras.end(); ++it) {
        // A declared member wins over an extra of the same name; ordered_json keeps the extras
        // after the declared members.
        if (!out.contains(it.key())) out[it.key()] = to_ordered_json(it.value());
      }
    }
  }
  return out;
}

}  // namespace tessaryn
