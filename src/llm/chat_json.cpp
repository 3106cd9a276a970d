/*
 * Turns chat and tokenize requests into JSON and parses their replies. decodeChatResponse parses
 * through a KeepRead callback that drops the members the readers do not use, then walks the kept
 * tree with readChoices, readUsage and readTimings. Each reader leaves its fields as they are on
 * null or absent, and the first type error ends the decode. decodeTokenCount streams the reply
 * through a SAX handler that only counts.
 */
#include "llm/chat_json.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrum::llm {

namespace {

using nlohmann::json;

// Decoder messages can quote a whole token of the reply; keep them short enough to log.
constexpr size_t kMaxDecodeMessage = 300;

// A longer message is cut to 300 bytes and marked with "...", so at most 303 bytes follow the
// prefix.
Error decodeError(std::string message) {
  if (message.size() > kMaxDecodeMessage) {
    message.resize(kMaxDecodeMessage);
    message += "...";
  }
  return Error("invalid JSON reply: " + message);
}

Error typeError(const json& j, std::string_view member, std::string_view want) {
  return decodeError(fmt::format("member \"{}\" is a {}, want {}", member, j.type_name(), want));
}

Status readString(const json& j, std::string_view member, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return typeError(j, member, "string");
  out = j.get_ref<const std::string&>();
  return {};
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so the first
// branch takes only negatives. 9223372036854775808 is out of range, and a float such as 3.0 is a
// type error.
Status readInt(const json& j, std::string_view member, int64_t& out) {
  if (j.is_null()) return {};
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return {};
  }
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v);
      return {};
    }
    return decodeError(fmt::format("member \"{}\" is out of the 64-bit integer range", member));
  }
  return typeError(j, member, "integer");
}

Status readFloat(const json& j, std::string_view member, double& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return typeError(j, member, "number");
  out = j.get<double>();
  return {};
}

// The member `name` of object j, or null when j lacks it.
const json& member(const json& j, const char* name) {
  static const json kNull;
  auto it = j.find(name);
  return it == j.end() ? kNull : *it;
}

// Members are read in order, and out is filled as they go; a later type error leaves the earlier
// ones set, but the whole decode then fails.
Status readMessage(const json& j, Message& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError(j, "message", "object");
  if (auto s = readString(member(j, "role"), "role", out.Role); !s) return s;
  if (auto s = readString(member(j, "content"), "content", out.Content); !s) return s;
  return readString(member(j, "reasoning_content"), "reasoning_content", out.ReasoningContent);
}

Status readChoices(const json& j, std::vector<Choice>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return typeError(j, "choices", "array");
  for (const auto& c : j) {
    Choice choice;
    // A null element still adds an empty Choice, so Choices keeps the reply's indexes.
    if (!c.is_null()) {
      if (!c.is_object()) return typeError(c, "choices[]", "object");
      if (auto s = readMessage(member(c, "message"), choice.Message); !s) return s;
      if (auto s = readString(member(c, "finish_reason"), "finish_reason", choice.FinishReason);
          !s) {
        return s;
      }
    }
    out.push_back(std::move(choice));
  }
  return {};
}

Status readUsage(const json& j, Usage& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError(j, "usage", "object");
  if (auto s = readInt(member(j, "prompt_tokens"), "prompt_tokens", out.PromptTokens); !s) {
    return s;
  }
  if (auto s = readInt(member(j, "completion_tokens"), "completion_tokens", out.CompletionTokens);
      !s) {
    return s;
  }
  // Absent or null details leave CachedTokens unchanged, and so does an object without
  // cached_tokens.
  const json& details = member(j, "prompt_tokens_details");
  if (details.is_null()) return {};
  if (!details.is_object()) return typeError(details, "prompt_tokens_details", "object");
  return readInt(member(details, "cached_tokens"), "cached_tokens", out.CachedTokens);
}

// Reads into a local and assigns only after every member succeeds, so null leaves the optional
// empty while any object, even {}, sets it.
Status readTimings(const json& j, std::optional<Timings>& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError(j, "timings", "object");
  Timings t;
  if (auto s = readInt(member(j, "cache_n"), "cache_n", t.CacheN); !s) return s;
  if (auto s = readInt(member(j, "prompt_n"), "prompt_n", t.PromptN); !s) return s;
  if (auto s = readFloat(member(j, "prompt_ms"), "prompt_ms", t.PromptMS); !s) return s;
  if (auto s = readInt(member(j, "predicted_n"), "predicted_n", t.PredictedN); !s) return s;
  if (auto s = readFloat(member(j, "predicted_ms"), "predicted_ms", t.PredictedMS); !s) return s;
  out = t;
  return {};
}

