#include "ai/provider.hpp"

#include <array>

namespace ai {

namespace {

struct ProviderRow {
  std::string_view display_name;
  std::string_view key_variable;
  std::string_view base_url_variable;
  std::string_view default_base_url;
};

constexpr std::array<ProviderRow, 5> kProviders{{
    {"Groq", "GROQ_API_KEY", "ZORV_GROQ_BASE_URL", "https://api.groq.com/openai/v1"},
    {"OpenRouter", "OPENROUTER_API_KEY", "ZORV_OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1"},
    {"SambaNova", "SAMBANOVA_API_KEY", "ZORV_SAMBANOVA_BASE_URL", "https://api.sambanova.ai/v1"},
    {"DeepInfra", "DEEPINFRA_API_KEY", "ZORV_DEEPINFRA_BASE_URL", "https://api.deepinfra.com/v1/openai"},
    {"local whisper server", "", "ZORV_WHISPER_BASE_URL", ""},
}};

const ProviderRow& row(Provider provider) { return kProviders[static_cast<std::size_t>(provider)]; }

constexpr std::array<std::string_view, 4> kRoles{"system", "user", "assistant", "tool"};

constexpr std::array<ProviderModel, 2> kDeepSeekV3Providers{{
    {Provider::OpenRouter, "deepseek/deepseek-chat"},
    {Provider::SambaNova, "DeepSeek-V3"},
}};

}  // namespace

std::string_view display_name(Provider provider) { return row(provider).display_name; }
std::string_view key_variable(Provider provider) { return row(provider).key_variable; }
std::string_view base_url_variable(Provider provider) { return row(provider).base_url_variable; }
std::string_view default_base_url(Provider provider) { return row(provider).default_base_url; }

std::string_view role_text(Role role) { return kRoles[static_cast<std::size_t>(role)]; }

std::optional<Role> role_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    if (kRoles[i] == text) return static_cast<Role>(i);
  }
  return std::nullopt;
}

Model Model::deepseek_v3() { return Model(Kind::DeepSeekV3); }

std::string_view Model::id() const {
  switch (kind_) {
    case Kind::DeepSeekV3: break;
  }
  return "deepseek-v3";
}

std::string_view Model::display_name() const {
  switch (kind_) {
    case Kind::DeepSeekV3: break;
  }
  return "DeepSeek V3";
}

std::span<const ProviderModel> Model::providers() const {
  switch (kind_) {
    case Kind::DeepSeekV3: break;
  }
  return kDeepSeekV3Providers;
}

}  // namespace ai
