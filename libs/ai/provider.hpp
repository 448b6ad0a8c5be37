#pragma once
// The providers the AI client knows, the message roles, the settings of one
// configured provider and the model catalogue.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ai {

// Declaration order carries no preference; a model's provider list does.
// LocalWhisper is an OpenAI-compatible transcription server a user runs
// (ZORV_WHISPER_BASE_URL, no key): it serves transcriptions only.
enum class Provider { Groq, OpenRouter, SambaNova, DeepInfra, LocalWhisper };

// "Groq", "OpenRouter", "SambaNova", "DeepInfra", "local whisper server": the
// provider's text in error texts and in the usage log.
std::string_view display_name(Provider provider);
// The environment variable holding the provider's API key, e.g.
// "GROQ_API_KEY"; empty for LocalWhisper, which takes none.
std::string_view key_variable(Provider provider);
// The environment variable that replaces the provider's base URL, e.g.
// "ZORV_GROQ_BASE_URL" (a local endpoint for tests or a gateway).
std::string_view base_url_variable(Provider provider);
// The provider's OpenAI-compatible API root over HTTPS, without a trailing
// slash; "/chat/completions" or "/audio/transcriptions" is appended to it.
// Empty for LocalWhisper, which is only reached through its variable.
std::string_view default_base_url(Provider provider);

enum class Role { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view role_text(Role role);
std::optional<Role> role_from_text(std::string_view text);

// The settings of one configured provider.
struct ProviderConfig {
  std::string api_key;                  // a secret: never logged, never part of an error text
  std::optional<std::string> base_url;  // replaces default_base_url when present
  std::uint64_t timeout_secs = 120;     // overall limit of one request, connect to last body byte
  Provider provider = Provider::OpenRouter;
};

// One place a model is served: the provider and the model's name there.
struct ProviderModel {
  Provider provider;
  std::string_view model_name;
};

// The model catalogue. Values are cheap to copy.
class Model {
 public:
  static Model deepseek_v3();

  // Stable identifier: keys the price list and fills the usage row.
  std::string_view id() const;
  // Human name, used in the "not available" error text.
  std::string_view display_name() const;
  // Where the model is served, in order of preference.
  std::span<const ProviderModel> providers() const;

 private:
  enum class Kind { DeepSeekV3 };
  explicit Model(Kind kind) : kind_(kind) {}
  Kind kind_;
};

}  // namespace ai