// Which parts of a reply the parser keeps: only the members ChatResponse names, at the
// depth where it reads them. Everything else is parsed and dropped at once, so memory
// follows what is kept, not the reply (a reply padded with "junk":[{},{},…] costs its text
// only). Containers below the members read keep no elements: a member of the wrong type
// is still seen as one.
class KeepRead {
public:
  // Returning false discards the element. Depth counts from the top container at 0, whose keys and
  // values sit at 1, so choices[i].message.content is at depth 4 and
  // usage.prompt_tokens_details.cached_tokens at 3.
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (depth == 0 && (event == E::object_start || event == E::array_start)) {
      topIsArray_ = event == E::array_start;
      return true;
    }
    if (event == E::key) return keepKey(depth, parsed.get_ref<const std::string&>());
    if (event == E::object_end || event == E::array_end) return true;
    // A value or a container start: nothing below depth 4 (the message's members) is read,
    // and the elements of a reply that is a list are not either.
    return depth <= 4 && !(topIsArray_ && depth == 1);
  }

private:
  // Keys are matched by depth only, so a kept name also survives under another parent at the same
  // depth, e.g. "cache_n" inside usage; the readers never look there.
  static bool keepKey(int depth, const std::string& key) {
    switch (depth) {
    case 1:
      return key == "choices" || key == "usage" || key == "timings";
    case 2:
      return key == "prompt_tokens" || key == "completion_tokens" ||
             key == "prompt_tokens_details" || key == "cache_n" || key == "prompt_n" ||
             key == "prompt_ms" || key == "predicted_n" || key == "predicted_ms";
    case 3:
      // A choice's members, and the cached count of "prompt_tokens_details".
      return key == "message" || key == "finish_reason" || key == "cached_tokens";
    case 4:
      return key == "role" || key == "content" || key == "reasoning_content";
    default:
      return false;
    }
  }

  // Set at the top container's start. A reply that is a list keeps no elements and so fails as a
  // non-object.
  bool topIsArray_ = false;
};

} // namespace

// ordered_json keeps keys in insertion order, and error_handler_t::replace writes invalid UTF-8 as
// U+FFFD instead of throwing; any std::exception raised here becomes an Error.
Result<std::string> encodeChatRequest(const ChatRequest& request) {
  try {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const auto& m : request.Messages) {
      nlohmann::ordered_json jm;
      jm["role"] = m.Role;
      jm["content"] = m.Content;
      if (!m.ReasoningContent.empty()) jm["reasoning_content"] = m.ReasoningContent;
      messages.push_back(std::move(jm));
    }
    nlohmann::ordered_json body;
    body["model"] = request.Model;
    body["messages"] = std::move(messages);
    if (request.MaxTokens > 0) body["max_tokens"] = request.MaxTokens;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<ChatResponse> decodeChatResponse(std::string_view body) {
  json j;
  try {
    // parse throws on text that is not JSON, including an empty body or trailing text.
    j = json::parse(body, KeepRead());
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    // The message is kept from just after the first "] "; without one it stays whole.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return decodeError(std::string(what));
  }
  ChatResponse out;
  // A body of just null yields an empty response.
  if (j.is_null()) return out;
  if (!j.is_object()) return typeError(j, "(reply)", "object");
  if (auto s = readChoices(member(j, "choices"), out.Choices); !s) return s.error();
  if (auto s = readUsage(member(j, "usage"), out.Usage); !s) return s.error();
  if (auto s = readTimings(member(j, "timings"), out.Timings); !s) return s.error();
  return out;
}

} // namespace kestrum::llm

namespace kestrum::llm {

std::string encodeTokenizeRequest(std::string_view text) {
  nlohmann::ordered_json body;
  body["content"] = text;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Counts the elements of the top-level "tokens" array without keeping them: a long prompt's
// reply lists tens of thousands of numbers.
class TokenCounter : public nlohmann::json_sax<json> {
public:
  // Scalars go to value() and container starts to open(). Only events at depth_ 2 while inTokens_
  // is set count, so {"tokens":[1,{"id":2},3]} counts 3.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  // Only an array that is the value of a top-level "tokens" key starts counting; key_ holds the
  // last top-level key.
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "tokens") {
      sawTokens_ = true;
      inTokens_ = true;
    }
    return open();
  }
  // depth_ is 2 here only when a top-level member's array closes; arrays nested in the list close
  // deeper.
  bool end_array() override {
    if (depth_ == 2) inTokens_ = false;
    return close();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  // Returning false stops the parse, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool sawTokens() const { return sawTokens_; }
  int64_t count() const { return count_; }

private:
  bool value() {
    if (inTokens_ && depth_ == 2) ++count_;
    return true;
  }
  bool open() {
    if (inTokens_ && depth_ == 2) ++count_; // an element given as an object ({"id":…})
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  bool inTokens_ = false;
  bool sawTokens_ = false;
  int64_t count_ = 0;
};

} // namespace

// A "tokens" member that is null, a number or an object leaves sawTokens false and is an error; an
// empty list counts 0.
Result<int64_t> decodeTokenCount(std::string_view body) {
  TokenCounter counter;
  if (!json::sax_parse(body, &counter)) return decodeError("tokenize reply is not JSON");
  if (!counter.sawTokens()) return decodeError("tokenize reply has no \"tokens\" list");
  return counter.count();
}

} // namespace kestrum::llm
