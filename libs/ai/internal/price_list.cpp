#include "ai/usage_log.hpp"

namespace ai {

// Compiled in so that pricing needs no file at run time.
std::string_view price_list_text() {
  static constexpr std::string_view kText = R"toml(
# AI Model Pricing Configuration
#
# Costs are in USD per million tokens (input = prompt tokens, output =
# completion tokens). The model ids below are the values of Model::id() of
# zorvlib_ai, not the providers' own model names.
#
# Prices were taken from the providers' published pricing pages:
#   Groq:       https://groq.com/pricing
#   SambaNova:  https://cloud.sambanova.ai/plans/pricing
#   DeepInfra:  https://deepinfra.com/pricing
#   OpenRouter: https://openrouter.ai/models
#
# A call whose response reports its own cost is logged with that cost; a
# model missing from this list is logged with a cost of 0.

[models]

# Llama models (primarily via Groq)
"llama3.3-70b" = { input = 0.59, output = 0.79 }          # Groq
"llama3.1-70b" = { input = 0.59, output = 0.79 }          # Groq
"llama3.1-8b" = { input = 0.05, output = 0.08 }           # Groq
"llama4-maverick-17b" = { input = 0.20, output = 0.60 }   # Groq
"llama4-scout-17b" = { input = 0.11, output = 0.34 }      # Groq
"llama3.1-405b" = { input = 5.00, output = 10.00 }        # SambaNova
"llama3.2-90b-vision" = { input = 0.90, output = 0.90 }   # Groq Vision
"llama3.2-11b-vision" = { input = 0.18, output = 0.18 }   # Groq Vision

# Coding models
"qwen2.5-coder-32b" = { input = 0.29, output = 0.59 }     # Groq
"qwen3-32b" = { input = 0.29, output = 0.59 }             # Groq
"deepseek-coder-v2.5" = { input = 0.14, output = 0.28 }   # DeepInfra
"deepseek-v3" = { input = 0.27, output = 1.10 }           # OpenRouter/DeepInfra

# Moonshot
"kimi-k2" = { input = 1.00, output = 3.00 }               # Groq

# Mixtral (via Groq)
"mixtral-8x7b" = { input = 0.24, output = 0.24 }          # Groq

# NVIDIA Nemotron
"nemotron-nano-30b" = { input = 0.10, output = 0.10 }     # Groq (est.)
"nemotron-super-120b" = { input = 0.12, output = 0.18 }   # DeepInfra

# OpenAI open-weight models
"gpt-oss-120b" = { input = 0.15, output = 0.60 }          # Groq
"gpt-oss-20b" = { input = 0.075, output = 0.30 }          # Groq
"gpt-5.4" = { input = 2.50, output = 10.00 }              # OpenRouter
"gpt-5.4-nano" = { input = 0.10, output = 0.30 }          # OpenRouter

# Diffusion LLM
"mercury-2" = { input = 0.25, output = 0.75 }             # OpenRouter (Inception)

# Gemini (via OpenRouter)
"gemini-3.1-flash-image-preview" = { input = 0.50, output = 3.00 }
"gemini-3-flash-preview" = { input = 0.10, output = 0.40 }
"gemini-3-pro-preview" = { input = 1.25, output = 10.00 }
"gemini-3.1-flash-lite-preview" = { input = 0.05, output = 0.20 }

# Anthropic Claude (via OpenRouter)
"claude-opus-4" = { input = 15.00, output = 75.00 }
"claude-sonnet-4" = { input = 3.00, output = 15.00 }
)toml";
  return kText.substr(1);  // the line feed after the opening delimiter
}

}  // namespace ai
