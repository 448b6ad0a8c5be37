/*
 * Turns chat and transcription requests into JSON text, and provider replies back into typed
 * values. Requests leave out optional members that are unset, and an exception while building one
 * becomes the error text. Replies are parsed without exceptions and read strictly: a required
 * member that is missing, or a member that is read and has the wrong type, makes the whole result
 * nothing, never a partial one. Null counts as absent where member() or an explicit is_null test
 * is used, but fails the readers that call find() alone.
 */
#include "ai/internal/json_codec.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace ai::internal {

namespace {

// Members keep insertion order and floats are written in their shortest
// single-precision form (0.7, not 0.699999988079071).
using RequestJson =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;
using Json = nlohmann::json;

// Plain text stays a JSON string; a list of parts becomes an array of objects, each tagged by its
// "type".
RequestJson content_json(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  RequestJson parts = RequestJson::array();
  for (const ContentPart& part : std::get<std::vector<ContentPart>>(content)) {
    RequestJson item = RequestJson::object();
    if (const auto* text = std::get_if<TextPart>(&part)) {
      item["type"] = "text";
      item["text"] = text->text;
    } else {
      item["type"] = "image_url";
      // The inner braces are one key and value pair, so this builds the object {"url": ...}, not
      // an array.
      item["image_url"] = RequestJson{{"url", std::get<ImageUrlPart>(part).url}};
    }
    parts.push_back(std::move(item));
  }
  return parts;
}

RequestJson message_json(const ChatMessage& message) {
  RequestJson out = RequestJson::object();
  out["role"] = std::string(role_text(message.role));
  out["content"] = content_json(message.content);
  if (message.name) out["name"] = *message.name;
  return out;
}

// An unset value adds no key at all, rather than a null.
template <typename T>
void put(RequestJson& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Keys come out in the order they are assigned here, so moving a line changes the text that is
// sent.
RequestJson request_json(const ChatCompletionRequest& request) {
  RequestJson out = RequestJson::object();
  out["model"] = request.model;
  out["messages"] = RequestJson::array();
  for (const ChatMessage& message : request.messages) out["messages"].push_back(message_json(message));
  put(out, "temperature", request.temperature);
  put(out, "max_tokens", request.max_tokens);
  put(out, "top_p", request.top_p);
  put(out, "frequency_penalty", request.frequency_penalty);
  put(out, "presence_penalty", request.presence_penalty);
  put(out, "stop", request.stop);
  put(out, "stream", request.stream);
  put(out, "modalities", request.modalities);
  // A config that is present but has neither member set is still sent, as an empty object.
  if (request.image_config) {
    RequestJson config = RequestJson::object();
    put(config, "aspect_ratio", request.image_config->aspect_ratio);
    put(config, "image_size", request.image_config->image_size);
    out["image_config"] = std::move(config);
  }
  if (request.response_format) out["response_format"] = RequestJson{{"type", request.response_format->type}};
  return out;
}

// The member, or nothing when it is absent or null.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// For a required string: absent, null and any other type all give false and leave `out` untouched.
bool read_string(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// True means acceptable, not present: an absent or null member gives true with `out` left as it
// was, and only a value of another type gives false.
bool read_optional_string(const Json& object, const char* key, std::optional<std::string>& out) {
  const Json* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// The parser stores integers without a minus sign as unsigned, so -1 and 1.0 are both refused. The
// range is checked before narrowing: for a 32-bit T, 4294967295 is taken and 4294967296 is refused
// instead of wrapping to 0.
template <typename T>
bool read_unsigned(const Json& value, T& out) {
  if (!value.is_number_unsigned()) return false;
  auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(number);
  return true;
}

// A token count: 0 when absent.
bool read_count(const Json& object, const char* key, std::uint32_t& out) {
  auto it = object.find(key);
  // A null count is not the same as an absent one: it reaches read_unsigned and fails.
  return it == object.end() || read_unsigned(*it, out);
}

// Both "type" and "image_url"."url" are required, but any string is accepted as the type.
std::optional<ImageContent> image_from(const Json& value) {
  ImageContent image;
  if (!value.is_object() || !read_string(value, "type", image.type)) return std::nullopt;
  auto url = value.find("image_url");
  if (url == value.end() || !url->is_object() || !read_string(*url, "url", image.image_url.url)) return std::nullopt;
  return image;
}

std::optional<ResponseMessage> message_from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ResponseMessage message;
  if (const Json* role = member(value, "role")) {
    if (!role->is_string()) return std::nullopt;
    message.role = role_from_text(role->get_ref<const std::string&>());
    // A role text that yields no role rejects the message rather than being dropped.
    if (!message.role) return std::nullopt;
  }
  if (const Json* content = member(value, "content")) {
    // Only string content is accepted in a reply, although a request may carry an array of parts.
    if (!content->is_string()) return std::nullopt;
    message.content = content->get<std::string>();
  }
  if (!read_optional_string(value, "reasoning", message.reasoning)) return std::nullopt;
  if (const Json* images = member(value, "images")) {
    if (!images->is_array()) return std::nullopt;
    // Created before the loop so that an empty array gives an empty list, distinct from no
    // "images" member.
    message.images.emplace();
    for (const Json& item : *images) {
      auto image = image_from(item);
      if (!image) return std::nullopt;
      message.images->push_back(std::move(*image));
    }
  }
  return message;
}

// A null or absent message is fine and leaves `out` empty; one that is there but malformed gives
// false.
bool read_optional_message(const Json& object, const char* key, std::optional<ResponseMessage>& out) {
  const Json* value = member(object, key);
  if (value == nullptr) return true;
  out = message_from(*value);
  return out.has_value();
}

// Only "index" is required. "message" and "delta" go through the same reader and either, both or
// neither may be present.
std::optional<Choice> choice_from(const Json& value) {
  Choice choice;
  if (!value.is_object()) return std::nullopt;
  auto index = value.find("index");
  if (index == value.end() || !read_unsigned(*index, choice.index)) return std::nullopt;
  if (!read_optional_message(value, "message", choice.message)) return std::nullopt;
  if (!read_optional_message(value, "delta", choice.delta)) return std::nullopt;
  if (!read_optional_string(value, "finish_reason", choice.finish_reason)) return std::nullopt;
  return choice;
}

// An empty object is valid usage, since missing counts keep their defaults; a negative or
// fractional count rejects it.
std::optional<Usage> usage_from(const Json& value) {
  Usage usage;
  if (!value.is_object() || !read_count(value, "prompt_tokens", usage.prompt_tokens) ||
      !read_count(value, "completion_tokens", usage.completion_tokens) ||
      !read_count(value, "total_tokens", usage.total_tokens)) {
    return std::nullopt;
  }
  if (const Json* cost = member(value, "cost")) {
    if (!cost->is_number()) return std::nullopt;
    usage.cost = cost->get<double>();
  }
  return usage;
}

// An empty array is accepted. On failure `out` may already hold the choices before the bad one, so
// the caller must discard it.
bool read_choices(const Json& object, std::vector<Choice>& out) {
  auto choices = object.find("choices");
  if (choices == object.end() || !choices->is_array()) return false;
  for (const Json& item : *choices) {
    auto choice = choice_from(item);
    if (!choice) return false;
    out.push_back(std::move(*choice));
  }
  return true;
}

// With exceptions off, malformed text comes back as a discarded value, which is turned into
// nothing here.
std::optional<Json> parse(std::string_view body) {
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::string, std::string> request_body(const ChatCompletionRequest& request) {
  try {
    return request_json(request).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<ChatCompletionResponse> parse_chat_response(std::string_view body) {
  auto json = parse(body);
  if (!json || !json->is_object()) return std::nullopt;
  ChatCompletionResponse response;
  auto created = json->find("created");
  // The order matters for "created": the test against end() must come before the iterator is
  // dereferenced.
  if (!read_string(*json, "id", response.id) || !read_string(*json, "object", response.object) ||
      created == json->end() || !read_unsigned(*created, response.created) ||
      !read_string(*json, "model", response.model) || !read_choices(*json, response.choices)) {
    return std::nullopt;
  }
  if (const Json* usage = member(*json, "usage")) {
    response.usage = usage_from(*usage);
    // Usage may be absent or null, but malformed usage rejects the response even when its choices
    // were read well.
    if (!response.usage) return std::nullopt;
  }
  return response;
}

// "type" and "code" are checked but not returned. For example, {"error": {"message": "x", "code":
// 429}} gives "x", while a "code" of true gives nothing, because only a string, a number or null
// is accepted there.
std::optional<std::string> parse_api_error_message(std::string_view body) {
  auto json = parse(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto error = json->find("error");
  std::string message;
  if (error == json->end() || !error->is_object() || !read_string(*error, "message", message)) return std::nullopt;
  std::optional<std::string> type;
  if (!read_optional_string(*error, "type", type)) return std::nullopt;
  if (const Json* code = member(*error, "code"); code != nullptr && !code->is_string() && !code->is_number()) {
    return std::nullopt;
  }
  return message;
}

}  // namespace ai::internal

namespace ai::internal {

namespace {

// Integers and floats both pass, so 3 is read as 3.0; null or absent gives false.
bool read_number(const nlohmann::json& object, const char* key, double& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace

// Only "text" is required. Language, duration and segments may be absent or null, and one
// malformed segment rejects the whole transcription.
std::optional<TranscriptionResult> parse_transcription(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto text = json.find("text");
  if (text == json.end() || !text->is_string()) return std::nullopt;
  TranscriptionResult result;
  result.text = text->get<std::string>();
  if (auto language = json.find("language"); language != json.end() && !language->is_null()) {
    if (!language->is_string()) return std::nullopt;
    result.language = language->get<std::string>();
  }
  if (auto duration = json.find("duration"); duration != json.end() && !duration->is_null()) {
    if (!duration->is_number()) return std::nullopt;
    result.duration_seconds = duration->get<double>();
  }
  if (auto segments = json.find("segments"); segments != json.end() && !segments->is_null()) {
    if (!segments->is_array()) return std::nullopt;
    for (const nlohmann::json& item : *segments) {
      TranscriptSegment segment;
      // An item that is not an object takes end() here and is refused by the first test below,
      // before any member is read.
      auto words = item.is_object() ? item.find("text") : item.end();
      if (!item.is_object() || !read_number(item, "start", segment.start) || !read_number(item, "end", segment.end) ||
          words == item.end() || !words->is_string()) {
        return std::nullopt;
      }
      segment.text = words->get<std::string>();
      result.segments.push_back(std::move(segment));
    }
  }
  return result;
}

// Standard base64 with padding. For "Hi" (0x48 0x69) the digit indexes are 18, 6 and 36, which
// gives "SGk=".
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact output length, by integer division: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or above would become
    // a negative table index.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[b0 >> 2];
    out += kDigits[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kDigits[((b1 & 0x0f) << 2) | (b2 >> 6)];
    out += kDigits[b2 & 0x3f];
  }
  // One or two bytes are left over. With one, b1 is 0 and two "=" follow: "H" gives "SA==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = rest > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += kDigits[b0 >> 2];
    out += kDigits[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += rest > 1 ? kDigits[(b1 & 0x0f) << 2] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> openrouter_transcription_body(const std::string& model,
                                                                      const AudioUpload& upload) {
  try {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = model;
    // The audio travels inside the JSON as base64, so it takes about a third more space than the
    // raw bytes.
    body["input_audio"] = {{"data", base64(upload.data)}, {"format", upload.format}};
    if (upload.language) body["language"] = *upload.language;
    // An indent of -1 writes everything on one line, unlike the indented chat request.
    return body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace ai::internal
